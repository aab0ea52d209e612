/*
 * Drives the HTTP client on an event loop in the test's own thread against scripted servers on the
 * loopback, and checks what its callbacks receive. A test builds a client with its options, queues
 * requests, then pumps the loop while stepping the fake server, so both ends advance in turn. A
 * recorder copies replies for checks made after the loop has run. Time comes from a manual clock,
 * so a timeout test moves the clock, wakes the loop and pumps again. When a test ends, the fixture
 * destroys the client first and then expects the loop to hold no descriptor and no timer.
 */
#include "platform/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/support/http_fakes.h"

namespace kvx::platform {
namespace {

using fakes::FakeHttpServer;
using fakes::FakeScript;
using fakes::loopbackAddress;
using fakes::pumpTurns;
using fakes::pumpUntil;

// The complete request as it goes on the wire, blank line included. Tests compare it byte for byte
// with what the server received, so the client may not add, drop or reorder a header. Its Host
// port is plain text and has no bearing on where the client connects.
constexpr char kGet[] =
    "GET /rootDesc.xml HTTP/1.1\r\nHost: 127.0.0.1:8200\r\n"
    "User-Agent: WINDOWS UPnP/1.0 Intel MicroStack/1.0.2628 DLNADOC/1.50\r\n\r\n";

std::string readFixture(const std::string& name)
{
    // Binary mode keeps the CR LF pairs as they are in the file. A file that can't be opened gives
    // an empty string rather than an error.
    std::ifstream in(std::string(KVX_TEST_DATA) + "/http/" + name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// What one callback call saw, copied out of the call.
struct Seen {
    // Tells "no reply" from a reply: when it is false, `status` and `head` keep their defaults.
    bool hasHead = false;
    int status = 0;
    HttpHead head;
    std::string body;
    uint32_t localAddress = 0;
    bool done = false;
    bool interrupted = false;
    HttpClientError error = HttpClientError::None;
    // The thread the callback ran on, compared later with the thread that pumps the loop.
    std::thread::id thread;
};

// Appends replies in the order the callbacks run and takes no lock, so it depends on the callbacks
// running on the thread that later reads `calls`. The closure holds the recorder's address, so a
// recorder may not move or go away while a request can still call back.
struct Recorder {
    std::vector<Seen> calls;
    HttpClient::Callback callback()
    {
        return [this](const HttpClientReply& reply) {
            Seen seen;
            seen.hasHead = reply.head != nullptr;
            // The head pointer is null when a request ends without a reply. The status then stays
            // 0, which is the value the reply table uses for that outcome.
            if (reply.head) {
                seen.head = *reply.head;
                seen.status = reply.head->status;
            }
            seen.body = std::string(reply.body);
            seen.localAddress = reply.localAddress;
            seen.done = reply.done;
            seen.interrupted = reply.interrupted;
            seen.error = reply.error;
            seen.thread = std::this_thread::get_id();
            calls.push_back(std::move(seen));
        };
    }
};

// A port on 127.0.0.1 on which nothing listens.
uint16_t closedPort()
{
    // Letting a real listener take a port gives a number that was free to bind. The return value
    // is read before the probe's destructor runs, so the caller gets the number of a port that has
    // just been given up.
    FakeHttpServer probe;
    return probe.port();  // the listener closes with the probe
}

// Each test gets its own clock, loop and recorder, but no client until it calls make(), because
// the options differ from test to test.
class HttpClientTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // Every test ends with nothing left behind in the loop.
        client.reset();
        // The counts are read after the client is gone, so anything still registered was left by
        // its destructor. If a callback has already destroyed the client, the reset above finds a
        // null pointer and does nothing.
        EXPECT_EQ(loop.watchedDescriptors(), 0u);
        EXPECT_EQ(loop.pendingTimers(), 0u);
    }

    // The returned reference is valid until `client` is reset or make() is called again. Tests
    // that destroy the client must not use the reference afterwards.
    HttpClient& make(HttpClientOptions options = {})
    {
        client = std::make_unique<HttpClient>(loop, options);
        return *client;
    }

    // Waits for at least `count` callbacks, not for exactly that many. A test that has to rule out
    // an extra callback pumps some more turns afterwards and then checks the size. With no server
    // given, only the loop is turned.
    bool pumpUntilCalls(std::size_t count, FakeHttpServer* server = nullptr)
    {
        return pumpUntil(
            loop, [&] { return recorder.calls.size() >= count; },
            [server] {
                if (server) server->step();
            });
    }

    // Declaration order matters here: members are destroyed in reverse, so the loop goes before
    // the clock it points to. The recorder would go before the client, and that is why TearDown
    // resets the client by hand first.
    ManualClock clock;
    EventLoop loop{&clock};
    std::unique_ptr<HttpClient> client;
    Recorder recorder;
};

TEST_F(HttpClientTest, SendsTheBytesAsGivenAndDeliversTheReply)
{
    FakeHttpServer server(
        {FakeScript::Action::Reply,
         "HTTP/1.1 200 OK\r\nSID: uuid:abc\r\nTIMEOUT: Second-1800\r\nContent-Length: 5\r\n\r\nhello"});
    HttpClient& http = make();
    // The token is kept for the cancel at the end of the test. Zero is never expected as a token,
    // which the next check pins down.
    const HttpClient::Token token = http.queue(loopbackAddress(), server.port(), kGet, recorder.callback());
    EXPECT_NE(token, 0u);
    EXPECT_TRUE(recorder.calls.empty());  // never from inside queue()
    ASSERT_TRUE(pumpUntilCalls(1, &server));

    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0], kGet);
    const Seen& seen = recorder.calls[0];
    ASSERT_TRUE(seen.hasHead);
    EXPECT_EQ(seen.status, 200);
    // Both lookups use another letter case than the reply did ("SID", "TIMEOUT"), so they also
    // check that header names match without regard to case.
    EXPECT_EQ(seen.head.header("sid"), "uuid:abc");
    EXPECT_EQ(seen.head.header("Timeout"), "Second-1800");
    EXPECT_EQ(seen.body, "hello");
    EXPECT_TRUE(seen.done);
    EXPECT_FALSE(seen.interrupted);
    EXPECT_EQ(seen.error, HttpClientError::None);
    EXPECT_EQ(seen.localAddress, loopbackAddress());
    EXPECT_EQ(seen.thread, std::this_thread::get_id());
    EXPECT_EQ(http.pendingRequests(), 0u);

    http.cancel(token);  // already answered: nothing more happens
    pumpTurns(loop, 5, [&] { server.step(); });
    EXPECT_EQ(recorder.calls.size(), 1u);
}

// One scripted server answer and the single callback it must lead to. A case with an error expects
// status 0 and an empty body, even if part of the body had arrived before the failure.
struct ReplyCase {
    const char* name;
    FakeScript script;
    // Copied into the client's options for the case. A body of exactly this size is accepted; one
    // byte more gives BodyTooLarge.
    std::size_t maxBodyBytes;
    // Expected:
    HttpClientError error;
    int status;  // 0: no reply
    std::string body;
};

// 1048577 bytes, one more than 1024 * 1024. The whole string goes over that cap by one, and
// substr(1) is exactly at it. It must be defined above the table, because both are built at
// start-up in the order they appear in this file.
const std::string kBigBody(1024 * 1024 + 1, 'x');

// A few cases need their numbers. The chunks of 3, 3 and 1 bytes join to the 7 bytes of "<root/>".
// A 412 is still a reply, so its error is None. Content-Length 1025 fails against a cap of 1024
// although no body byte is sent. In the case at the default cap the server sends 1048577 bytes but
// announces 1048576, so the last byte must be left out of the body.
const ReplyCase kReplyCases[] = {
    {"chunked body",
     {FakeScript::Action::Reply,
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\n<ro\r\n3\r\not/\r\n1\r\n>\r\n0\r\n\r\n"},
     1024,
     HttpClientError::None,
     200,
     "<root/>"},
    {"body longer than Content-Length ends at it",
     {FakeScript::Action::Reply, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcdef"},
     1024,
     HttpClientError::None,
     200,
     "abc"},
    {"body ended by the server closing",
     {FakeScript::Action::Reply, "HTTP/1.0 200 OK\r\n\r\nuntil close"},
     1024,
     HttpClientError::None,
     200,
     "until close"},
    {"reply kept open after Content-Length",
     {FakeScript::Action::Reply, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false},
     1024,
     HttpClientError::None,
     200,
     "ok"},
    {"error status is a reply",
     {FakeScript::Action::Reply, "HTTP/1.1 412 Precondition Failed\r\nContent-Length: 0\r\n\r\n"},
     1024,
     HttpClientError::None,
     412,
     ""},
    {"interim 100 Continue is skipped",
     {FakeScript::Action::Reply, "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nz"},
     1024,
     HttpClientError::None,
     200,
     "z"},
    {"Content-Length short, then close",
     {FakeScript::Action::Reply, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort"},
     1024,
     HttpClientError::Truncated,
     0,
     ""},
    {"close without a reply", {FakeScript::Action::Reply, ""}, 1024, HttpClientError::Truncated, 0, ""},
    {"reset in the middle of the body",
     {FakeScript::Action::Reset, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhal"},
     1024,
     HttpClientError::ReceiveFailed,
     0,
     ""},
    {"not HTTP", {FakeScript::Action::Reply, "SSH-2.0-OpenSSH_9.2\r\n\r\n"}, 1024, HttpClientError::Malformed, 0, ""},
    {"broken chunk",
     {FakeScript::Action::Reply, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nxyz\r\n"},
     1024,
     HttpClientError::Malformed,
     0,
     ""},
    {"Content-Length over the cap",
     {FakeScript::Action::Reply, "HTTP/1.1 200 OK\r\nContent-Length: 1025\r\n\r\n"},
     1024,
     HttpClientError::BodyTooLarge,
     0,
     ""},
    {"body until close over the default cap",
     {FakeScript::Action::Reply, "HTTP/1.1 200 OK\r\n\r\n" + kBigBody},
     1024 * 1024,
     HttpClientError::BodyTooLarge,
     0,
     ""},
    {"body at the default cap",
     {FakeScript::Action::Reply, "HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n" + kBigBody},
     1024 * 1024,
     HttpClientError::None,
     200,
     kBigBody.substr(1)},
    {"head over the cap",
     {FakeScript::Action::Reply, "HTTP/1.1 200 OK\r\nX: " + std::string(20000, 'h') + "\r\n\r\n"},
     1024,
     HttpClientError::HeadTooLarge,
     0,
     ""},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ReplyCase. Without it a failure would dump the bytes of the struct instead of the case name.
void PrintTo(const ReplyCase& c, std::ostream* os)
{
    *os << c.name;
}

// Uses WithParamInterface because the fixture already derives from ::testing::Test. TestWithParam
// would bring in a second Test base.
class ReplyTable : public HttpClientTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(ReplyTable, OneCallbackWithTheOutcome)
{
    const ReplyCase& c = GetParam();
    FakeHttpServer server(c.script);
    HttpClientOptions options;
    options.maxBodyBytes = c.maxBodyBytes;
    HttpClient& http = make(options);
    http.queue(loopbackAddress(), server.port(), kGet, recorder.callback());
    ASSERT_TRUE(pumpUntilCalls(1, &server));
    // Five more turns after the first callback give a second, unwanted one the chance to appear
    // before the size is checked.
    pumpTurns(loop, 5, [&] { server.step(); });
    ASSERT_EQ(recorder.calls.size(), 1u);
    const Seen& seen = recorder.calls[0];
    EXPECT_TRUE(seen.done);
    EXPECT_FALSE(seen.interrupted);
    EXPECT_EQ(seen.error, c.error) << toString(seen.error);
    EXPECT_EQ(seen.hasHead, c.status != 0);
    EXPECT_EQ(seen.status, c.status);
    // Size and equality are checked apart, and equality only as a boolean, so a mismatch in a body
    // of a megabyte doesn't print both strings in full.
    EXPECT_EQ(seen.body.size(), c.body.size());
    EXPECT_TRUE(seen.body == c.body);
    EXPECT_EQ(http.pendingRequests(), 0u);
}

// GoogleTest accepts only letters, digits and underscores in these names and needs them to be
// unique. "not HTTP" becomes "not_HTTP", so two case names that differ only in punctuation would
// clash.
INSTANTIATE_TEST_SUITE_P(Replies, ReplyTable, ::testing::ValuesIn(kReplyCases),
                         [](const ::testing::TestParamInfo<ReplyCase>& info) {
                             std::string name = info.param.name;
                             for (char& ch : name) {
                                 // The cast is needed because std::isalnum is undefined for
                                 // negative values, which a plain char can hold.
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             }
                             return name;
                         });

// gerbera's reply with the glued last header line is still a good reply.
TEST_F(HttpClientTest, GerberaFileReplyHead)
{
    // The length has to match the Content-Length in the captured head, which is 49027. A shorter
    // body would end as Truncated instead.
    const std::string body(49027, 'm');
    FakeHttpServer server({FakeScript::Action::Reply, readFixture("gerbera-res-get.resp-head") + body});
    HttpClient& http = make();
    http.queue(loopbackAddress(), server.port(), kGet, recorder.callback());
    ASSERT_TRUE(pumpUntilCalls(1, &server));
    ASSERT_TRUE(recorder.calls[0].hasHead) << toString(recorder.calls[0].error);
    EXPECT_EQ(recorder.calls[0].body.size(), body.size());
}

TEST_F(HttpClientTest, HeadRequestReplyHasNoBody)
{
    FakeHttpServer server({FakeScript::Action::Reply, "HTTP/1.1 200 OK\r\nContent-Length: 49027\r\n\r\n", false});
    HttpClient& http = make();
    // The request text is the only place where the client can learn that this is a HEAD, as
    // queue() takes no method. If it missed that, it would wait for 49027 bytes that the server
    // never sends.
    http.queue(loopbackAddress(), server.port(), "HEAD /a.mp3 HTTP/1.1\r\nHost: x\r\n\r\n", recorder.callback());
    ASSERT_TRUE(pumpUntilCalls(1, &server));
    EXPECT_EQ(recorder.calls[0].status, 200);
    EXPECT_EQ(recorder.calls[0].body, "");
}

TEST_F(HttpClientTest, RefusedPortGivesNoReply)
{
    HttpClient& http = make();
    // The refusal has to arrive through the callback like any other outcome, with ConnectFailed
    // and no head. No server is stepped, since nothing answers on that port.
    http.queue(loopbackAddress(), closedPort(), kGet, recorder.callback());
    ASSERT_TRUE(pumpUntilCalls(1));
    EXPECT_FALSE(recorder.calls[0].hasHead);
    EXPECT_TRUE(recorder.calls[0].done);
    EXPECT_EQ(recorder.calls[0].error, HttpClientError::ConnectFailed);
}

TEST_F(HttpClientTest, WholeRequestTimeoutOnTheLoopClock)
{
    FakeHttpServer server({FakeScript::Action::Stall, ""});
    HttpClient& http = make();
    http.queue(loopbackAddress(), server.port(), kGet, recorder.callback());
    // Waits until the server holds the full request. From then on the client is waiting for the
    // reply, so the connect timeout can't be the one that ends it.
    ASSERT_TRUE(pumpUntil(
        loop, [&] { return !server.requests().empty() && server.requests()[0] == kGet; }, [&] { server.step(); }));

    // The default bound on a whole request is 30,000 clock units. At 29,999 nothing may happen,
    // and one more unit must end the request. The manual clock doesn't move during pumping, so the
    // edge can be tested exactly.
    clock.advance(Duration{29'999});
    loop.wake();
    pumpTurns(loop, 20, [&] { server.step(); });
    EXPECT_TRUE(recorder.calls.empty());

    clock.advance(Duration{1});
    loop.wake();
    ASSERT_TRUE(pumpUntilCalls(1, &server));
    EXPECT_FALSE(recorder.calls[0].hasHead);
    EXPECT_EQ(recorder.calls[0].error, HttpClientError::Timeout);
    // The connection was made before the time ran out, so the local address is known although
    // there is no reply. The connect timeout test expects 0 here.
    EXPECT_EQ(recorder.calls[0].localAddress, loopbackAddress());
}

// A listener whose accept queue is full drops further SYNs, so a connect to it stays pending.
TEST_F(HttpClientTest, ConnectTimeoutOnTheLoopClock)
{
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = loopbackAddress();
    // The port is still 0 at this point, so the kernel picks one. getsockname then writes the
    // chosen port back into `address` for the filler and the client to use.
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.get(), 0), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length);
    UniqueFd filler(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // With a backlog of 0, this one connection fills the queue. Nothing accepts it, and `filler`
    // must stay open until the test ends, or the client's connect could go through.
    ASSERT_EQ(::connect(filler.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    HttpClient& http = make();
    http.queue(loopbackAddress(), ntohs(address.sin_port), kGet, recorder.callback());
    pumpTurns(loop, 20);
    // Stops here if the connect has already ended in some way, since the timing checks below would
    // then prove nothing.
    ASSERT_TRUE(recorder.calls.empty());
    // Connecting has its own bound of 5,000 units, well below the 30,000 for the whole request:
    // 4,999 is still quiet and the next unit ends it.
    clock.advance(Duration{4'999});
    loop.wake();
    pumpTurns(loop, 20);
    EXPECT_TRUE(recorder.calls.empty());

    clock.advance(Duration{1});
    loop.wake();
    ASSERT_TRUE(pumpUntilCalls(1));
    EXPECT_EQ(recorder.calls[0].error, HttpClientError::ConnectTimeout);
    EXPECT_EQ(recorder.calls[0].localAddress, 0u);
}

TEST_F(HttpClientTest, CancelGivesInterruptedLater)
{
    FakeHttpServer server({FakeScript::Action::Stall, ""});
    HttpClient& http = make();
    const auto started = http.queue(loopbackAddress(), server.port(), kGet, recorder.callback());
    // Makes sure that the first request is in flight, with its text at the server, before it is
    // cancelled. The second one below is cancelled before the loop gets a turn.
    ASSERT_TRUE(pumpUntil(
        loop, [&] { return !server.requests().empty() && !server.requests()[0].empty(); }, [&] { server.step(); }));
    http.cancel(started);
    EXPECT_TRUE(recorder.calls.empty());  // never from inside cancel()

    // Cancelled before the loop ever started it: no connection is made at all.
    const auto notStarted = http.queue(loopbackAddress(), server.port(), kGet, recorder.callback());
    http.cancel(notStarted);
    EXPECT_TRUE(recorder.calls.empty());

    ASSERT_TRUE(pumpUntilCalls(2, &server));
    pumpTurns(loop, 10, [&] { server.step(); });
    ASSERT_EQ(recorder.calls.size(), 2u);
    for (const Seen& seen : recorder.calls) {
        EXPECT_TRUE(seen.interrupted);
        EXPECT_TRUE(seen.done);
        EXPECT_FALSE(seen.hasHead);
        EXPECT_EQ(seen.error, HttpClientError::Interrupted);
    }
    // A second entry would mean that the request cancelled before its start had still reached the
    // server.
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.openConnections(), 0u);  // the cancelled connection was closed
    EXPECT_EQ(http.pendingRequests(), 0u);
}

TEST_F(HttpClientTest, DropAllInterruptsOnlyThatEndpoint)
{
    FakeHttpServer stalled({FakeScript::Action::Stall, ""});
    FakeHttpServer answering({FakeScript::Action::Reply, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"});
    HttpClient& http = make();
    Recorder other;
    http.queue(loopbackAddress(), stalled.port(), kGet, recorder.callback());
    http.queue(loopbackAddress(), stalled.port(), kGet, recorder.callback());
    ASSERT_TRUE(pumpUntil(
        loop, [&] { return stalled.requests().size() == 2; }, [&] { stalled.step(); }));
    // Shares the address with the stalled server and differs only in the port, so dropAll() has to
    // match both to leave this request alone.
    http.queue(loopbackAddress(), answering.port(), kGet, other.callback());
    http.dropAll(loopbackAddress(), stalled.port());
    EXPECT_TRUE(recorder.calls.empty());

    ASSERT_TRUE(pumpUntil(
        loop, [&] { return recorder.calls.size() == 2 && other.calls.size() == 1; },
        [&] {
            stalled.step();
            answering.step();
        }));
    for (const Seen& seen : recorder.calls) EXPECT_TRUE(seen.interrupted);
    EXPECT_FALSE(other.calls[0].interrupted);
    EXPECT_EQ(other.calls[0].body, "ok");
}

// A peer can make the client open connections without end (a description listing thousands
// of services, thousands of announced devices at one address): the connections open at once
// stay within the bounds, in all and per address; the rest wait and start oldest first as
// connections end, a cancelled one waiting included.
TEST_F(HttpClientTest, ConnectionsStayWithinTheirBoundsAndWaitingRequestsStartInOrder)
{
    // The addition is done in host byte order, before htonl. Added after the conversion, the one
    // would land in a different byte on a little-endian machine.
    const uint32_t second = htonl(INADDR_LOOPBACK + 1);  // 127.0.0.2, on the loopback too
    FakeHttpServer first({FakeScript::Action::Stall, ""});
    FakeHttpServer other({FakeScript::Action::Stall, ""}, second);
    HttpClientOptions options;
    // With three connections in all and two per address, a0, a1 and b0 start and six requests
    // wait: a2 to a5 because their address is full, b1 and b2 because the total is used up.
    options.maxConnections = 3;
    options.maxConnectionsPerPeer = 2;
    HttpClient& http = make(options);
    const auto get = [](const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"; };
    std::vector<HttpClient::Token> tokens;
    for (int i = 0; i < 6; ++i)
        tokens.push_back(
            http.queue(loopbackAddress(), first.port(), get("/a" + std::to_string(i)), recorder.callback()));
    for (int i = 0; i < 3; ++i) http.queue(second, other.port(), get("/b" + std::to_string(i)), recorder.callback());
    // Sampled after every step and checked once near the end, so a short breach in the middle is
    // remembered and doesn't fail again on each later turn.
    bool withinBounds = true;
    const auto step = [&] {
        first.step();
        other.step();
        withinBounds = withinBounds && http.openConnections() <= 3 && http.openConnections(loopbackAddress()) <= 2 &&
                       http.openConnections(second) <= 2 && first.openConnections() <= 2 &&
                       other.openConnections() <= 2;
    };
    ASSERT_TRUE(pumpUntil(
        loop, [&] { return first.requests().size() == 2 && other.requests().size() == 1; }, step));
    pumpTurns(loop, 20, step);
    EXPECT_EQ(first.requests().size(), 2u);
    EXPECT_EQ(other.requests().size(), 1u);
    EXPECT_EQ(http.openConnections(), 3u);
    // Waiting requests count as pending too: three open plus six waiting.
    EXPECT_EQ(http.pendingRequests(), 9u);

    http.cancel(tokens[4]);  // waiting: it never connects
    http.cancel(tokens[0]);  // open: its place goes to the oldest waiting request of its address
    ASSERT_TRUE(pumpUntil(
        loop, [&] { return first.requests().size() == 3; }, step));
    // Two requests were cancelled but only one place became free, so a2 alone may start. These
    // turns would show a further start.
    pumpTurns(loop, 20, step);
    EXPECT_EQ(first.requests().size(), 3u);

    first.setScript({FakeScript::Action::Reply, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"});
    other.setScript({FakeScript::Action::Reply, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"});
    // The connections that stall now are ended by the whole-request bound.
    clock.advance(options.requestTimeout);
    loop.wake();
    // The nine callbacks are two interrupted (a0, a4), three timed out (a1, a2, b0) and four
    // answered (a3, a5, b1, b2), the last four starting as the stalled ones end.
    ASSERT_TRUE(pumpUntil(
        loop, [&] { return recorder.calls.size() == 9; }, step));
    EXPECT_TRUE(withinBounds);
    const std::vector<std::string> order = {get("/a1"), get("/a2"), get("/a3"), get("/a5")};
    ASSERT_EQ(first.requests().size(), 5u);
    // Index 0 holds a0, which was sent before it was cancelled, so the comparison starts one
    // further on. The cancelled a4 must not appear at all.
    for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(first.requests()[i + 1], order[i]) << i;
    ASSERT_EQ(other.requests().size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(other.requests()[i], get("/b" + std::to_string(i)));
    EXPECT_EQ(http.pendingRequests(), 0u);
    EXPECT_EQ(http.openConnections(), 0u);
}

// A request that waits for a connection has not started: its timeouts run from its start.
TEST_F(HttpClientTest, AWaitingRequestsTimeoutsRunFromItsStart)
{
    FakeHttpServer server({FakeScript::Action::Stall, ""});
    HttpClientOptions options;
    // One connection per address makes the second request wait until the first has ended.
    options.maxConnectionsPerPeer = 1;
    HttpClient& http = make(options);
    http.queue(loopbackAddress(), server.port(), kGet, recorder.callback());
    http.queue(loopbackAddress(), server.port(), kGet, recorder.callback());
    ASSERT_TRUE(pumpUntil(
        loop, [&] { return server.requests().size() == 1 && !server.requests()[0].empty(); }, [&] { server.step(); }));
    clock.advance(options.requestTimeout);
    loop.wake();
    ASSERT_TRUE(pumpUntilCalls(1, &server));
    EXPECT_EQ(recorder.calls[0].error, HttpClientError::Timeout);
    ASSERT_TRUE(pumpUntil(
        loop, [&] { return server.requests().size() == 2 && !server.requests()[1].empty(); }, [&] { server.step(); }));
    // The second request was queued at time 0 but started only after one full timeout. Now almost
    // two timeouts have passed since queue(), so a bound counted from there would have fired long
    // ago.
    clock.advance(options.requestTimeout - Duration{1});
    loop.wake();
    pumpTurns(loop, 20, [&] { server.step(); });
    EXPECT_EQ(recorder.calls.size(), 1u) << "the second started after the first ended";
    clock.advance(Duration{1});
    loop.wake();
    ASSERT_TRUE(pumpUntilCalls(2, &server));
    EXPECT_EQ(recorder.calls[1].error, HttpClientError::Timeout);
}

TEST_F(HttpClientTest, QueueFromAnotherThread)
{
    constexpr int kRequests = 20;
    FakeHttpServer server({FakeScript::Action::Reply, "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n!"});
    HttpClient& http = make();
    std::atomic<int> queued{0};
    std::thread producer([&] {
        for (int i = 0; i < kRequests; ++i) {
            // Making the callback here only stores the recorder's address. Its vector is first
            // touched when the callback runs, on the thread that pumps the loop.
            http.queue(loopbackAddress(), server.port(), kGet, recorder.callback());
            ++queued;
        }
    });
    const bool all = pumpUntilCalls(kRequests, &server);
    // The join comes before the assertion because a failed ASSERT returns from the test, and
    // destroying a std::thread that is still joinable ends the process.
    producer.join();
    ASSERT_TRUE(all);
    pumpTurns(loop, 5, [&] { server.step(); });
    EXPECT_EQ(recorder.calls.size(), static_cast<std::size_t>(kRequests));
    for (const Seen& seen : recorder.calls) {
        EXPECT_EQ(seen.body, "!");
        EXPECT_EQ(seen.thread, std::this_thread::get_id());
    }
}

TEST_F(HttpClientTest, DestructionIsSilent)
{
    FakeHttpServer server({FakeScript::Action::Stall, ""});
    HttpClient& http = make();
    http.queue(loopbackAddress(), server.port(), kGet, recorder.callback());
    ASSERT_TRUE(pumpUntil(
        loop, [&] { return !server.requests().empty() && !server.requests()[0].empty(); }, [&] { server.step(); }));
    const auto cancelled = http.queue(loopbackAddress(), server.port(), kGet, recorder.callback());
    http.cancel(cancelled);                                                   // interrupted, not yet delivered
    http.queue(loopbackAddress(), server.port(), kGet, recorder.callback());  // not yet started
    // The client goes away with one request in flight, one cancelled but not yet reported and one
    // not started. None of the three may call back, neither from the destructor nor in the turns
    // after it.
    client.reset();
    pumpTurns(loop, 20, [&] { server.step(); });
    EXPECT_TRUE(recorder.calls.empty());
    EXPECT_EQ(server.openConnections(), 0u);
}

TEST_F(HttpClientTest, CallbackMayDestroyTheClient)
{
    FakeHttpServer server({FakeScript::Action::Reply, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"});
    HttpClient& http = make();
    int calls = 0;
    http.queue(loopbackAddress(), server.port(), kGet, [&](const HttpClientReply&) {
        ++calls;
        // Destroys the client while it is still inside its own callback call, so the client may
        // not touch its members once the callback returns. The second request has to vanish with
        // it, which keeps the count at 1.
        client.reset();
    });
    http.queue(loopbackAddress(), server.port(), kGet, [&](const HttpClientReply&) { ++calls; });
    ASSERT_TRUE(pumpUntil(
        loop, [&] { return calls > 0; }, [&] { server.step(); }));
    pumpTurns(loop, 20, [&] { server.step(); });
    EXPECT_EQ(calls, 1);
}

TEST_F(HttpClientTest, CallbackMayQueueAgain)
{
    FakeHttpServer server({FakeScript::Action::Reply, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"});
    HttpClient& http = make();
    int calls = 0;
    // A named std::function, so that the lambda can pass itself on. It is captured by reference
    // and therefore has to stay in scope until the last callback has run.
    std::function<void(const HttpClientReply&)> again = [&](const HttpClientReply& reply) {
        EXPECT_NE(reply.head, nullptr);
        // Queues from inside a callback. The count is raised first, so calls 1 and 2 queue another
        // request and call 3 stops, which makes three requests in all.
        if (++calls < 3) http.queue(loopbackAddress(), server.port(), kGet, again);
    };
    http.queue(loopbackAddress(), server.port(), kGet, again);
    ASSERT_TRUE(pumpUntil(
        loop, [&] { return calls == 3; }, [&] { server.step(); }));
    EXPECT_EQ(server.requests().size(), 3u);
}

}  // namespace
}  // namespace kvx::platform
