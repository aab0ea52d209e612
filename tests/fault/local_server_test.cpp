// The local server's methods (IKVXCPSLocal) against the faults that end by themselves: the
// description read of RegisterLocalServer (the transfer client, whose wait bound of two minutes
// rules out the stalls here) and the local Browse (the POST client). Each fails with E_FAIL
// and writes no output, leaves no descriptor open, stops reading a huge reply at its size limit,
// and the next call to the same server, now good, works.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "fault/support/actions.h"
#include "fault/support/misbehaving_server.h"
#include "fault/support/open_fds.h"
#include "fault/support/replies.h"

namespace kvx::test {
namespace {

using namespace std::chrono_literals;

constexpr int kBrowseItems = 25;
constexpr auto kCallLimit = 30s;

class LocalServerFaults : public ::testing::TestWithParam<Fault> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server_.ok());
        server_.setBody("/", Description("0a1b2c3d-0000-4000-8000-00000000010c"));
        component_ = MakeComponent();
        ASSERT_TRUE(component_);
        ASSERT_EQ(component_->QueryInterface(IID_IKVXCPSLocal, local_.out()), S_OK);
    }

    void expectGoodBrowse(const char* what)
    {
        const ActionOutcome out = CallLocalBrowse(*local_);
        ASSERT_EQ(out.hr, S_OK) << what;
        EXPECT_EQ(out.number, static_cast<ULONG>(kBrowseItems)) << what;
        EXPECT_EQ(out.result, BrowseResult(kBrowseItems)) << what;
    }

    MisbehavingServer server_{BrowseResponse(kBrowseItems)};
    com::ComPtr<IKVXCPS> component_;
    com::ComPtr<IKVXCPSLocal> local_;
};

TEST_P(LocalServerFaults, RegisterLocalServerFailsAndTheNextOneWorks)
{
    const Fault fault = GetParam();
    server_.queue({fault});
    const std::size_t fdsBefore = OpenFdCount();

    const auto start = std::chrono::steady_clock::now();
    const HRESULT hr = local_->RegisterLocalServer(server_.port(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kCallLimit);
    EXPECT_EQ(hr, fault == Fault::LongerBody ? S_OK : E_FAIL) << "only a whole description is handed on";
    ASSERT_TRUE(server_.waitIdle(10s));
    EXPECT_EQ(OpenFdCount(), fdsBefore) << "no descriptor left open\n" << DescribeOpenFds();
    if (fault == Fault::Huge) {
        EXPECT_LT(server_.hugeBytesSent(), kHugeBodyBytes) << "read no further than its limit";
    }

    EXPECT_EQ(local_->RegisterLocalServer(server_.port(), 0), S_OK) << "the next one, to the now good server";
    expectGoodBrowse("the port was kept");
}

TEST_P(LocalServerFaults, LocalBrowseFailsWithoutOutputsAndTheNextOneWorks)
{
    const Fault fault = GetParam();
    ASSERT_EQ(local_->RegisterLocalServer(server_.port(), 0), S_OK);
    ASSERT_TRUE(server_.waitIdle(10s));
    server_.queue({fault});
    const std::size_t fdsBefore = OpenFdCount();

    const ActionOutcome out = CallLocalBrowse(*local_);
    EXPECT_LT(out.elapsed, kCallLimit);
    if (fault == Fault::LongerBody) {
        EXPECT_EQ(out.hr, S_OK) << "the reply is its Content-Length; what follows is not waited for";
        EXPECT_EQ(out.result, BrowseResult(kBrowseItems));
    } else {
        EXPECT_EQ(out.hr, E_FAIL);
        EXPECT_EQ(out.number, kUntouched) << "nothing of a partial reply is returned";
        EXPECT_EQ(out.result, "(null)");
    }
    ASSERT_TRUE(server_.waitIdle(10s));
    EXPECT_EQ(OpenFdCount(), fdsBefore) << "no descriptor left open\n" << DescribeOpenFds();
    if (fault == Fault::Huge) {
        EXPECT_LT(server_.hugeBytesSent(), kHugeBodyBytes) << "read no further than its limit";
    }

    expectGoodBrowse("the next call, to the now good server");
}

INSTANTIATE_TEST_SUITE_P(Table, LocalServerFaults, ::testing::ValuesIn(SelfEndingFaults()),
                         [](const auto& info) { return std::string(FaultId(info.param)); });

}  // namespace
}  // namespace kvx::test
