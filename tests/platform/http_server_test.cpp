/*
 * Runs an HttpServer over loopback sockets and checks what peers receive, what the handler is told
 * and when connections end. The fixture drives one event loop on a manual clock, so nothing moves
 * until a test pumps the loop, and timeouts pass only when a test advances the clock. For each
 * accepted connection the server asks a hook for a handler. The handler is called with the head
 * alone when a body is due, and again once the request is complete. Tests record those calls and
 * compare them with the bytes that TestPeer clients collect.
 */
#include "platform/http_server.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/support/http_fakes.h"

namespace kvx::platform {
namespace {

using fakes::loopbackAddress;
using fakes::pumpTurns;
using fakes::pumpUntil;
using fakes::TestPeer;

// The length of 0 lets a peer find the end of this reply without the connection closing, which the
// keep-alive tests depend on.
constexpr std::string_view kOk = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";

// Binary mode keeps the CRLF pairs as they are on disk. A file that cannot be opened gives an
// empty string, not an error, so callers have to check the result.
std::string readFixture(const std::string& name)
{
    std::ifstream in(std::string(KVX_TEST_DATA) + "/http/" + name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// One handler invocation. The body is copied into a string because the handler receives only a
// view of it.
struct Call {
    std::string method;
    std::string target;
    std::string body;
    bool complete;
};

// Shared state for the server tests. The loop is declared before the server, so it is destroyed
// after it, and the clock outlives both.
class HttpServerTest : public ::testing::Test {
protected:
    // The server goes first, since its callbacks capture this fixture and its sockets and timers
    // are registered with the loop. Whatever the loop still counts after that is a leak, and it
    // fails the test that caused it.
    void TearDown() override
    {
        server.reset();
        EXPECT_EQ(loop.watchedDescriptors(), 0u);
        EXPECT_EQ(loop.pendingTimers(), 0u);
    }

    // A server whose handler records every call and answers each complete request with kOk.
    HttpServer& start(HttpServerOptions options = {})
    {
        options.bindAddress = loopbackAddress();
        // The outer lambda runs once per accepted connection, and the handler it returns then
        // serves every request on that connection. Comparing hooked with the number of calls
        // therefore tells connections from requests.
        server = std::make_unique<HttpServer>(loop, options, [this](HttpConnection& connection) {
            ++hooked;
            EXPECT_EQ(connection.peerAddress(), loopbackAddress());
            EXPECT_EQ(connection.localAddress(), loopbackAddress());
            return [this](HttpConnection& c, const HttpHead& head, std::string_view body, bool complete) {
                // The call is recorded before onCall runs, and kOk goes out last. An onCall that
                // sends something therefore puts its bytes ahead of the standard reply, and a test
                // that wants only its own reply clears answer.
                calls.push_back({head.method, head.target, std::string(body), complete});
                if (onCall) onCall(c, head, complete);
                if (complete && answer) c.send(kOk);
            };
        });
        EXPECT_TRUE(server->ok());
        return *server;
    }

    std::size_t completeCalls() const
    {
        return static_cast<std::size_t>(
            std::count_if(calls.begin(), calls.end(), [](const Call& c) { return c.complete; }));
    }

    // Pumps the loop until done() holds, polling the listed peers along the way. The peers are
    // held as raw pointers and must outlive the call.
    bool pumpFor(const std::function<bool()>& done, std::vector<TestPeer*> peers = {})
    {
        return pumpUntil(loop, done, [peers] {
            for (TestPeer* peer : peers) peer->poll();
        });
    }

    ManualClock clock;
    EventLoop loop{&clock};
    std::unique_ptr<HttpServer> server;
    int hooked = 0;
    bool answer = true;
    std::vector<Call> calls;
    std::function<void(HttpConnection&, const HttpHead&, bool)> onCall;
};

// Builds a request head of exactly the given size, counting the final blank line. The fixed parts
// take 46 and 4 bytes, so 3072 needs 3022 bytes of padding. A size below 50 would wrap the
// unsigned subtraction.
std::string headOfSize(std::size_t size)
{
    const std::string start = "NOTIFY /evt HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: ";
    const std::string end = "\r\n\r\n";
    return start + std::string(size - start.size() - end.size(), 'p') + end;
}

// One request sent in a single piece, with the reply and the handler calls it must cause.
struct ExchangeCase {
    const char* name;
    std::string request;
    // Expected:
    std::string reply;  // everything the peer receives before the server closes
    bool serverCloses;  // the server ends the connection after the reply
    // Handler calls made with complete set to false. A request without a body has none, while one
    // with a body has one even when the body arrived together with the head.
    std::size_t headOnlyCalls;
    std::size_t completeCalls;
};

// The 3072 and 3073 byte heads sit on either side of the limit, and the unfinished head shows that
// the refusal does not wait for the blank line. The two body cases announce the same size, since
// chunk sizes are hexadecimal and 40001 is 262145. Content-Length reveals it in the head, so the
// handler is never called. The chunked size comes after the head, so the head-only call has
// already happened.
const ExchangeCase kExchanges[] = {
    {"head of exactly 3072 bytes reaches the handler", headOfSize(3072), std::string(kOk), false, 0, 1},
    {"head over 3072 bytes", headOfSize(3073), "HTTP/1.1 413 Request Too Big (MaxHeader=3072)\r\n\r\n", true, 0, 0},
    {"head over 3072 bytes without its end", "NOTIFY /evt HTTP/1.1\r\nX: " + std::string(5000, 'a'),
     "HTTP/1.1 413 Request Too Big (MaxHeader=3072)\r\n\r\n", true, 0, 0},
    {"HTTP/1.1 without Host", "NOTIFY /evt HTTP/1.1\r\nNT: upnp:event\r\nContent-Length: 2\r\n\r\nab",
     "HTTP/1.1 400 Bad Request (Missing Host Field)\r\n\r\n", true, 0, 0},
    {"HTTP/1.0 without Host reaches the handler", "NOTIFY /evt HTTP/1.0\r\nContent-Length: 2\r\n\r\nab",
     std::string(kOk), false, 1, 1},
    {"empty Host is a Host line", "NOTIFY /evt HTTP/1.1\r\nHost:\r\n\r\n", std::string(kOk), false, 0, 1},
    {"Content-Length over the body cap", "NOTIFY /evt HTTP/1.1\r\nHost: h\r\nContent-Length: 262145\r\n\r\n",
     "HTTP/1.1 413 Request Entity Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", true, 0, 0},
    {"chunked body over the body cap",
     "NOTIFY /evt HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n40001\r\n" + std::string(1000, 'c'),
     "HTTP/1.1 413 Request Entity Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", true, 1, 0},
    {"not HTTP", "\x16\x03\x01\x02 hello\r\n\r\n",
     "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", true, 0, 0},
    {"bad Content-Length", "NOTIFY /evt HTTP/1.1\r\nHost: h\r\nContent-Length: 12x\r\n\r\n",
     "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", true, 0, 0},
};

// GoogleTest finds this overload by argument lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const ExchangeCase& c, std::ostream* os)
{
    *os << c.name;
}

class ExchangeTable : public HttpServerTest, public ::testing::WithParamInterface<ExchangeCase> {};

TEST_P(ExchangeTable, ExactReply)
{
    const ExchangeCase& c = GetParam();
    HttpServer& http = start();
    TestPeer peer(http.port());
    ASSERT_TRUE(peer.connected());
    ASSERT_TRUE(peer.send(c.request));
    if (c.serverCloses) {
        ASSERT_TRUE(pumpFor([&] { return peer.closedByServer(); }, {&peer}));
        // Closing a TCP socket that still has unread input can send a reset, which may destroy a
        // reply the peer has not read yet. The reply has to arrive followed by an orderly end.
        EXPECT_FALSE(peer.wasReset());
    } else {
        ASSERT_TRUE(pumpFor([&] { return peer.received().size() >= c.reply.size(); }, {&peer}));
        // Extra turns give a wrongly closed connection or surplus reply bytes time to show up
        // before the checks.
        pumpTurns(loop, 5, [&] { peer.poll(); });
        EXPECT_FALSE(peer.closedByServer());
    }
    EXPECT_EQ(peer.received(), c.reply);
    EXPECT_EQ(calls.size() - completeCalls(), c.headOnlyCalls);
    EXPECT_EQ(completeCalls(), c.completeCalls);
    if (c.serverCloses) {
        peer.close();  // ends the server's lingering read
        ASSERT_TRUE(pumpFor([&] { return http.connectionCount() == 0; }));
    }
}

// Test names may hold only letters, digits and underscores, so "not HTTP" becomes "not_HTTP".
// Names must also stay unique after this, so two cases may not differ in punctuation alone.
INSTANTIATE_TEST_SUITE_P(Requests, ExchangeTable, ::testing::ValuesIn(kExchanges),
                         [](const ::testing::TestParamInfo<ExchangeCase>& info) {
                             std::string name = info.param.name;
                             for (char& ch : name) {
                                 // The cast matters because isalnum() is undefined for negative
                                 // values, which a plain char can hold.
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             }
                             return name;
                         });

// NOTIFYs arrive in two or three TCP segments. Wherever the request is cut, the handler gets
// the whole of it once, and the head-only call only while the body is still to come.
TEST_F(HttpServerTest, FragmentedRequestReachesTheHandlerWhole)
{
    const std::string raw = readFixture("gerbera-notify.raw");
    // If the blank line is not found, npos + 4 wraps round to 3, and the check below stops the
    // test. This also catches a fixture that could not be read.
    const std::size_t headEnd = raw.find("\r\n\r\n") + 4;
    ASSERT_GT(headEnd, 4u);
    HttpServer& http = start();
    // Tries every cut that leaves at least one byte on each side, including cuts inside the CRLF
    // pairs and within the body. Each cut uses a new connection.
    for (std::size_t split = 1; split < raw.size(); ++split) {
        SCOPED_TRACE(split);
        calls.clear();
        TestPeer peer(http.port());
        ASSERT_TRUE(peer.send(std::string_view(raw).substr(0, split)));
        // Lets the server take in the first piece by itself; otherwise both pieces could be read
        // together and the cut would test nothing.
        pumpTurns(loop, 2);
        ASSERT_TRUE(peer.send(std::string_view(raw).substr(split)));
        ASSERT_TRUE(pumpFor([&] { return peer.received() == kOk; }, {&peer}));
        ASSERT_EQ(completeCalls(), 1u);
        const Call& whole = calls.back();
        EXPECT_EQ(whole.method, "NOTIFY");
        EXPECT_EQ(whole.target, "/gerbera/ConnectionManager");
        EXPECT_EQ(whole.body, raw.substr(headEnd));
        EXPECT_EQ(calls.size(), 2u);  // the head-only call, then the complete one
        EXPECT_FALSE(calls.front().complete);
        peer.close();
        // Waits for the slot to be released, so that finished connections do not pile up against
        // the connection limit over the many rounds.
        ASSERT_TRUE(pumpFor([&] { return http.connectionCount() == 0; }));
    }
}

// The handler can answer "Expect: 100-continue" from the head-only call, before the peer sends
// the body.
TEST_F(HttpServerTest, HeadOnlyCallComesBeforeTheBody)
{
    // Runs for both calls, so it checks complete to send the interim reply only once, ahead of the
    // body.
    onCall = [](HttpConnection& c, const HttpHead& head, bool complete) {
        if (!complete && head.header("Expect")) c.send("HTTP/1.1 100 Continue\r\n\r\n");
    };
    HttpServer& http = start();
    TestPeer peer(http.port());
    ASSERT_TRUE(peer.send("NOTIFY /e HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
    ASSERT_TRUE(pumpFor([&] { return peer.received() == "HTTP/1.1 100 Continue\r\n\r\n"; }, {&peer}));
    // Exactly one call at this point proves that the handler ran while the four body bytes were
    // still unsent.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_FALSE(calls[0].complete);
    EXPECT_EQ(calls[0].body, "");

    ASSERT_TRUE(peer.send("body"));
    ASSERT_TRUE(pumpFor([&] { return completeCalls() == 1; }, {&peer}));
    EXPECT_EQ(calls.back().body, "body");
    EXPECT_EQ(calls.size(), 2u);
}

TEST_F(HttpServerTest, KeepAliveCarriesFurtherRequests)
{
    HttpServer& http = start();
    TestPeer peer(http.port());
    ASSERT_TRUE(peer.send("NOTIFY /one HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\n\r\n1"));
    ASSERT_TRUE(pumpFor([&] { return peer.received() == kOk; }, {&peer}));
    // Two more in one segment: pipelined requests are handled in order.
    ASSERT_TRUE(peer.send(
        "NOTIFY /two HTTP/1.1\r\nHost: h\r\n\r\nNOTIFY /three HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
        "1\r\n3\r\n0\r\n\r\n"));
    ASSERT_TRUE(pumpFor([&] { return completeCalls() == 3; }, {&peer}));
    // Handled requests and delivered replies are awaited separately, because a reply may still be
    // on its way when its handler call has been recorded.
    ASSERT_TRUE(pumpFor([&] { return peer.received().size() == 3 * kOk.size(); }, {&peer}));
    std::vector<std::string> targets;
    for (const Call& c : calls) {
        // Head-only calls are skipped, as /one and /three have bodies and would otherwise be
        // listed twice. The chunked body must arrive decoded, as "3" without its size lines.
        if (c.complete) targets.push_back(c.target + "=" + c.body);
    }
    EXPECT_EQ(targets, (std::vector<std::string>{"/one=1", "/two=", "/three=3"}));
    EXPECT_EQ(http.connectionCount(), 1u);
    EXPECT_EQ(hooked, 1);
}

// close() inside a handler must let queued output drain first. The reply is too large to leave in
// one write, so closing at once would cut it short, and whatever is sent after close() must not
// appear.
TEST_F(HttpServerTest, HandlerCloseEndsTheConnectionAfterTheReply)
{
    const std::string big(4 * 1024 * 1024, 'r');  // more than a socket buffer holds
    answer = false;
    onCall = [&](HttpConnection& c, const HttpHead&, bool complete) {
        if (!complete) return;
        c.send(big);
        c.close();
        c.send("ignored after close");
    };
    HttpServer& http = start();
    TestPeer peer(http.port());
    ASSERT_TRUE(peer.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_TRUE(pumpFor([&] { return peer.closedByServer(); }, {&peer}));
    EXPECT_FALSE(peer.wasReset());
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of text.
    EXPECT_TRUE(peer.received() == big);
    peer.close();
    ASSERT_TRUE(pumpFor([&] { return http.connectionCount() == 0; }));
}

TEST_F(HttpServerTest, ConnectionLimitHoldsFurtherPeersUntilASlotFrees)
{
    HttpServer& http = start();  // 5 connections by default
    std::vector<std::unique_ptr<TestPeer>> peers;
    std::vector<TestPeer*> raw;
    for (int i = 0; i < 6; ++i) {
        peers.push_back(std::make_unique<TestPeer>(http.port()));
        raw.push_back(peers.back().get());
        ASSERT_TRUE(peers.back()->send("GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\n\r\n"));
    }
    ASSERT_TRUE(pumpFor([&] { return completeCalls() == 5; }, raw));
    // The sixth request has already been sent, so these turns give the server every chance to
    // accept it too early. The hook count staying at 5 shows that the connection was not even
    // offered to a handler.
    pumpTurns(loop, 50, [&] {
        for (TestPeer* p : raw) p->poll();
    });
    EXPECT_EQ(completeCalls(), 5u);
    EXPECT_EQ(hooked, 5);
    EXPECT_EQ(http.connectionCount(), 5u);
    // Looks the waiting peer up by its empty input instead of assuming that it was the last to
    // connect.
    const auto waiting = std::find_if(peers.begin(), peers.end(), [](const auto& p) { return p->received().empty(); });
    ASSERT_NE(waiting, peers.end());

    const auto served = std::find_if(peers.begin(), peers.end(), [](const auto& p) { return !p->received().empty(); });
    (*served)->close();
    ASSERT_TRUE(pumpFor([&] { return (*waiting)->received() == kOk; }, raw));
    EXPECT_EQ(hooked, 6);
    EXPECT_EQ(completeCalls(), 6u);
}

// Many peers arriving at once wait in the listen backlog for a slot, rather than being dropped
// or reset by the kernel: a burst of event notifications from many servers must all arrive.
TEST_F(HttpServerTest, ABurstOfPeersBeyondTheLimitIsServedInTurn)
{
    // Far more peers than slots, so most of them have to wait for others to finish.
    constexpr std::size_t kPeers = 64;
    HttpServer& http = start();  // 5 connections by default
    std::vector<std::unique_ptr<TestPeer>> peers;
    for (std::size_t i = 0; i < kPeers; ++i) {
        peers.push_back(std::make_unique<TestPeer>(http.port()));
        // The loop has not been pumped yet, so these connections are completed by the kernel and
        // queue in the listen backlog.
        ASSERT_TRUE(peers.back()->connected()) << "peer " << i;
        ASSERT_TRUE(peers.back()->send("GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\n\r\n"));
    }
    std::size_t served = 0;
    std::size_t reset = 0;
    // Counts each peer once: a peer is closed as soon as it is counted, and closed peers are
    // skipped on later passes.
    const auto step = [&] {
        for (auto& peer : peers) {
            if (!peer->connected()) continue;
            peer->poll();
            if (peer->received() == kOk) {
                ++served;
                peer->close();  // frees the slot for the next one
            } else if (peer->wasReset()) {
                ++reset;
                peer->close();
            }
        }
    };
    // Resets count towards the end condition too, so a dropped peer ends the wait and is reported
    // in the message instead of only running into the time limit.
    ASSERT_TRUE(pumpUntil(
        loop, [&] { return served + reset == kPeers; }, step))
        << served << " served, " << reset << " reset";
    EXPECT_EQ(served, kPeers);
    EXPECT_EQ(completeCalls(), kPeers);
}

// A peer that sends half a request is closed at the idle timeout and frees its slot.
TEST_F(HttpServerTest, IdleTimeoutClosesAStalledConnection)
{
    // Both connections begin at time 0 and the idle limit is 10,000. The stalled peer is still
    // open at 5,000 + 4,999 = 9,999 and closes at 10,000. The other peer's request at 5,000 moves
    // its own deadline to 15,000.
    HttpServer& http = start();
    TestPeer stalled(http.port());
    ASSERT_TRUE(stalled.send("NOTIFY /e HTTP/1.1\r\nHost: h\r\nContent-Le"));
    TestPeer kept(http.port());
    ASSERT_TRUE(pumpFor([&] { return http.connectionCount() == 2; }));

    clock.advance(Duration{5'000});
    loop.wake();
    ASSERT_TRUE(kept.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));  // restarts kept's timer
    ASSERT_TRUE(pumpFor([&] { return kept.received() == kOk; }, {&kept}));

    clock.advance(Duration{4'999});
    loop.wake();
    pumpTurns(loop, 20, [&] { stalled.poll(); });
    EXPECT_FALSE(stalled.closedByServer());

    clock.advance(Duration{1});
    loop.wake();
    ASSERT_TRUE(pumpFor([&] { return stalled.closedByServer(); }, {&stalled}));
    // The stalled peer gets no error reply, only the end of the connection.
    EXPECT_EQ(stalled.received(), "");
    stalled.close();
    EXPECT_EQ(completeCalls(), 1u);
    pumpTurns(loop, 5, [&] { kept.poll(); });
    EXPECT_FALSE(kept.closedByServer());
    EXPECT_EQ(http.connectionCount(), 1u);

    // Brings the clock to 15,000, where the second connection has also been idle for the full
    // limit. A completed request does not exempt a kept-alive connection from the timeout.
    clock.advance(Duration{5'000});
    loop.wake();
    ASSERT_TRUE(pumpFor([&] { return kept.closedByServer(); }, {&kept}));
    ASSERT_TRUE(pumpFor([&] { return http.connectionCount() == 0; }));
}

// Only 3 of the 10 promised bytes arrive, so the head-only call is the only one. Leaving the inner
// block destroys the peer, and that disconnect must free the slot without reporting a shortened
// body as complete.
TEST_F(HttpServerTest, PeerClosingMidRequestCallsNothingMore)
{
    HttpServer& http = start();
    {
        TestPeer peer(http.port());
        ASSERT_TRUE(peer.send("NOTIFY /e HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc"));
        ASSERT_TRUE(pumpFor([&] { return calls.size() == 1; }));
    }
    ASSERT_TRUE(pumpFor([&] { return http.connectionCount() == 0; }));
    EXPECT_EQ(completeCalls(), 0u);
}

// A hook that returns an empty handler turns the connection away. The peer sees it close, and it
// does not stay in the connection count.
TEST_F(HttpServerTest, EmptyHandlerRefusesTheConnection)
{
    server =
        std::make_unique<HttpServer>(loop, HttpServerOptions{}, [](HttpConnection&) { return HttpServer::Handler(); });
    ASSERT_TRUE(server->ok());
    TestPeer peer(server->port());
    ASSERT_TRUE(pumpFor([&] { return peer.closedByServer(); }, {&peer}));
    EXPECT_EQ(server->connectionCount(), 0u);
}

// With no port set in the options the system picks a free one, and port() reports it. A second
// server on that same port must report failure through ok() and leave port() at 0.
TEST_F(HttpServerTest, PortIsChosenBySystemAndABusyPortFails)
{
    HttpServer& http = start();
    EXPECT_NE(http.port(), 0);
    HttpServerOptions busy;
    busy.bindAddress = loopbackAddress();
    busy.port = http.port();
    HttpServer second(loop, busy, [](HttpConnection&) { return HttpServer::Handler(); });
    EXPECT_FALSE(second.ok());
    EXPECT_EQ(second.port(), 0);
}

// Destroying the server in the middle of a request closes the socket without a last handler call.
TEST_F(HttpServerTest, DestructionClosesEverythingSilently)
{
    HttpServer& http = start();
    TestPeer peer(http.port());
    ASSERT_TRUE(peer.send("NOTIFY /e HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc"));
    ASSERT_TRUE(pumpFor([&] { return calls.size() == 1; }));
    server.reset();
    // These 7 bytes would complete the 10-byte body, so a connection that had outlived the server
    // would show up as a second call.
    ASSERT_TRUE(peer.send("defghij"));
    pumpTurns(loop, 10, [&] { peer.poll(); });
    EXPECT_TRUE(peer.closedByServer());
    EXPECT_EQ(calls.size(), 1u);
}

}  // namespace
}  // namespace kvx::platform
