// The actions through the component, on both transports, against the faults that end by
// themselves: each call fails with E_FAIL and writes no output (a server whose body runs past
// its Content-Length is answered from the body alone), returns well within its bounds, leaves
// no descriptor open, and the next call to the same server, now good, works.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <tuple>

#include "fault/support/actions.h"
#include "fault/support/misbehaving_server.h"
#include "fault/support/open_fds.h"
#include "fault/support/replies.h"

namespace kvx::test {
namespace {

using namespace std::chrono_literals;

constexpr unsigned kSystemUpdateId = 42;
constexpr int kBrowseItems = 30;
// Each of these faults ends the exchange by itself (a close, a reset, a framing error, the
// body limit); the documented time bounds (60 s idle) must never be reached.
constexpr auto kCallLimit = 30s;

class ActionFaults : public ::testing::TestWithParam<std::tuple<Transport, Fault>> {};

std::string goodBody(Transport transport)
{
    return transport == Transport::Exchange ? SystemUpdateIdResponse(kSystemUpdateId) : BrowseResponse(kBrowseItems);
}

void expectGood(const ActionOutcome& out, Transport transport, const char* what)
{
    ASSERT_EQ(out.hr, S_OK) << what;
    if (transport == Transport::Exchange) {
        EXPECT_EQ(out.number, kSystemUpdateId) << what;
    } else {
        EXPECT_EQ(out.number, static_cast<ULONG>(kBrowseItems)) << what;
        EXPECT_EQ(out.updateId, 7u) << what;
        EXPECT_EQ(out.result, BrowseResult(kBrowseItems)) << what;
    }
}

TEST_P(ActionFaults, FailWithinBoundsWithoutOutputsAndTheNextCallWorks)
{
    const auto [transport, fault] = GetParam();
    MisbehavingServer server(goodBody(transport));
    ASSERT_TRUE(server.ok());
    server.queue({fault});
    ActionTarget target = MakeActionTarget(server.url("/ctl/cds"));
    ASSERT_TRUE(target.device);
    com::ComPtr<IKVXCPS> component = MakeComponent();
    ASSERT_TRUE(component);
    const std::size_t fdsBefore = OpenFdCount();

    const ActionOutcome out = CallAction(*component, target.device.get(), transport);
    EXPECT_LT(out.elapsed, kCallLimit);
    if (fault == Fault::LongerBody) {
        expectGood(out, transport, "the reply is its Content-Length; what follows is not waited for");
    } else {
        EXPECT_EQ(out.hr, E_FAIL);
        EXPECT_EQ(out.number, kUntouched) << "nothing of a partial reply is returned";
        EXPECT_EQ(out.updateId, kUntouched);
        EXPECT_EQ(out.result, "(null)");
    }
    ASSERT_TRUE(server.waitIdle(10s)) << "the component closed the connection";
    EXPECT_EQ(OpenFdCount(), fdsBefore) << "no descriptor left open\n" << DescribeOpenFds();
    if (fault == Fault::Huge) {
        EXPECT_LT(server.hugeBytesSent(), kHugeBodyBytes) << "read no further than its limit";
    }

    const ActionOutcome next = CallAction(*component, target.device.get(), transport);
    expectGood(next, transport, "the next call, to the now good server");
    EXPECT_EQ(server.accepted(), 2u);
    ASSERT_TRUE(server.waitIdle(10s));
    EXPECT_EQ(OpenFdCount(), fdsBefore) << DescribeOpenFds();
}

INSTANTIATE_TEST_SUITE_P(Table, ActionFaults,
                         ::testing::Combine(::testing::Values(Transport::Exchange, Transport::Socket),
                                            ::testing::ValuesIn(SelfEndingFaults())),
                         [](const auto& info) {
                             return std::string(TransportId(std::get<0>(info.param))) +
                                    FaultId(std::get<1>(info.param));
                         });

}  // namespace
}  // namespace kvx::test
