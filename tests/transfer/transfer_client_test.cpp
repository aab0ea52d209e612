// The transfer client against fake servers on 127.0.0.1: the bytes it sends, how it frames
// replies, what a step hands out, and its failures.
#include "platform/transfer_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "common/fake_http_server.h"
#include "platform/fd.h"

namespace kvx::platform {
namespace {

// Small against the test bodies, so that they take several steps: 1000 bytes need at least four,
// for example 330, 330, 330 and 10.
constexpr uint32_t kWindow = 330;
// Far more steps than any body here needs; a loop that does not end fails the test.
constexpr int kMaxSteps = 100000;

// A client for one test, closed at the end.
class ClientFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        const PHD_ClientConfig config{0, 10};
        ASSERT_EQ(InitParvaHttpClient(&client_, &config), kPhdOk);
        ASSERT_NE(client_, 0u);
    }
    void TearDown() override
    {
        // The handle is still 0 if the client could not be created; gtest runs TearDown even after
        // a fatal failure in SetUp.
        if (client_ != 0) PHD_closeHttpClient(&client_);
    }

    // What a whole download came to: the code of its last step, all bytes handed out, the largest
    // single step, and whether the client marked the request as finished.
    struct Outcome {
        int32_t result = 0;
        std::string body;
        std::size_t largestStep = 0;
        bool finished = false;
    };

    // Runs a download the way the transfer code does: steps until finished or a failure.
    Outcome download(const std::string& url, uint32_t capacity = kWindow, uint32_t timing = kPhdDownloadTiming)
    {
        std::vector<char> buffer(capacity + 3, 0);
        PHD_Request request{};
        request.kind = kPhdKindDownload;
        // The request refers to its text and buffer by handle, not by pointer. Each handle takes a
        // slot in the client's table until it is detached below.
        request.url = PHD_attachText(client_, url.c_str());
        request.timing = timing;
        request.buffer = PHD_attachBuffer(client_, buffer.data());
        request.capacity = capacity;
        Outcome outcome;
        // One request record serves all the steps, because the client keeps its place in the
        // download through it. The loop ends on the finished mark, on a failure or at the step
        // limit.
        for (int step = 0; step < kMaxSteps && request.finished != 1; ++step) {
            outcome.result = PHD_issueDownloadRequest(client_, &request);
            // Success is a positive code. The loop leaves before the append, so bytes delivered
            // together with a failure would be missing from body. The truncated cases therefore
            // also show that the bytes before a break are handed out by earlier, successful steps.
            if (outcome.result <= 0) break;
            outcome.largestStep = std::max<std::size_t>(outcome.largestStep, request.delivered);
            outcome.body.append(buffer.data(), request.delivered);
            request.delivered = 0;
        }
        outcome.finished = request.finished == 1;
        // Done on failure as well, so that tests which download many times with one client do not
        // fill its table.
        PHD_detach(client_, request.url);
        PHD_detach(client_, request.buffer);
        return outcome;
    }

    uint32_t client_ = 0;
};

std::string patterned(std::size_t size)
{
    std::string text(size, '\0');
    // Makes misplaced data visible. The step of 7 visits all 26 letters before it repeats (a, h,
    // o, v, c and so on), and i / 251 shifts the sequence by one letter every 251 bytes. Index 251
    // gives (1757 + 1) % 26 = 16, a 'q', where the plain sequence would give 'p'. A lost or
    // repeated block thus changes what follows.
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return text;
}

struct ReplyCase {
    const char* name;
    std::string reply;
    // The code of the last step, the one that ended the download.
    int32_t result;
    std::string body;  // the bytes delivered, also on failure
};

// WithParamInterface and not TestWithParam, since ClientFixture already derives from
// ::testing::Test and a second Test base would be ambiguous.
class DownloadReplies : public ClientFixture, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(DownloadReplies, DeliversTheBodyOrFails)
{
    test::FakeHttpServer server;
    server.reply("/res", GetParam().reply);
    const Outcome outcome = download(server.url("/res"));
    EXPECT_EQ(outcome.result, GetParam().result);
    EXPECT_EQ(outcome.body, GetParam().body);
    // A failed download must not carry the finished mark, even when part of its body was
    // delivered.
    EXPECT_EQ(outcome.finished, GetParam().result == kPhdOk);
    EXPECT_LE(outcome.largestStep, kWindow);
}

const std::string kBody = patterned(1000);

// Twenty one-byte chunks, each with an extension of about 1000 bytes: over 16 KiB of extensions
// in all, each well within its own bound.
std::string manyExtensions()
{
    // Each extension is a little over 1000 characters and is accepted, while the 2000 characters
    // of EndlessChunkExtension are refused. The bound counts for one chunk and must start again
    // with the next, or the sum of about 20000 would fail here.
    std::string reply = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (char letter = 'A'; letter < 'A' + 20; ++letter)
        reply += "1;ext=" + std::string(1000, 'x') + "\r\n" + letter + "\r\n";
    return reply + "0\r\n\r\n";
}

// Chunk sizes are hexadecimal: 1f4 and 1F4 are 500 each and make up the 1000 bytes of kBody, in
// both letter cases, with an extension on one and a bare line feed after the other. In
// TruncatedChunk 3e8 promises 1000 bytes and 700 come. A body without length or chunks ends with
// the connection, so UntilClose succeeds where TruncatedLength fails. No byte at all is a receive
// failure, but a head that breaks off is a truncation. A length of 12x is refused, not read as 12.
// The names become test names, so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Replies, DownloadReplies,
    ::testing::Values(
        ReplyCase{"ContentLength", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + kBody, kPhdOk, kBody},
        ReplyCase{"Chunked",
                  "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "1f4;ext=1\r\n" +
                      kBody.substr(0, 500) + "\r\n1F4\n" + kBody.substr(500) + "\r\n0\r\nX-Trailer: y\r\n\r\n",
                  kPhdOk, kBody},
        // gerbera ends its head with two header lines glued together.
        ReplyCase{"GerberaHead",
                  "HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\nContent-Length: 1000\r\nAccept-Ranges: bytes\r\n"
                  "Content-Disposition: attachment\r\nAccept-Ranges: bytesCONNECTION: close\r\n\r\n" +
                      kBody,
                  kPhdOk, kBody},
        ReplyCase{"UntilClose", "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\n\r\n" + kBody, kPhdOk, kBody},
        ReplyCase{"EmptyBody", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", kPhdOk, ""},
        ReplyCase{"NoContent", "HTTP/1.1 204 No Content\r\n\r\n", kPhdOk, ""},
        ReplyCase{"InterimSkipped", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc",
                  kPhdOk, "abc"},
        ReplyCase{"RedirectNotFollowed", "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n",
                  kPhdHttpStatus, ""},
        ReplyCase{"NotAcceptable", "HTTP/1.1 406 Not Acceptable\r\nContent-Length: 2\r\n\r\nno", kPhdHttpStatus, ""},
        ReplyCase{"TruncatedLength", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + kBody.substr(0, 400),
                  kPhdTruncated, kBody.substr(0, 400)},
        ReplyCase{"TruncatedChunk",
                  "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3e8\r\n" + kBody.substr(0, 700), kPhdTruncated,
                  kBody.substr(0, 700)},
        ReplyCase{"BadChunkSize", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nzz\r\n",
                  kPhdBadReply, "hello"},
        ReplyCase{"ManyChunkExtensions", manyExtensions(), kPhdOk, "ABCDEFGHIJKLMNOPQRST"},
        ReplyCase{
            "EndlessChunkExtension",
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;" + std::string(2000, 'x') + "\r\nA\r\n0\r\n\r\n",
            kPhdBadReply, ""},
        ReplyCase{"BadContentLength", "HTTP/1.1 200 OK\r\nContent-Length: 12x\r\n\r\nabc", kPhdBadReply, ""},
        ReplyCase{"NoReplyAtAll", "", kPhdReceiveFailed, ""},
        ReplyCase{"HeadCutShort", "HTTP/1.1 200 OK\r\nContent-Len", kPhdTruncated, ""}),
    [](const ::testing::TestParamInfo<ReplyCase>& info) { return info.param.name; });

using DownloadTest = ClientFixture;

TEST_F(DownloadTest, SendsAPlainGetWithoutTransferMode)
{
    test::FakeHttpServer server;
    server.serve("/MediaItems/29.mp3", "abc", "audio/mpeg");
    ASSERT_EQ(download(server.url("/MediaItems/29.mp3")).result, kPhdOk);
    ASSERT_EQ(server.requests().size(), 1u);
    // The whole request is compared, so an added header line, such as one for the transfer mode,
    // or a changed order fails the test.
    EXPECT_EQ(server.requests()[0],
              "GET /MediaItems/29.mp3 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                  "\r\nUser-Agent: Parva http client DLNADOC/1.50\r\nAccept: */*\r\n"
                  "Connection: close\r\n\r\n");
}

// A resource URL or importUri whose host is a name: looked up (here in /etc/hosts), the name
// kept in the Host line.
TEST_F(DownloadTest, AHostNameIsLookedUpAndKeptInTheHostLine)
{
    test::FakeHttpServer server;
    server.serve("/a.mp3", "abc", "audio/mpeg");
    // Put together by hand because the URL must hold the name localhost and not the address.
    const std::string url = "http://localhost:" + std::to_string(server.port()) + "/a.mp3";
    const auto outcome = download(url);
    ASSERT_EQ(outcome.result, kPhdOk);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].rfind(
                  "GET /a.mp3 HTTP/1.1\r\nHost: localhost:" + std::to_string(server.port()) + "\r\n", 0),
              0u)
        << server.requests()[0];
}

// A body far larger than the window: every step hands out a full window (the last one the
// rest), while the socket is read in large blocks.
TEST_F(DownloadTest, LargeBodyThroughASmallWindow)
{
    // 3145745 bytes, which take at least 9533 steps of 330 bytes, the last with 185. That is well
    // below kMaxSteps, which leaves room for some short steps.
    const std::string body = patterned(3 * 1024 * 1024 + 17);
    for (const bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked" : "Content-Length");
        test::FakeHttpServer server;
        std::string reply = "HTTP/1.1 200 OK\r\n";
        if (chunked) {
            reply += "Transfer-Encoding: chunked\r\n\r\n";
            // Gives 45 chunks: 44 of 70000 bytes and a last one of 65745. One chunk spans many
            // windows, and since 70000 is no multiple of 330, chunk borders fall inside windows.
            for (std::size_t at = 0; at < body.size(); at += 70000) {
                const std::string piece = body.substr(at, 70000);
                char size[32];
                // The size line of a chunk is hexadecimal: 70000 becomes 11170.
                std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
                reply += size + piece + "\r\n";
            }
            reply += "0\r\n\r\n";
        } else {
            reply += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        }
        server.reply("/big", reply);

        // The three bytes beyond the window start as zero and are not part of the capacity given
        // to the client, so the check after the loop can see an overrun.
        std::vector<char> buffer(kWindow + 3, 0);
        // A zeroed record for each pass. A record used before would still be tied to the finished
        // download.
        PHD_Request request{};
        request.kind = kPhdKindDownload;
        request.timing = kPhdDownloadTiming;
        request.buffer = PHD_attachBuffer(client_, buffer.data());
        request.capacity = kWindow;
        const std::string url = server.url("/big");
        request.url = PHD_attachText(client_, url.c_str());
        std::string received;
        int steps = 0;
        int shortSteps = 0;
        for (; steps < kMaxSteps && request.finished != 1; ++steps) {
            ASSERT_EQ(PHD_issueDownloadRequest(client_, &request), kPhdOk);
            ASSERT_LE(request.delivered, kWindow);
            if (request.delivered < kWindow) ++shortSteps;
            received.append(buffer.data(), request.delivered);
            request.delivered = 0;
            if (steps == 0) {
                // Checked after the first step, when the head has been read. A chunked reply does
                // not announce its size, and the total is then 0.
                EXPECT_EQ(PHD_downloadTotalBytes(client_), chunked ? 0u : body.size());
            }
        }
        EXPECT_EQ(request.finished, 1u);
        EXPECT_EQ(received.size(), body.size());
        // Not EXPECT_EQ, which would print both texts of 3 MiB on a mismatch.
        EXPECT_TRUE(received == body);
        // A step hands out less than the window only when the socket had nothing more at that
        // moment, or at the end: on loopback that is rare.
        EXPECT_LT(shortSteps, steps / 10);
        EXPECT_EQ(buffer[kWindow], 0) << "a step wrote past the capacity";
        // A step after the end hands out nothing and still succeeds.
        EXPECT_EQ(PHD_issueDownloadRequest(client_, &request), kPhdOk);
        EXPECT_EQ(request.delivered, 0u);
        PHD_detach(client_, request.url);
        PHD_detach(client_, request.buffer);
    }
}

TEST_F(DownloadTest, FailureIsStickyForItsRequest)
{
    test::FakeHttpServer server;
    // Announces ten bytes and sends three, so the close of the connection is an error and not the
    // end of the body.
    server.reply("/cut", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
    std::vector<char> buffer(16);
    const std::string url = server.url("/cut");
    PHD_Request request{};
    request.kind = kPhdKindDownload;
    request.url = PHD_attachText(client_, url.c_str());
    request.buffer = PHD_attachBuffer(client_, buffer.data());
    request.capacity = 16;
    // The three bytes come first (with or without the close in the same step), then the failure.
    ASSERT_EQ(PHD_issueDownloadRequest(client_, &request), kPhdOk);
    EXPECT_EQ(request.delivered, 3u);
    EXPECT_EQ(std::string(buffer.data(), 3), "abc");
    // The test has not reset delivered, which was 3 after the first step. The zero below therefore
    // shows that a step sets the count itself, even when it fails.
    int32_t result = PHD_issueDownloadRequest(client_, &request);
    EXPECT_EQ(request.delivered, 0u);
    EXPECT_EQ(result, kPhdTruncated);
    // The third call must repeat the stored result without connecting; the request count on the
    // next line confirms it.
    EXPECT_EQ(PHD_issueDownloadRequest(client_, &request), kPhdTruncated);
    EXPECT_EQ(server.requests().size(), 1u) << "a failed download must not be sent again";
    // A stale mark is refused; a fresh record starts a new download.
    PHD_Request stale = request;
    // The client keeps its mark for the running download in reserved. A value that matches no
    // download is refused and not taken for a new one.
    stale.reserved += 1;
    EXPECT_EQ(PHD_issueDownloadRequest(client_, &stale), kPhdBadArgument);
    // Zero means that no download belongs to this record yet. The attached URL and buffer are
    // still valid, so the same record can start again, and the server sees a second request.
    request.reserved = 0;
    EXPECT_EQ(PHD_issueDownloadRequest(client_, &request), kPhdOk);
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(DownloadTest, ConnectRefused)
{
    // A port that was just bound and released has no listener.
    UniqueFd probe(::socket(AF_INET, SOCK_STREAM, 0));
    // Zeroed, so the port is 0 and bind lets the system choose a free one; getsockname then writes
    // the chosen port back into address.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&address), &length);
    // Must come before the download. The number stays in address after the socket is closed.
    probe.reset();
    const Outcome outcome = download("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/x");
    EXPECT_EQ(outcome.result, kPhdConnectFailed);
}

TEST_F(DownloadTest, SilentPeerEndsWithinTheTimingBound)
{
    // A listener that never accepts: the connect completes in its backlog, no byte ever comes.
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Without listen the connection would be refused, and the test would see a connect failure
    // instead of a silent peer.
    ASSERT_EQ(::listen(listener.get(), 4), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length);
    // The connect succeeds, so running out of time while waiting for the reply must be reported as
    // a receive failure, the same code as for a peer that closes without a byte.
    const Outcome outcome =
        download("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/x", kWindow, /*timing=*/3);
    EXPECT_EQ(outcome.result, kPhdReceiveFailed);
}

TEST_F(DownloadTest, RefusesBadUrlsBeforeConnecting)
{
    // One reason each: a scheme other than http, an underscore in the host, a label that starts
    // with a hyphen, an empty label, port 0, a line break before the path, and no URL at all.
    // Expecting kPhdBadUrl and not a connect or lookup failure shows that the text itself was
    // refused. A line break in the path is treated differently, as the next test shows.
    for (const char* url :
         {"https://127.0.0.1:1/x", "http://media_server:80/x", "http://-media.example/x", "http://media..example/x",
          "http://127.0.0.1:0/x", "http://127.0.0.1\r\nX-Injected: 1:80/x", ""}) {
        SCOPED_TRACE(url);
        EXPECT_EQ(download(url).result, kPhdBadUrl);
    }
}

// A resource URL or importUri comes from a server; whatever its path holds goes into the
// request line encoded, for the GET of a download and the POST of an upload alike.
TEST_F(DownloadTest, ThePathIsEncodedIntoTheRequestLine)
{
    // The path as it stands in the URL and the target expected on the wire. Carriage return, line
    // feed, space and the byte 7F are encoded, and so is each byte of a UTF-8 character: C3 A9
    // becomes %C3%A9. The colon may stand in a path and is kept.
    const struct {
        const char* path;
        const char* target;
    } cases[] = {
        {"/a\r\nX-Injected: 1", "/a%0D%0AX-Injected:%201"},
        {"/My Music/a b.mp3", "/My%20Music/a%20b.mp3"},
        {"/caf\xC3\xA9\x7f.mp3", "/caf%C3%A9%7F.mp3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        test::FakeHttpServer server;
        // Registered under the encoded form, so the download succeeds only if the client asked for
        // exactly that target.
        server.serve(c.target, "abc", "audio/mpeg");
        const Outcome outcome = download(server.url(c.path));
        EXPECT_EQ(outcome.result, kPhdOk);
        EXPECT_EQ(outcome.body, "abc");
        ASSERT_EQ(server.requests().size(), 1u);
        const std::string request = server.requests()[0];
        EXPECT_EQ(request.substr(0, request.find("\r\n")), std::string("GET ") + c.target + " HTTP/1.1");
        // If the line break had gone out as it was, the rest of the path would have become a
        // header line of its own.
        EXPECT_EQ(request.find("\r\nX-Injected"), std::string::npos);
    }
}

// Each step changes one field and the next puts it right, so a refusal has one cause. Port 1 in
// the URL is never the reason: a request that got as far as connecting would give another code
// than kPhdBadArgument.
TEST_F(DownloadTest, RefusesBadRequests)
{
    std::vector<char> buffer(16);
    const std::string url = "http://127.0.0.1:1/x";
    PHD_Request request{};
    request.kind = kPhdKindDownload;
    request.url = PHD_attachText(client_, url.c_str());
    request.capacity = 16;
    EXPECT_EQ(PHD_issueDownloadRequest(client_, &request), kPhdBadArgument) << "no buffer";
    // A text attachment is only for reading, and the client would have to write the body into it.
    // The kind of a handle is therefore checked, not just its presence.
    request.buffer = PHD_attachText(client_, buffer.data());
    EXPECT_EQ(PHD_issueDownloadRequest(client_, &request), kPhdBadArgument) << "a read-only attachment";
    request.buffer = PHD_attachBuffer(client_, buffer.data());
    request.kind = kPhdKindUpload;
    EXPECT_EQ(PHD_issueDownloadRequest(client_, &request), kPhdBadArgument) << "wrong kind";
    request.kind = kPhdKindDownload;
    request.capacity = 0;
    EXPECT_EQ(PHD_issueDownloadRequest(client_, &request), kPhdBadArgument) << "no capacity";
    request.capacity = 16;
    // The request is complete again at this point, so the unknown client handle alone decides the
    // result.
    EXPECT_EQ(PHD_issueDownloadRequest(client_ + 1000, &request), kPhdNoClient);
    EXPECT_EQ(PHD_issueDownloadRequest(client_, nullptr), kPhdBadArgument);
}

TEST(PhdClientTable, HandlesAndAttachmentsEndWithTheClient)
{
    const PHD_ClientConfig config{0, 10};
    uint32_t first = 0;
    uint32_t second = 0;
    ASSERT_EQ(InitParvaHttpClient(&first, &config), kPhdOk);
    ASSERT_EQ(InitParvaHttpClient(&second, &config), kPhdOk);
    EXPECT_NE(first, second);
    EXPECT_EQ(InitParvaHttpClient(nullptr, &config), kPhdBadArgument);

    const char text[] = "x";
    EXPECT_EQ(PHD_attachText(first, nullptr), 0u);
    std::vector<uint32_t> handles;
    // The same text is attached again and again and takes a new slot each time; equal pointers do
    // not share a handle.
    for (std::size_t i = 0; i < kMaxPhdAttachments; ++i) handles.push_back(PHD_attachText(first, text));
    EXPECT_EQ(std::count(handles.begin(), handles.end(), 0u), 0);
    EXPECT_EQ(PHD_attachText(first, text), 0u) << "the table is full";
    // The number comes back for the next attachment, so a handle must not be used after its
    // detach: it could by then mean something else.
    PHD_detach(first, handles[5]);
    EXPECT_EQ(PHD_attachText(first, text), handles[5]) << "a detached slot is used again";

    // Closing sets the caller's handle to 0, so a copy is needed to try the old value afterwards.
    const uint32_t closed = first;
    EXPECT_EQ(PHD_closeHttpClient(&first), kPhdOk);
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(PHD_attachText(closed, text), 0u);
    uint32_t again = closed;
    // A second close through a leftover copy is reported as an unknown client and leaves the other
    // client alone, which the next line can still close.
    EXPECT_EQ(PHD_closeHttpClient(&again), kPhdNoClient);
    EXPECT_EQ(PHD_closeHttpClient(&second), kPhdOk);
}

// ---- uploads ----

class UploadTest : public ClientFixture {
protected:
    void TearDown() override
    {
        // The path is empty when a test wrote no file. The base TearDown must still be called,
        // since it closes the client.
        if (!path_.empty()) std::remove(path_.c_str());
        ClientFixture::TearDown();
    }
    void writeFile(const std::string& content)
    {
        // The process id keeps test processes that run at the same time from writing to the same
        // file.
        path_ = ::testing::TempDir() + "phd_upload_" + std::to_string(::getpid()) + ".bin";
        // The stream is a temporary, destroyed at the end of this statement, so the content is
        // flushed and the file closed before an upload opens it. Binary mode keeps the length
        // exact.
        std::ofstream(path_, std::ios::binary) << content;
    }
    // Sends one upload in a single call, unlike a download with its steps. The file is the one
    // from writeFile unless path names another. The four attachments are not detached here; they
    // end with the client in TearDown.
    int32_t upload(const std::string& url, const char* mime = "image/jpeg", const std::string* path = nullptr)
    {
        PHD_Request request{};
        request.kind = kPhdKindUpload;
        request.url = PHD_attachText(client_, url.c_str());
        request.filePath = PHD_attachText(client_, (path ? *path : path_).c_str());
        request.mimeType = PHD_attachText(client_, mime);
        request.protocolInfo = PHD_attachText(client_, "*:*:image/jpeg:DLNA.ORG_PN=JPEG_LRG");
        return PHD_issueUploadRequest(client_, &request);
    }
    std::string path_;
};

TEST_F(UploadTest, PostsTheFileWithItsLengthAndType)
{
    // 307205 bytes, the number written out in the expected Content-Length line below.
    const std::string content = patterned(300 * 1024 + 5);
    writeFile(content);
    test::FakeHttpServer server;
    server.reply("/import/1", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    std::vector<std::pair<uint64_t, uint64_t>> progress;
    // The callback refers to the local vector, so no upload may run on this client once the test
    // body has ended.
    PHD_setUploadProgress(client_, [&](uint64_t done, uint64_t total) { progress.emplace_back(done, total); });
    ASSERT_EQ(upload(server.url("/import/1")), kPhdOk);
    ASSERT_EQ(server.requests().size(), 1u);
    // A comparison inside EXPECT_TRUE keeps 300 KiB out of the failure message. The attached
    // protocolInfo has no line in the expected request.
    EXPECT_TRUE(server.requests()[0] == "POST /import/1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                                            "\r\nUser-Agent: Parva http client DLNADOC/1.50\r\nContent-Type: "
                                            "image/jpeg\r\nContent-Length: 307205\r\nConnection: close\r\n\r\n" +
                                            content);
    ASSERT_FALSE(progress.empty());
    // Only the last report is fixed: done equals total. How many come before it, and with what
    // steps, is left open.
    EXPECT_EQ(progress.back(), std::make_pair(uint64_t{content.size()}, uint64_t{content.size()}));
}

TEST_F(UploadTest, ThePathIsEncodedIntoTheRequestLine)
{
    writeFile("data");
    test::FakeHttpServer server;
    server.reply("/import/a%20b%0D%0AX-Injected:%201", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(upload(server.url("/import/a b\r\nX-Injected: 1")), kPhdOk);
    ASSERT_EQ(server.requests().size(), 1u);
    const std::string request = server.requests()[0];
    EXPECT_EQ(request.substr(0, request.find("\r\n")), "POST /import/a%20b%0D%0AX-Injected:%201 HTTP/1.1");
    EXPECT_EQ(request.find("\r\nX-Injected"), std::string::npos);
}

TEST_F(UploadTest, Failures)
{
    writeFile("data");
    test::FakeHttpServer server;
    server.reply("/refuses", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    // The status line does not start with HTTP/, so the reply is refused although it holds a 200.
    server.reply("/garbage", "ICY 200 OK\r\n\r\n");
    EXPECT_EQ(upload(server.url("/refuses")), kPhdHttpStatus);
    EXPECT_EQ(upload(server.url("/garbage")), kPhdBadReply);
    const std::string missing = path_ + ".missing";
    EXPECT_EQ(upload(server.url("/refuses"), "image/jpeg", &missing), kPhdFileFailed);
    const std::string directory = ::testing::TempDir();
    // On Linux a directory can be opened for reading, so a successful open is not enough to accept
    // the path as a file.
    EXPECT_EQ(upload(server.url("/refuses"), "image/jpeg", &directory), kPhdFileFailed);
    // Unlike a path, a content type is not encoded. A line break in it would start a new header
    // line, so the whole request is refused.
    EXPECT_EQ(upload(server.url("/refuses"), "image/jpeg\r\nX-Injected: 1"), kPhdBadArgument);
    // Only the first two uploads reached the server; the missing file, the directory and the bad
    // type each ended before a connection.
    EXPECT_EQ(server.requests().size(), 2u) << "refused before connecting";
}

}  // namespace
}  // namespace kvx::platform
