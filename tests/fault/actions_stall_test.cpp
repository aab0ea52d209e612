// The faults that only a time bound ends, through the component: a server that accepts and
// never answers, or answers half a head and stalls (the 60 s idle bound), and a control URL
// whose port never answers a connection attempt (the 10 s connect bound). Both transports, all
// three, at once on six components (each has its own action lock), so the bounds are waited
// for once. Each call fails with E_FAIL after its bound and not much later; meanwhile a second
// action on one of the components waits for its action lock, and once the stalled call lets
// it go, that action reaches a good server and succeeds.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "fault/support/actions.h"
#include "fault/support/deaf_listener.h"
#include "fault/support/misbehaving_server.h"
#include "fault/support/open_fds.h"
#include "fault/support/replies.h"
#include "platform/http_exchange.h"

namespace kvx::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The documented bound for a silent server in an action, and a generous margin above it.
constexpr auto kIdleBound = platform::kExchangeIdleTimeout;
constexpr auto kConnectBound = platform::kExchangeConnectTimeout;
constexpr auto kMargin = 8s;
constexpr auto kAcceptWait = 10s;

struct StalledCall {
    Transport transport;
    Fault fault;
    std::unique_ptr<MisbehavingServer> server;  // null for the port that never answers
    std::unique_ptr<DeafListener> deaf;
    ActionTarget target;
    com::ComPtr<IKVXCPS> component;
    std::future<ActionOutcome> outcome;
};

bool waitAccepted(const MisbehavingServer& server, std::chrono::milliseconds limit)
{
    const auto end = Clock::now() + limit;
    while (server.accepted() == 0) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST(ActionStalls, EndAfterTheirBoundAndFreeTheActionLock)
{
    MisbehavingServer good(SystemUpdateIdResponse(9));
    ASSERT_TRUE(good.ok());
    ActionTarget goodTarget = MakeActionTarget(good.url("/ctl/cds"));
    ASSERT_TRUE(goodTarget.device);

    std::vector<StalledCall> calls;
    for (Transport transport : {Transport::Exchange, Transport::Socket}) {
        for (Fault fault : {Fault::Silent, Fault::HalfHead}) {
            StalledCall call{transport, fault, nullptr, nullptr, {}, {}, {}};
            call.server = std::make_unique<MisbehavingServer>(
                transport == Transport::Exchange ? SystemUpdateIdResponse(1) : BrowseResponse(3));
            ASSERT_TRUE(call.server->ok());
            call.server->setFault(fault);
            call.target = MakeActionTarget(call.server->url("/ctl/cds"));
            ASSERT_TRUE(call.target.device);
            call.component = MakeComponent();
            ASSERT_TRUE(call.component);
            calls.push_back(std::move(call));
        }
        StalledCall deaf{transport, Fault::Silent, nullptr, std::make_unique<DeafListener>(), {}, {}, {}};
        ASSERT_TRUE(deaf.deaf->ok());
        deaf.target = MakeActionTarget(deaf.deaf->url("/ctl/cds"));
        ASSERT_TRUE(deaf.target.device);
        deaf.component = MakeComponent();
        ASSERT_TRUE(deaf.component);
        calls.push_back(std::move(deaf));
    }
    const std::size_t fdsBefore = OpenFdCount();
    const auto start = Clock::now();
    for (StalledCall& call : calls) {
        call.outcome = std::async(std::launch::async, [&call] {
            return CallAction(*call.component, call.target.device.get(), call.transport);
        });
    }
    for (StalledCall& call : calls)
        if (call.server) {
            ASSERT_TRUE(waitAccepted(*call.server, kAcceptWait));
        }

    // The first component's lock is held by its stalled call: this one waits for it.
    IKVXCPS& blocked = *calls.front().component;
    auto queued = std::async(std::launch::async, [&] {
        ActionOutcome out = CallAction(blocked, goodTarget.device.get(), Transport::Exchange);
        return std::make_pair(out, Clock::now() - start);
    });

    for (StalledCall& call : calls) {
        const std::string what = std::string(TransportId(call.transport)) + " " +
                                 (call.server ? FaultName(call.fault) : "a port that never answers");
        const auto bound = call.server ? kIdleBound : kConnectBound;
        ASSERT_EQ(call.outcome.wait_for(kIdleBound + kMargin + 5s), std::future_status::ready) << what;
        const ActionOutcome out = call.outcome.get();
        EXPECT_EQ(out.hr, E_FAIL) << what;
        EXPECT_EQ(out.number, kUntouched) << what;
        EXPECT_EQ(out.result, "(null)") << what;
        EXPECT_GE(out.elapsed, bound - 1s) << what << ": waited for the documented bound";
        EXPECT_LT(out.elapsed, bound + kMargin) << what << ": and not much longer";
        if (call.server) {
            EXPECT_TRUE(call.server->waitIdle(10s)) << what << ": the component closed the connection";
        }
    }
    ASSERT_EQ(queued.wait_for(kMargin), std::future_status::ready);
    const auto [next, finishedAt] = queued.get();
    EXPECT_EQ(next.hr, S_OK) << "the waiting action ran once the lock was free";
    EXPECT_EQ(next.number, 9u);
    EXPECT_GE(finishedAt, kIdleBound - 1s) << "it did wait for the stalled call";
    EXPECT_TRUE(good.waitIdle(10s));
    EXPECT_EQ(OpenFdCount(), fdsBefore) << "no descriptor left open\n" << DescribeOpenFds();

    for (StalledCall& call : calls) {
        if (!call.server) continue;
        call.server->setFault(Fault::Good);
        const ActionOutcome again = CallAction(*call.component, call.target.device.get(), call.transport);
        EXPECT_EQ(again.hr, S_OK) << TransportId(call.transport) << " " << FaultName(call.fault)
                                  << ": the next call to the same server, now good";
    }
}

}  // namespace
}  // namespace kvx::test
