// The HTTP client's requests to hosts that URLs name: a dotted address goes without a lookup; a
// name is looked up off the loop, with a bounded wait, and the request then goes to the address
// found, within that address's connection bound; a request whose lookup still runs can be
// cancelled, dropped, or dropped with the client, and its late answer then changes nothing.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/http_client.h"
#include "platform/resolve.h"
#include "platform/support/http_fakes.h"

namespace kvx::platform {
namespace {

using namespace std::chrono_literals;
using fakes::FakeHttpServer;
using fakes::FakeScript;
using fakes::loopbackAddress;
using fakes::pumpTurns;
using fakes::pumpUntil;

constexpr char kGet[] = "GET /d.xml HTTP/1.1\r\nHost: media.lan:8200\r\n\r\n";
constexpr char kOk[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// A resolver the test answers: each lookup waits, on its own thread, until the test opens the
// gate, and then gives the answer the test set (a bounded wait, so no thread outlives a failed
// test by long).
class GatedResolver {
public:
    LookupFunction function()
    {
        return [this](const std::string& name) {
            std::unique_lock lock(mutex_);
            asked_.push_back(name);
            changed_.notify_all();
            changed_.wait_for(lock, 10s, [&] { return open_; });
            return answer_;
        };
    }
    void open(std::optional<uint32_t> answer)
    {
        const std::lock_guard lock(mutex_);
        answer_ = answer;
        open_ = true;
        changed_.notify_all();
    }
    std::vector<std::string> asked()
    {
        const std::lock_guard lock(mutex_);
        return asked_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> asked_;
    bool open_ = false;
    std::optional<uint32_t> answer_;
};

struct Seen {
    bool hasHead = false;
    std::string body;
    uint32_t peerAddress = 0;
    bool interrupted = false;
    HttpClientError error = HttpClientError::None;
};

// Waits (bounded) until every lookup thread has ended, so that none outlives the test's state.
bool lookupsEnded()
{
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (lookupsUnderWay() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    return lookupsUnderWay() == 0;
}

class HttpClientNames : public ::testing::Test {
protected:
    void TearDown() override
    {
        resolver.open(std::nullopt);  // lets a lookup a test left waiting end
        client.reset();
        EXPECT_TRUE(lookupsEnded());
        EXPECT_EQ(loop.watchedDescriptors(), 0u);
        EXPECT_EQ(loop.pendingTimers(), 0u);
    }

    HttpClient& make(HttpClientOptions options = {}, bool gated = true)
    {
        client = std::make_unique<HttpClient>(loop, options, gated ? resolver.function() : nullptr);
        return *client;
    }

    HttpClient::Callback record()
    {
        return [this](const HttpClientReply& reply) {
            calls.push_back(
                {reply.head != nullptr, std::string(reply.body), reply.peerAddress, reply.interrupted, reply.error});
        };
    }

    bool pumpUntilCalls(std::size_t count, FakeHttpServer* server = nullptr)
    {
        return pumpUntil(
            loop, [&] { return calls.size() >= count; },
            [server] {
                if (server) server->step();
            });
    }

    // Runs the loop until the resolver was asked `count` times.
    bool pumpUntilAsked(std::size_t count)
    {
        return pumpUntil(loop, [&] { return resolver.asked().size() >= count; });
    }

    ManualClock clock;
    EventLoop loop{&clock};
    GatedResolver resolver;
    std::unique_ptr<HttpClient> client;
    std::vector<Seen> calls;
};

TEST_F(HttpClientNames, ADottedAddressNeedsNoLookupAndANameGoesToTheAddressFound)
{
    FakeHttpServer server({FakeScript::Action::Reply, kOk});
    HttpClient& http = make();
    http.queue("127.0.0.1", server.port(), kGet, record());
    ASSERT_TRUE(pumpUntilCalls(1, &server));
    EXPECT_EQ(calls[0].body, "ok");
    EXPECT_EQ(calls[0].peerAddress, loopbackAddress());
    EXPECT_TRUE(resolver.asked().empty());
    EXPECT_EQ(lookupsUnderWay(), 0);

    http.queue("media.lan", server.port(), kGet, record());
    ASSERT_TRUE(pumpUntilAsked(1));
    pumpTurns(loop, 10, [&] { server.step(); });
    EXPECT_EQ(calls.size(), 1u);  // nothing is sent before the answer
    EXPECT_EQ(server.requests().size(), 1u);
    resolver.open(loopbackAddress());
    ASSERT_TRUE(pumpUntilCalls(2, &server));
    EXPECT_EQ(resolver.asked(), std::vector<std::string>{"media.lan"});
    EXPECT_EQ(calls[1].body, "ok");
    EXPECT_EQ(calls[1].peerAddress, loopbackAddress());
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(server.requests()[1], kGet);  // sent as given, its Host line naming the name
    EXPECT_EQ(http.pendingRequests(), 0u);
}

TEST_F(HttpClientNames, TheSystemResolverFindsLocalhost)
{
    FakeHttpServer server({FakeScript::Action::Reply, kOk});
    HttpClient& http = make({}, false);
    http.queue("localhost", server.port(), kGet, record());
    ASSERT_TRUE(pumpUntilCalls(1, &server));
    EXPECT_EQ(calls[0].body, "ok");
    EXPECT_EQ(calls[0].peerAddress, loopbackAddress());
}

// A name that is not found, one that may not be looked up at all, and one whose lookup does not
// answer within the bound (on the loop's clock) all fail the request, once, without a send.
TEST_F(HttpClientNames, ANameNotFoundInTimeFailsTheRequest)
{
    FakeHttpServer server({FakeScript::Action::Reply, kOk});
    HttpClient& http = make();

    http.queue("media_lan", server.port(), kGet, record());  // not a host name: no lookup
    ASSERT_TRUE(pumpUntilCalls(1));
    EXPECT_EQ(calls[0].error, HttpClientError::ResolveFailed);
    EXPECT_TRUE(resolver.asked().empty());

    http.queue("slow.lan", server.port(), kGet, record());
    ASSERT_TRUE(pumpUntilAsked(1));
    clock.advance(HttpClientOptions{}.resolveTimeout - 1ms);
    loop.wake();
    pumpTurns(loop, 10);
    EXPECT_EQ(calls.size(), 1u);
    clock.advance(1ms);
    loop.wake();
    ASSERT_TRUE(pumpUntilCalls(2));
    EXPECT_EQ(calls[1].error, HttpClientError::ResolveFailed);
    EXPECT_FALSE(calls[1].hasHead);
    EXPECT_EQ(calls[1].peerAddress, 0u);
    // The answer that comes after the bound finds nothing to do.
    resolver.open(loopbackAddress());
    ASSERT_TRUE(lookupsEnded());
    pumpTurns(loop, 10, [&] { server.step(); });
    EXPECT_EQ(calls.size(), 2u);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(http.pendingRequests(), 0u);
}

TEST_F(HttpClientNames, AnUnknownNameFailsAtTheAnswer)
{
    HttpClient& http = make();
    resolver.open(std::nullopt);
    http.queue("unknown.lan", 80, kGet, record());
    ASSERT_TRUE(pumpUntilCalls(1));
    EXPECT_EQ(calls[0].error, HttpClientError::ResolveFailed);
}

// Cancelled, or dropped by its host and port, while its lookup runs: interrupted (later, from
// the loop), and the answer that follows sends nothing.
TEST_F(HttpClientNames, ARequestWhoseLookupRunsCanBeCancelledOrDropped)
{
    FakeHttpServer server({FakeScript::Action::Reply, kOk});
    HttpClient& http = make();
    const HttpClient::Token cancelled = http.queue("media.lan", server.port(), kGet, record());
    http.queue("MEDIA.lan", server.port(), kGet, record());
    http.queue("media.lan", server.port() + 1, kGet, record());  // another port: kept
    ASSERT_TRUE(pumpUntilAsked(3));
    http.cancel(cancelled);
    http.dropAll("media.LAN", server.port());
    EXPECT_TRUE(calls.empty());  // never from inside cancel() or dropAll()
    ASSERT_TRUE(pumpUntilCalls(2));
    EXPECT_TRUE(calls[0].interrupted);
    EXPECT_TRUE(calls[1].interrupted);
    EXPECT_EQ(http.pendingRequests(), 1u);

    resolver.open(loopbackAddress());
    ASSERT_TRUE(pumpUntilCalls(3, &server));
    EXPECT_FALSE(calls[2].interrupted);  // the one kept went on (to a port where nothing listens)
    pumpTurns(loop, 10, [&] { server.step(); });
    EXPECT_EQ(calls.size(), 3u);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(http.pendingRequests(), 0u);
}

// The client goes while lookups run: no callback ever, and the lookup threads end on their own.
TEST_F(HttpClientNames, TheClientMayGoWhileLookupsRun)
{
    FakeHttpServer server({FakeScript::Action::Reply, kOk});
    HttpClient& http = make();
    http.queue("media.lan", server.port(), kGet, record());
    http.resolve("media.lan", server.port(), record());
    ASSERT_TRUE(pumpUntilAsked(2));
    client.reset();
    resolver.open(loopbackAddress());
    ASSERT_TRUE(lookupsEnded());
    pumpTurns(loop, 20, [&] { server.step(); });
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(server.requests().empty());
}

// The per-address bound holds for the address a name was found at, shared with requests queued
// by that address.
TEST_F(HttpClientNames, TheConnectionBoundCountsTheAddressFound)
{
    FakeHttpServer server({FakeScript::Action::Stall, ""});
    HttpClientOptions options;
    options.maxConnectionsPerPeer = 2;
    HttpClient& http = make(options);
    resolver.open(loopbackAddress());
    for (int i = 0; i < 2; ++i) http.queue("media.lan", server.port(), kGet, record());
    http.queue(loopbackAddress(), server.port(), kGet, record());
    // Both lookups must have answered: a request whose lookup runs has no address yet, so
    // dropAll() by the address would leave it, and the first two requests in may be the
    // address's and one by the name.
    ASSERT_TRUE(pumpUntil(
        loop, [&] { return server.requests().size() == 2 && lookupsUnderWay() == 0; }, [&] { server.step(); }));
    pumpTurns(loop, 10, [&] { server.step(); });  // takes in the last answer posted
    EXPECT_EQ(http.openConnections(loopbackAddress()), 2u);
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(http.pendingRequests(), 3u);
    http.dropAll(loopbackAddress(), server.port());  // those queued by the name too
    ASSERT_TRUE(pumpUntilCalls(3, &server));
    for (const Seen& seen : calls) EXPECT_TRUE(seen.interrupted);
}

// No more lookups than the process-wide bound run at once; one beyond it fails at once.
TEST_F(HttpClientNames, LookupsBeyondTheBoundFailAtOnce)
{
    HttpClient& http = make();
    for (int i = 0; i < kMaxPendingLookups; ++i) http.queue("held" + std::to_string(i) + ".lan", 80, kGet, record());
    ASSERT_TRUE(pumpUntilAsked(kMaxPendingLookups));
    http.queue("one-more.lan", 80, kGet, record());
    ASSERT_TRUE(pumpUntilCalls(1));
    EXPECT_EQ(calls[0].error, HttpClientError::ResolveFailed);
    EXPECT_EQ(resolver.asked().size(), static_cast<std::size_t>(kMaxPendingLookups));
    EXPECT_EQ(lookupsUnderWay(), kMaxPendingLookups);
}

TEST_F(HttpClientNames, ResolveAloneGivesTheAddress)
{
    HttpClient& http = make();
    http.resolve("10.1.2.3", 80, record());
    ASSERT_TRUE(pumpUntilCalls(1));
    EXPECT_EQ(calls[0].peerAddress, inet_addr("10.1.2.3"));
    EXPECT_EQ(calls[0].error, HttpClientError::None);
    EXPECT_TRUE(resolver.asked().empty());

    http.resolve("media.lan", 80, record());
    ASSERT_TRUE(pumpUntilAsked(1));
    resolver.open(inet_addr("10.1.2.4"));
    ASSERT_TRUE(pumpUntilCalls(2));
    EXPECT_EQ(calls[1].peerAddress, inet_addr("10.1.2.4"));
    EXPECT_FALSE(calls[1].hasHead);
    EXPECT_EQ(http.pendingRequests(), 0u);
}

}  // namespace
}  // namespace kvx::platform
