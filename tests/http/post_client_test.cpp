// The blocking POST client against scripted servers on 127.0.0.1: the exact request bytes, every
// code of HttpPostSend and HttpPostRead, Content-Length, chunked and unframed bodies, replies
// cut into many receives, and the time bounds (short ones injected).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/failure.h"
#include "http/post_client.h"
#include "http/support/scripted_server.h"

namespace kvx::http {
namespace {

using namespace std::chrono_literals;
using test::ScriptedServer;
using ::testing::HasSubstr;

// Given without a line end: the client adds the CR LF itself, as the byte-for-byte test shows.
constexpr char kSoapAction[] = "SOAPACTION: \"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"";
// 25 bytes long, which is the Content-Length that the expected request spells out.
constexpr char kBody[] = "<?xml version=\"1.0\"?><x/>";
// Far more reads than any reply in these tests needs: a loop that never ends is a failure.
constexpr int kMaxReads = 100'000;

// Resets before deleting, because the reset is what closes the socket. Deleting the context alone
// would leave the connection open, and servers that hold theirs until the client closes would keep
// waiting.
struct ContextDeleter {
    void operator()(HttpPostContext* context) const
    {
        HttpPostReset(context);
        delete context;
    }
};
using ContextPtr = std::unique_ptr<HttpPostContext, ContextDeleter>;

// The braces zero the context. A zero socket and a zero `active` mean that it is idle, which is
// the state the client expects before a first send.
ContextPtr newContext()
{
    return ContextPtr(new HttpPostContext{});
}

// Sends the standard header and body. Without `timeouts` the client's default bounds apply; when
// given, they are the connect, idle and total times in that order.
int post(HttpPostContext* context, const std::string& url, const HttpPostTimeouts& timeouts = {})
{
    return HttpPostSend(context, url.c_str(), kSoapAction, std::strlen(kSoapAction), kBody, std::strlen(kBody),
                        timeouts);
}

// What a run of reads gave. A failed read adds no piece, so `pieces` ends in 0 just when the body
// came to a regular end, and `last` tells the two cases apart.
struct BodyRead {
    std::string body;
    std::vector<std::size_t> pieces;  // the count of every read, the final 0 included
    int last = 0;                     // the result of the last read
};

// Reads until a read fails or returns a count of 0.
BodyRead readBody(HttpPostContext* context)
{
    BodyRead read;
    char buffer[kReadBufferBytes];
    for (int i = 0; i < kMaxReads; ++i) {
        // Starts at a value no read can return, so the check for 0 after a failure shows that
        // HttpPostRead cleared the count.
        std::size_t count = 99999;
        read.last = HttpPostRead(context, buffer, &count);
        // Failure codes are zero or below here and success is positive. The bytes of earlier
        // pieces stay in `read.body`, so a test can check what arrived before the failure.
        if (read.last <= 0) {
            EXPECT_EQ(count, 0u);
            break;
        }
        EXPECT_LE(count, kPieceBytes);
        read.pieces.push_back(count);
        read.body.append(buffer, count);
        if (count == 0) break;
    }
    return read;
}

// `head` comes without its last line end; that and the blank line are added here.
std::string reply(const std::string& head, const std::string& body)
{
    return head + "\r\n\r\n" + body;
}

// The length is taken from the body, so "ok" is announced as Content-Length: 2.
std::string lengthReply(const std::string& body)
{
    return reply("HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()), body);
}

// Frames each chunk with its size line, so {"abc"} becomes "3", CR LF, "abc", CR LF and then the
// zero chunk. Passing another `ending` replaces that zero chunk, and an empty one leaves the body
// open so that a test can append malformed chunks.
std::string chunkedReply(const std::vector<std::string>& chunks, const std::string& ending = "0\r\n\r\n")
{
    std::string body;
    for (const std::string& chunk : chunks) {
        char size[16];
        // Chunk sizes are hexadecimal: 20 bytes are announced as "14".
        std::snprintf(size, sizeof size, "%zx", chunk.size());
        body += std::string(size) + "\r\n" + chunk + "\r\n";
    }
    return reply("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked", body + ending);
}

// A body of `size` bytes that shows where every byte belongs.
std::string pattern(std::size_t size)
{
    std::string text;
    text.reserve(size);
    // Counts upwards with commas, so a lost, doubled or swapped piece changes the text. The last
    // number may overshoot and is cut off: a size of 5 gives "0,1,2".
    for (std::size_t i = 0; text.size() < size; ++i) text += std::to_string(i) + ",";
    text.resize(size);
    return text;
}

// A port on 127.0.0.1 on which nothing listens.
uint16_t closedPort()
{
    // Lets the kernel choose a port, notes its number and closes the socket again. As listen is
    // not called, a connection to that port is refused at once instead of timing out.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

// Compares the whole request as one string, so a changed header order, spelling or line end fails
// here. The given SOAPACTION line has to sit between Host and Content-Type.
TEST(HttpPostSend, SendsTheHeadAndBodyByteForByte)
{
    ScriptedServer server;
    server.setScript(ScriptedServer::Whole(lengthReply("ok")));
    auto context = newContext();
    ASSERT_EQ(post(context.get(), server.url("/ctl/ContentDir")), kPostOk);
    EXPECT_EQ(readBody(context.get()).body, "ok");
    ASSERT_TRUE(server.waitServed(1, 5s));
    const std::string expected =
        "POST /ctl/ContentDir HTTP/1.1\r\n"
        "User-Agent: Parva http client DLNADOC/1.50\r\n"
        "Host: 127.0.0.1:" +
        std::to_string(server.port()) +
        "\r\n"
        "SOAPACTION: \"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"\r\n"
        "Content-Type: text/xml; charset=\"utf-8\"\r\n"
        "Connection: close\r\n"
        "Content-Length: 25\r\n"
        "\r\n" +
        std::string(kBody);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0], expected);
}

// A control URL whose host is a name: looked up (here in /etc/hosts), and the name stays in
// the Host line.
TEST(HttpPostSend, AHostNameIsLookedUpAndKeptInTheHostLine)
{
    ScriptedServer server;
    server.setScript(ScriptedServer::Whole(lengthReply("ok")));
    auto context = newContext();
    ASSERT_EQ(post(context.get(), "http://localhost:" + std::to_string(server.port()) + "/ctl"), kPostOk);
    EXPECT_EQ(readBody(context.get()).body, "ok");
    ASSERT_TRUE(server.waitServed(1, 5s));
    ASSERT_EQ(server.requests().size(), 1u);
    // The line ends on both sides are part of the search, so it must be a complete header line and
    // not a piece of another one.
    EXPECT_NE(server.requests()[0].find("\r\nHost: localhost:" + std::to_string(server.port()) + "\r\n"),
              std::string::npos)
        << server.requests()[0];
}

// The request line is checked for an upper-case scheme, for a query, which stays in the target,
// and for a path of 2001 characters. With the long path the body check at the end shows that a
// head grown past its buffer is still sent in full before the body.
TEST(HttpPostSend, UrlShapesGiveTheRequestLineTheyImply)
{
    ScriptedServer server;
    server.setScript(ScriptedServer::Whole(lengthReply("ok")));
    const std::string port = std::to_string(server.port());
    const std::string longPath = "/" + std::string(2000, 'p');  // the head outgrows its 1024-byte buffer
    const struct {
        std::string url;
        std::string requestLine;
    } cases[] = {
        {"HTTP://127.0.0.1:" + port + "/a?b=c", "POST /a?b=c HTTP/1.1\r\n"},
        {"http://127.0.0.1:" + port, "POST  HTTP/1.1\r\n"},
        {"http://127.0.0.1:" + port + longPath, "POST " + longPath + " HTTP/1.1\r\n"},
    };
    // The server is shared by the cases, so waitServed is given the running total of connections
    // and not 1 each time.
    std::size_t served = 0;
    for (const auto& c : cases) {
        auto context = newContext();
        ASSERT_EQ(post(context.get(), c.url), kPostOk) << c.url;
        EXPECT_EQ(readBody(context.get()).body, "ok");
        ASSERT_TRUE(server.waitServed(++served, 5s));
        const std::string request = server.requests().back();
        EXPECT_EQ(request.substr(0, c.requestLine.size()), c.requestLine) << c.url;
        EXPECT_THAT(request, HasSubstr("\r\nHost: 127.0.0.1:" + port + "\r\n"));
        EXPECT_EQ(request.substr(request.size() - std::strlen(kBody)), kBody) << "the body follows the whole head";
    }
}

// A missing argument is reported by kind: URL or context first, then header or body, where a
// length of 0 counts as missing. The table then goes through the URL checks: too short to hold a
// scheme, a scheme other than http, an empty host or a port outside 1 to 65535, and last a host
// that is no valid name.
TEST(HttpPostSend, RefusesMissingArgumentsAndUrlsItCannotUse)
{
    auto context = newContext();
    const std::size_t header = std::strlen(kSoapAction);
    const std::size_t body = std::strlen(kBody);
    const char* url = "http://127.0.0.1:8200/ctl";
    EXPECT_EQ(HttpPostSend(nullptr, url, kSoapAction, header, kBody, body), kPostNoUrlOrContext);
    EXPECT_EQ(HttpPostSend(context.get(), nullptr, kSoapAction, header, kBody, body), kPostNoUrlOrContext);
    EXPECT_EQ(HttpPostSend(context.get(), url, nullptr, header, kBody, body), kPostNoHeaderOrBody);
    EXPECT_EQ(HttpPostSend(context.get(), url, kSoapAction, 0, kBody, body), kPostNoHeaderOrBody);
    EXPECT_EQ(HttpPostSend(context.get(), url, kSoapAction, header, nullptr, body), kPostNoHeaderOrBody);
    EXPECT_EQ(HttpPostSend(context.get(), url, kSoapAction, header, kBody, 0), kPostNoHeaderOrBody);

    const struct {
        const char* url;
        int code;
    } cases[] = {
        {"", kPostUrlTooShort},
        {"http:/", kPostUrlTooShort},
        {"https://127.0.0.1/ctl", kPostNotHttp},
        {"ftp://127.0.0.1/ctl", kPostNotHttp},
        {"http:///ctl", kPostBadUrl},
        {"http://:8200/ctl", kPostBadUrl},
        {"http://127.0.0.1:0/ctl", kPostBadUrl},
        {"http://127.0.0.1:/ctl", kPostBadUrl},
        {"http://127.0.0.1:port/ctl", kPostBadUrl},
        {"http://127.0.0.1:65536/ctl", kPostBadUrl},
        {"http://local_host:8200/ctl", kPostConnectFailed},  // not a host name: never looked up
        {"http://a..b:8200/ctl", kPostConnectFailed},
        {"http://127.0.0.1.5:8200/ctl", kPostConnectFailed},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HttpPostSend(context.get(), c.url, kSoapAction, header, kBody, body), c.code) << c.url;
        // The same context serves all the cases, so each refusal has to leave it without a socket
        // for the next.
        EXPECT_EQ(context->socket, 0) << c.url;
    }
}

TEST(HttpPostSend, ReportsARefusedConnection)
{
    auto context = newContext();
    EXPECT_EQ(post(context.get(), "http://127.0.0.1:" + std::to_string(closedPort()) + "/ctl"), kPostConnectFailed);
    EXPECT_EQ(context->socket, 0);
    // Starts at 1 so that clearing it can be seen. After a failed send the context is idle again,
    // and reading from it is refused instead of touching a socket.
    std::size_t count = 1;
    char buffer[kReadBufferBytes];
    EXPECT_EQ(HttpPostRead(context.get(), buffer, &count), kReadNotActive);
    EXPECT_EQ(count, 0u);
}

// Lowers the process's own descriptor limit until no socket fits, and puts it back straight after
// the one call under test.
TEST(HttpPostSend, ReportsThatNoSocketCanBeMade)
{
    // With every descriptor below the limit in use, socket() has nowhere to go.
    const int lowestFree = fcntl(0, F_DUPFD, 0);
    // F_DUPFD with 0 returns the lowest free number, which is closed again at once. If 0 to 4 are
    // in use it is 5, and a limit of 5 allows just the numbers 0 to 4, so the next socket() fails
    // with EMFILE.
    ASSERT_GE(lowestFree, 0);
    close(lowestFree);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    HttpPostContext context{};
    // The check below reads the thread's record, and an earlier note would win over the one this
    // send makes.
    ClearFailure();
    const int code = post(&context, "http://127.0.0.1:8200/ctl");
    // Restored before the first expectation, so that neither a failure report nor a later test
    // runs short of descriptors.
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(code, kPostSocketFailed);
    EXPECT_EQ(context.socket, 0);
    // The record says why, with the system's error.
    const std::optional<Failure> noted = TakeFailure();
    ASSERT_TRUE(noted);
    EXPECT_EQ(noted->step, "open a socket");
    EXPECT_EQ(noted->systemError, EMFILE);
    EXPECT_EQ(noted->reason, std::strerror(EMFILE));
}

// A head is refused for its status, for not being HTTP, or for its size: the padded one is 5124
// bytes without a blank line. The size line of the first chunk is also checked during the send, so
// a bad one gives an error code here, while a bad one later in the body just ends the body.
TEST(HttpPostSend, ChecksTheReplyHead)
{
    const struct {
        const char* name;
        std::string reply;
        int code;
    } cases[] = {
        {"status 500 with a fault", reply("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 5", "fault"),
         kPostBadStatus},
        {"status 404", reply("HTTP/1.1 404 Not Found\r\nContent-Length: 0", ""), kPostBadStatus},
        {"status 412, rygel's Host check", reply("HTTP/1.1 412 Host header mismatch\r\nContent-Length: 0", ""),
         kPostBadStatus},
        {"no status", reply("HTTP/1.1", ""), kPostBadStatus},
        {"a status that is no number", reply("HTTP/1.1 OK", ""), kPostBadStatus},
        {"not HTTP", reply("HTTX/1.1 200 OK\r\nContent-Length: 0", ""), kPostNotHttpReply},
        {"not a reply at all", reply("<html>", ""), kPostNotHttpReply},
        {"no end of head in 5000 bytes", "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(5100, 'a'), kPostHeadTooLarge},
        {"first chunk size not hex", reply("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked", "zz\r\ndata\r\n"),
         kPostBadFirstChunk},
        {"first chunk size beyond 31 bits", reply("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked", "FFFFFFFF\r\nx"),
         kPostBadFirstChunk},
    };
    ScriptedServer server;
    std::size_t served = 0;
    for (const auto& c : cases) {
        ScriptedServer::Script script = ScriptedServer::Whole(c.reply);
        script.ending = ScriptedServer::Ending::Hold;  // only our close can end these connections
        server.setScript(script);
        auto context = newContext();
        EXPECT_EQ(post(context.get(), server.url("/ctl")), c.code) << c.name;
        EXPECT_EQ(context->socket, 0) << c.name;
        // Both fields must be back at zero, because a context left active would let a later read
        // use a connection that is gone.
        EXPECT_EQ(context->active, 0) << c.name;
        // Our side closed: the held connection ends well before its own limit.
        EXPECT_TRUE(server.waitServed(++served, 5s)) << c.name;
    }
}

// The version and the header names are lower-case here, and the length of 3 is still found. Status
// 206 counts as success like 200.
TEST(HttpPostSend, AcceptsStatus206AndVersionsInAnyCase)
{
    ScriptedServer server;
    server.setScript(ScriptedServer::Whole(reply("http/1.0 206 Partial Content\r\ncontent-length: 3", "abc")));
    auto context = newContext();
    ASSERT_EQ(post(context.get(), server.url("/ctl")), kPostOk);
    EXPECT_EQ(context->contentLength, 3);
    EXPECT_EQ(readBody(context.get()).body, "abc");
}

// A reset within the head is a receive error. An orderly close at the same place is treated
// differently, as the next test shows.
TEST(HttpPostSend, ReportsAResetBeforeTheHeadIsComplete)
{
    ScriptedServer server;
    ScriptedServer::Script script = ScriptedServer::Whole("HTTP/1.1 200 OK\r\nContent-");
    script.ending = ScriptedServer::Ending::Reset;
    server.setScript(script);
    auto context = newContext();
    EXPECT_EQ(post(context.get(), server.url("/ctl")), kPostReceiveFailed);
    EXPECT_EQ(context->socket, 0);
}

// The connection closes in the middle of the status line, so no complete head exists to be
// checked. The send reports success even though "500" had already arrived, and the first read
// gives the regular end. A caller therefore has to be ready for an empty body after kPostOk.
TEST(HttpPostSend, AServerThatClosesBeforeTheHeadEndsGivesAnEmptyBody)
{
    ScriptedServer server;
    server.setScript(ScriptedServer::Whole("HTTP/1.1 500 Intern"));
    auto context = newContext();
    ASSERT_EQ(post(context.get(), server.url("/ctl")), kPostOk);
    const BodyRead read = readBody(context.get());
    EXPECT_EQ(read.last, kPostOk);
    EXPECT_EQ(read.body, "");
    EXPECT_THAT(read.pieces, ::testing::ElementsAre(0u));
}

// The first reply is held open and left unread. The second send has to close that connection
// itself, and none of the first body may turn up in what is read afterwards.
TEST(HttpPostSend, ASecondSendOnTheSameContextStartsAfresh)
{
    ScriptedServer server;
    ScriptedServer::Script first = ScriptedServer::Whole(lengthReply("first, never read"));
    first.ending = ScriptedServer::Ending::Hold;
    server.setScript(first);
    auto context = newContext();
    ASSERT_EQ(post(context.get(), server.url("/one")), kPostOk);
    server.setScript(ScriptedServer::Whole(lengthReply("second")));
    ASSERT_EQ(post(context.get(), server.url("/two")), kPostOk);  // closes the first connection
    // The server holds the first connection, so it counts as served when the client closes it.
    EXPECT_TRUE(server.waitServed(1, 5s));
    EXPECT_EQ(readBody(context.get()).body, "second");
}

// The count is cleared even when the context is missing, so a caller that looks just at the count
// sees no data. It is set to 7 before each of those checks to make the clearing visible.
TEST(HttpPostRead, RefusesMissingArgumentsAndIdleContexts)
{
    auto context = newContext();
    char buffer[kReadBufferBytes];
    std::size_t count = 7;
    EXPECT_EQ(HttpPostRead(nullptr, buffer, &count), kReadMissingArgument);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(HttpPostRead(context.get(), nullptr, &count), kReadMissingArgument);
    EXPECT_EQ(HttpPostRead(context.get(), buffer, nullptr), kReadMissingArgument);
    count = 7;
    EXPECT_EQ(HttpPostRead(context.get(), buffer, &count), kReadNotActive);
    EXPECT_EQ(count, 0u);
}

// 3000 bytes come back as 1023 + 1023 + 954, and then a count of 0 marks the end. That last read
// adds nothing to `delivered`.
TEST(HttpPostRead, HandsAContentLengthBodyBackInPiecesOf1023)
{
    ScriptedServer server;
    const std::string body = pattern(3000);
    server.setScript(ScriptedServer::Whole(lengthReply(body)));  // arrives together with the head
    auto context = newContext();
    ASSERT_EQ(post(context.get(), server.url("/ctl")), kPostOk);
    const BodyRead read = readBody(context.get());
    EXPECT_EQ(read.body, body);
    EXPECT_THAT(read.pieces, ::testing::ElementsAre(1023u, 1023u, 954u, 0u));
    EXPECT_EQ(context->delivered, 3000u);
}

// A length of 0 is stored as -1, the same value as for a reply without a length. The body then
// ends when the server closes, so the script must not hold the connection open.
TEST(HttpPostRead, AContentLengthOfZeroReadsAsEmptyOnceTheServerCloses)
{
    ScriptedServer server;
    server.setScript(ScriptedServer::Whole(lengthReply("")));
    auto context = newContext();
    ASSERT_EQ(post(context.get(), server.url("/ctl")), kPostOk);
    EXPECT_EQ(context->contentLength, -1);
    const BodyRead read = readBody(context.get());
    EXPECT_EQ(read.last, kPostOk);
    EXPECT_THAT(read.pieces, ::testing::ElementsAre(0u));
}

// Puts the same reader through each framing, with receives that end at awkward places. The bytes
// must be the same whether they are taken piece by piece or as a whole body.
TEST(HttpPostRead, DecodesBodiesWhateverTheirFramingAndCuts)
{
    const std::string big = pattern(12'345);
    // U+2019 (3 bytes) and U+1F3B5 (4 bytes) placed across the 1023-byte piece boundary and
    // across the receive cuts below.
    const std::string accented =
        std::string(1021, 'a') + "\xE2\x80\x99" + std::string(700, 'b') + "\xF0\x9F\x8E\xB5" + std::string(300, 'c');
    // The cuts are offsets into the whole reply. The chunked head takes 47 bytes, so in the case
    // with cut size lines the "7" is byte 47 and a cut at 49 parts its CR from its LF. In the
    // malformed cases the bytes before the fault are kept: a chunk of 4 followed by "XY" still
    // yields "defg", and the chunk after it is not read.
    const struct {
        const char* name;
        std::string reply;
        std::string body;
        std::vector<std::size_t> cuts;
    } cases[] = {
        {"content-length, whole", lengthReply(big), big, {}},
        {"content-length, cut inside the head and the body", lengthReply(big), big, {5, 40, 60, 1500, 9000}},
        {"unframed, ends at close", reply("HTTP/1.1 200 OK\r\nContent-Type: text/xml", big), big, {100, 7000}},
        {"multibyte characters cut apart", lengthReply(accented), accented, {1024, 1100, 1102, 1823, 1825}},
        {"chunked, whole", chunkedReply({"Hello, ", "chunked ", "world"}), "Hello, chunked world", {}},
        {"chunked, size lines cut",
         chunkedReply({"Hello, ", "chunked ", "world"}),
         "Hello, chunked world",
         {45, 49, 50, 59, 60, 61, 62, 71, 72}},
        {"chunked, big chunks cut",
         chunkedReply({big, accented, "z"}),
         big + accented + "z",
         {50, 3000, 12'000, 12'399, 12'400, 13'500}},
        {"chunked, extensions and trailers",
         reply("HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked",
               "5;name=value\r\nabcde\r\n3 \r\nfgh\r\n0\r\nX-Trailer: 1\r\n\r\n"),
         "abcdefgh",
         {}},
        {"chunked, the zero chunk ends it before the close", chunkedReply({"abc"}, "0\r\n\r\nNOT-BODY"), "abc", {}},
        {"chunked, data without CR LF after it ends there",
         chunkedReply({"abc"}, "") + "4\r\ndefgXY5\r\nhijkl\r\n",
         "abcdefg",
         {}},
        {"chunked, a bad size line later ends there", chunkedReply({"abc"}, "") + "zz\r\nxyz\r\n0\r\n\r\n", "abc", {}},
    };
    ScriptedServer server;
    for (const auto& c : cases) {
        server.setScript(ScriptedServer::Split(c.reply, c.cuts));
        auto context = newContext();
        ASSERT_EQ(post(context.get(), server.url("/ctl")), kPostOk) << c.name;
        const BodyRead read = readBody(context.get());
        // Malformed chunks after the first one also end with kPostOk, so a caller cannot tell such
        // a body from a complete one by the code.
        EXPECT_EQ(read.last, kPostOk) << c.name;
        EXPECT_EQ(read.body, c.body) << c.name;
        ASSERT_FALSE(read.pieces.empty()) << c.name;
        EXPECT_EQ(read.pieces.back(), 0u) << c.name;

        // Read whole, the body is the same bytes.
        auto whole = newContext();
        // A second connection is needed because the first context has used up its reply; the
        // server plays the same script again.
        ASSERT_EQ(post(whole.get(), server.url("/ctl")), kPostOk) << c.name;
        HttpPostBody body;
        EXPECT_EQ(HttpPostReadBody(whole.get(), body, 1 << 20), kPostOk) << c.name;
        EXPECT_EQ(body.view(), c.body) << c.name;
    }
}

// Room asked for before the body is kept there, whatever the framing; room that cannot be had
// is given up and the body read all the same.
TEST(HttpPostReadBody, KeepsTheRoomAskedForBeforeTheBody)
{
    const std::string big = pattern(12'345);
    ScriptedServer server;
    const struct {
        const char* name;
        std::string reply;
    } cases[] = {
        {"content-length", lengthReply(big)},
        {"unframed", reply("HTTP/1.1 200 OK\r\nContent-Type: text/xml", big)},
        {"chunked", chunkedReply({big.substr(0, 5000), big.substr(5000)})},
    };
    for (const auto& c : cases) {
        // The last value stands for room that cannot be had: added to the 12,345 bytes of the body
        // it goes beyond what a size_t can hold.
        for (const std::size_t front : {std::size_t{0}, std::size_t{100}, SIZE_MAX - 8}) {
            server.setScript(ScriptedServer::Split(c.reply, {100, 4000}));
            auto context = newContext();
            ASSERT_EQ(post(context.get(), server.url("/ctl")), kPostOk) << c.name;
            HttpPostBody body;
            // `front` goes both ways: it asks for room before the read, and afterwards tells how
            // much was really kept. Anyone who writes before the body must look at it again,
            // because it drops to 0 when the room was given up.
            body.front = front;
            ASSERT_EQ(HttpPostReadBody(context.get(), body, 1 << 20), kPostOk) << c.name << " " << front;
            EXPECT_EQ(body.view(), big) << c.name << " " << front;
            EXPECT_EQ(body.front, front == 100 ? 100u : 0u) << c.name << " " << front;
            EXPECT_EQ(body.data(), body.block.get() + body.front) << c.name;
        }
    }
}

// The bound is inclusive: 12,345 bytes pass with a bound of 12,345 and are refused with 12,344.
// This holds for each framing, including those that do not announce the size of the whole body in
// the head.
TEST(HttpPostReadBody, RefusesABodyPastItsBoundAndIdleContexts)
{
    const std::string big = pattern(12'345);
    ScriptedServer server;
    const struct {
        const char* name;
        std::string reply;
    } cases[] = {
        {"content-length", lengthReply(big)},
        {"unframed", reply("HTTP/1.1 200 OK\r\nContent-Type: text/xml", big)},
        {"chunked", chunkedReply({big})},
    };
    for (const auto& c : cases) {
        for (const std::size_t bound : {big.size() - 1, big.size()}) {
            server.setScript(ScriptedServer::Split(c.reply, {100, 4000}));
            auto context = newContext();
            ASSERT_EQ(post(context.get(), server.url("/ctl")), kPostOk) << c.name;
            HttpPostBody body;
            EXPECT_EQ(HttpPostReadBody(context.get(), body, bound), bound < big.size() ? kReadTooLarge : kPostOk)
                << c.name << " " << bound;
            if (bound == big.size()) {
                EXPECT_EQ(body.view(), big) << c.name;
            }
        }
    }
    HttpPostBody body;
    EXPECT_EQ(HttpPostReadBody(nullptr, body, 10), kReadMissingArgument);
    auto idle = newContext();
    EXPECT_EQ(HttpPostReadBody(idle.get(), body, 10), kReadNotActive);
}

// The reply is 91 bytes long, so it is split at 1 to 90 and both parts hold at least one byte. The
// chunk of 20 bytes is there for its two-digit size "14": the cut at 55 falls between the digits,
// and a reader that took the "1" for the whole size would fail.
TEST(HttpPostRead, DecodesAChunkedReplyCutAtEveryPoint)
{
    const std::string wire = chunkedReply({"ab", std::string(20, 'c'), "d"});
    ScriptedServer server;
    for (std::size_t cut = 1; cut < wire.size(); ++cut) {
        // The pause of 3 ms makes it likely that the two parts reach the client in separate
        // receives.
        server.setScript(ScriptedServer::Split(wire, {cut}, 3ms));
        auto context = newContext();
        ASSERT_EQ(post(context.get(), server.url("/ctl")), kPostOk) << "cut at " << cut;
        EXPECT_EQ(readBody(context.get()).body, "ab" + std::string(20, 'c') + "d") << "cut at " << cut;
    }
}

// The search for framing headers has to stop at the end of the head. If it ran on into the body,
// this title would give a length of 5 and chunked decoding. With neither set, the body runs until
// the close.
TEST(HttpPostRead, HeaderNamesInTheBodyDoNotFrameIt)
{
    // The body arrives together with the head and names both framing headers.
    const std::string body = "<dc:title>Content-Length: 5 Transfer-Encoding: chunked</dc:title>";
    ScriptedServer server;
    server.setScript(ScriptedServer::Whole(reply("HTTP/1.1 200 OK\r\nConnection: close", body)));
    auto context = newContext();
    ASSERT_EQ(post(context.get(), server.url("/ctl")), kPostOk);
    EXPECT_EQ(context->contentLength, -1);
    EXPECT_EQ(context->chunked, 0);
    EXPECT_EQ(readBody(context.get()).body, body);
}

// The length says 3 but 5 bytes came with the head, and all 5 are handed out in a single piece.
// The length then counts as reached, so the next read returns 0 at once instead of waiting on the
// held connection.
TEST(HttpPostRead, DeliversBytesBeyondTheContentLengthThatCameInTheSameReceive)
{
    ScriptedServer server;
    ScriptedServer::Script script = ScriptedServer::Whole(reply("HTTP/1.1 200 OK\r\nContent-Length: 3", "abcXY"));
    script.ending = ScriptedServer::Ending::Hold;  // the length, not the close, ends the body
    server.setScript(script);
    auto context = newContext();
    ASSERT_EQ(post(context.get(), server.url("/ctl")), kPostOk);
    const BodyRead read = readBody(context.get());
    EXPECT_EQ(read.body, "abcXY");
    EXPECT_THAT(read.pieces, ::testing::ElementsAre(5u, 0u));
}

// 1,048,576 bytes are 1025 full pieces and one byte, so at least 1026 reads carry data. That is
// far below the reader's limit of 100,000.
TEST(HttpPostRead, CarriesAMegabyteBodyIntact)
{
    const std::string body = pattern(1 << 20);
    ScriptedServer server;
    server.setScript(ScriptedServer::Whole(lengthReply(body)));
    auto context = newContext();
    ASSERT_EQ(post(context.get(), server.url("/ctl")), kPostOk);
    const BodyRead read = readBody(context.get());
    EXPECT_EQ(read.body.size(), body.size());
    // Compared as a plain condition so that a mismatch does not print both megabytes.
    EXPECT_TRUE(read.body == body);
}

// The bounds are 1000 ms to connect, 200 ms idle and 5000 ms in total. Ending within 4 s shows
// that the idle bound did it, since the total bound would have taken longer. The timing tests
// below use the same margin.
TEST(HttpPostTimeouts, AServerThatAcceptsAndNeverAnswersFailsTheSend)
{
    ScriptedServer server;
    ScriptedServer::Script silent;
    silent.ending = ScriptedServer::Ending::Hold;
    server.setScript(silent);
    auto context = newContext();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(post(context.get(), server.url("/ctl"), {1000ms, 200ms, 5000ms}), kPostReceiveFailed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << "bounded by the injected idle time";
    EXPECT_EQ(context->socket, 0);
}

// The send succeeds because the head is complete; the stall shows up in the reads. HttpPostRead
// reports it with its own code after handing out "abc", so a caller that works piece by piece must
// check the last result and not just the bytes.
TEST(HttpPostTimeouts, AServerThatStopsMidBodyFailsTheRead)
{
    ScriptedServer server;
    ScriptedServer::Script stalled = ScriptedServer::Whole(reply("HTTP/1.1 200 OK\r\nContent-Length: 100", "abc"));
    stalled.ending = ScriptedServer::Ending::Hold;
    server.setScript(stalled);
    auto context = newContext();
    ASSERT_EQ(post(context.get(), server.url("/ctl"), {1000ms, 200ms, 5000ms}), kPostOk);
    const auto start = std::chrono::steady_clock::now();
    const BodyRead read = readBody(context.get());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    EXPECT_EQ(read.body, "abc");  // what came before the stall is handed out first
    EXPECT_EQ(read.last, kReadReceiveFailed);
}

// The connection is made but the request is not read. Once the socket buffers are full the send
// can get no further, and the idle bound applies to that wait as it does to receiving.
TEST(HttpPostTimeouts, AServerThatNeverReadsFailsTheSend)
{
    ScriptedServer server;
    ScriptedServer::Script deaf;
    deaf.readRequest = false;
    deaf.ending = ScriptedServer::Ending::Hold;
    server.setScript(deaf);
    const std::string body(32u << 20, 'x');  // far more than the socket buffers take
    auto context = newContext();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(HttpPostSend(context.get(), server.url("/ctl").c_str(), kSoapAction, std::strlen(kSoapAction),
                           body.data(), body.size(), {1000ms, 200ms, 5000ms}),
              kPostSendFailed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

// The connect bound of 300 ms is the one that ends this send. Finishing within 4 s rules out the
// total bound of 5000 ms and the kernel's own much longer retries.
TEST(HttpPostTimeouts, AConnectionThatIsNeverAcceptedFailsTheConnect)
{
    // A listener with a full accept queue drops further SYNs: the connect waits in vain.
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 0), 0);
    socklen_t length = sizeof address;
    // Writes the port chosen by the kernel back into `address`, which the fillers and the URL
    // below both use.
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    std::vector<int> fillers;
    for (int i = 0; i < 3; ++i) {
        // Non-blocking, so that a filler which no longer fits in the queue does not stop the test
        // here.
        const int filler = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
        fillers.push_back(filler);
    }
    std::this_thread::sleep_for(50ms);  // let the first handshakes fill the queue
    auto context = newContext();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(post(context.get(), "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/ctl",
                   {300ms, 1000ms, 5000ms}),
              kPostConnectFailed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    // The fillers stay open until the send has returned, because they are what keeps the queue
    // full.
    for (const int filler : fillers) close(filler);
    close(listener);
}

// 400 bytes 20 ms apart would take 8 s, and no gap comes near the idle bound of 1000 ms. The total
// of 600 ms was given to the send, yet it ends the reads: the time runs on from the send through
// the whole body. Some bytes must have arrived, but fewer than 400.
TEST(HttpPostTimeouts, AServerThatTricklesIsCutOffAtTheTotalBound)
{
    ScriptedServer server;
    ScriptedServer::Script trickle = ScriptedServer::Whole("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
    for (int i = 0; i < 400; ++i) trickle.parts.push_back({"x", 20ms});
    server.setScript(trickle);
    auto context = newContext();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(post(context.get(), server.url("/ctl"), {1000ms, 1000ms, 600ms}), kPostOk);
    const BodyRead read = readBody(context.get());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    EXPECT_EQ(read.last, kReadReceiveFailed);
    EXPECT_GT(read.body.size(), 0u);
    EXPECT_LT(read.body.size(), 400u);
}

// Uses a socket pair so that the other end can confirm the close by reading the end of the stream.
// Nothing may open a descriptor between the two closes, since it could get the same number and the
// second call would then close it.
TEST(HttpPostClose, ClosesOnceAndSaysSo)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    EXPECT_EQ(HttpPostClose(pair[0]), 1);
    char byte;
    EXPECT_EQ(read(pair[1], &byte, 1), 0) << "the peer sees the end";
    EXPECT_EQ(HttpPostClose(pair[0]), 0) << "already closed";
    close(pair[1]);
}

// A null context gives -1 and an open one gives 1. The server holds its side, so waitServed
// succeeding shows that the reset really closed the socket.
TEST(HttpPostReset, ClosesTheSocketAndZeroFillsTheContext)
{
    EXPECT_EQ(HttpPostReset(nullptr), -1);
    ScriptedServer server;
    ScriptedServer::Script held = ScriptedServer::Whole(lengthReply("body"));
    held.ending = ScriptedServer::Ending::Hold;
    server.setScript(held);
    auto context = newContext();
    ASSERT_EQ(post(context.get(), server.url("/ctl")), kPostOk);
    ASSERT_NE(context->socket, 0);
    EXPECT_EQ(HttpPostReset(context.get()), 1);
    EXPECT_TRUE(server.waitServed(1, 5s)) << "the server saw our close";
    const HttpPostContext zero{};
    // Compares the raw bytes of the whole struct, so a field added later is covered without a
    // change here.
    EXPECT_EQ(std::memcmp(context.get(), &zero, sizeof zero), 0);
}

// Parsing succeeds for each of these shapes and leaves the judgement to the caller: an unusable
// port comes back as 0 and a missing host as empty, which HttpPostSend turns into kPostBadUrl. The
// last colon before the path decides the port, so "80:8080" gives 8080, and colons within the path
// are ignored. Digits count up to the first other character, and without a port it is 80.
TEST(ParseHttpUrl, SplitsHostPortAndPath)
{
    const struct {
        const char* url;
        const char* host;
        int port;
        const char* path;
    } cases[] = {
        {"http://10.77.0.11:8200/ctl/ContentDir", "10.77.0.11", 8200, "/ctl/ContentDir"},
        {"http://10.77.0.12/upnp/control/cds", "10.77.0.12", 80, "/upnp/control/cds"},
        {"HTTP://10.77.0.13:8300", "10.77.0.13", 8300, ""},
        {"http://10.0.0.1:49152/a:b/c", "10.0.0.1", 49152, "/a:b/c"},
        {"http://10.0.0.1:8200/x?next=http://10.0.0.9:80/y", "10.0.0.1", 8200, "/x?next=http://10.0.0.9:80/y"},
        {"http://10.0.0.1:80:8080/", "10.0.0.1", 8080, "/"},
        {"http://10.0.0.1:8200abc/", "10.0.0.1", 8200, "/"},
        {"http://10.0.0.1:abc/", "10.0.0.1", 0, "/"},
        {"http://10.0.0.1:99999/", "10.0.0.1", 0, "/"},
        {"http://:8200/", "", 8200, "/"},
        {"10.0.0.1:8200/ctl", "10.0.0.1", 8200, "/ctl"},
    };
    for (const auto& c : cases) {
        // The outputs start with wrong values, so a result that should be empty, such as the path
        // of a URL without one, must really have been written.
        std::string host = "stale";
        std::string path = "stale";
        int port = -1;
        ASSERT_TRUE(ParseHttpUrl(c.url, host, port, path)) << c.url;
        EXPECT_EQ(host, c.host) << c.url;
        EXPECT_EQ(port, c.port) << c.url;
        EXPECT_EQ(path, c.path) << c.url;
    }
}

// "Date: x" and its line end take 9 bytes, so the first match is at 9 and the later lower-case one
// is passed over. An empty search text finds nothing, unlike std::string_view::find, which would
// return 0 for it.
TEST(FindNoCase, FindsTheFirstPlaceInAnyCase)
{
    const std::string_view text = "Date: x\r\nCONTENT-LENGTH: 5\r\ncontent-length: 6\r\n";
    EXPECT_EQ(FindNoCase(text, "content-length"), 9u);
    EXPECT_EQ(FindNoCase(text, "Content-Type"), std::string_view::npos);
    EXPECT_EQ(FindNoCase("", "a"), std::string_view::npos);
    EXPECT_EQ(FindNoCase("abc", ""), std::string_view::npos);
    EXPECT_EQ(FindNoCase("ab", "abc"), std::string_view::npos);
}

}  // namespace
}  // namespace kvx::http
