// A server that grants the first SUBSCRIBE and then answers every later one with a fault of the
// table: the failed renewal is followed by a fresh SUBSCRIBE 5 s later, and when that fails as
// well, by the next one 10 s after that, with nothing held meanwhile but the retry's timer and
// reference (no request, no descriptor); once the server answers properly its grant is taken.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "controlpoint/discovery.h"
#include "controlpoint/subscription.h"
#include "fault/support/control_point_fixture.h"
#include "fault/support/misbehaving_server.h"
#include "fault/support/open_fds.h"
#include "platform/http_client.h"

namespace kvx::test {
namespace {

using namespace std::chrono_literals;

const std::string kUdn = "0a1b2c3d-0000-4000-8000-0000000000e5";
constexpr char kSid[] = "uuid:fault-subscription";
// Granted 10 s: the renewal is due after 5 s.
constexpr auto kRenewalDelay = 5000ms;
constexpr auto kPastRequestBound = platform::HttpClientOptions{}.requestTimeout + 1000ms;
// Far beyond any time the test moves the clock: the device never expires on its own.
constexpr int32_t kServerMaxAge = 100'000'000;
// gerbera answers some GENA requests with a small HTML body; the faults cut and stretch it.
constexpr char kGrantBody[] = "<html><body><h1>200 OK</h1></body></html>";

class SubscriptionFaults : public ControlPointFixture, public ::testing::WithParamInterface<Fault> {
protected:
    bool useRuntimeSinks() const override { return true; }

    // Enters a described server whose ContentDirectory events are at `server` and makes it
    // ready: the runtime's sink subscribes to it.
    cp::CPMSService* announceServer(const MisbehavingServer& server)
    {
        auto root = std::make_shared<cp::CPMSDevice>();
        root->DeviceType = "urn:schemas-upnp-org:device:MediaServer:1";
        root->UDN = kUdn;
        root->LocationURL = server.url("/desc.xml");
        root->LocalAddress = "127.0.0.1";
        root->MaxAge = kServerMaxAge;
        auto service = std::make_unique<cp::CPMSService>();
        service->ServiceType = cp::kContentDirectory1;
        service->EventSubURL = server.url("/evt/cds");
        service->ControlURL = "http://127.0.0.1:9/ctl";  // elsewhere: a removal leaves event requests alone
        service->Parent = root.get();
        cp::CPMSService* raw = service.get();
        root->Services.push_back(std::move(service));
        cp::CPMSDevice* device = root.get();
        cp::CPMSEnterTree(cp_, std::move(root));
        cp::CPMSDeviceReady(device);
        return raw;
    }

    int references(cp::CPMSDevice* root)
    {
        std::lock_guard lock(cp_->DeviceLock);
        return root->ReferenceCount;
    }
    int pendingRenewals(cp::CPMSDevice* root)
    {
        std::lock_guard lock(cp_->DeviceLock);
        return root->PendingRenewals;
    }
    bool subscribed(cp::CPMSService* service) { return service->SubscriptionID == kSid; }

    // Lets the request in flight to `server` (its `count`th connection) fail: at once for the
    // faults that end by themselves, after the request bound for those that stall.
    void failRequest(const MisbehavingServer& server, std::size_t count, Fault fault)
    {
        ASSERT_TRUE(pumpUntil([&] { return server.accepted() >= count; })) << count;
        if (!EndsByItself(fault)) {
            settle(50ms);
            advance(kPastRequestBound);
        }
    }
};

TEST_P(SubscriptionFaults, AFailedRenewalIsRetriedWithABackoffUntilGranted)
{
    const Fault fault = GetParam();
    MisbehavingServer server(kGrantBody, std::string("SID: ") + kSid + "\r\nTIMEOUT: Second-10\r\n");
    ASSERT_TRUE(server.ok());
    server.queue({Fault::Good});
    server.setFault(fault);  // every request after the first
    const std::size_t fdsBefore = OpenFdCount();

    cp::CPMSService* service = announceServer(server);
    cp::CPMSDevice* root = service->Parent;
    ASSERT_TRUE(pumpUntil([&] { return subscribed(service) && pendingRenewals(root) == 1; }));

    advance(kRenewalDelay);  // the renewal meets the fault
    failRequest(server, 2, fault);
    if (fault == Fault::LongerBody) {
        // A whole reply at its Content-Length is a grant: renewed, nothing refused.
        ASSERT_TRUE(pumpUntil([&] { return pendingRenewals(root) == 1 && references(root) == 3; }));
        EXPECT_TRUE(subscribed(service));
        EXPECT_NE(server.requests().at(1).find(std::string("SID: ") + kSid), std::string::npos);
        return;
    }
    ASSERT_TRUE(pumpUntil([&] { return pendingRenewals(root) == 1 && references(root) == 3; }))
        << "the fresh SUBSCRIBE is scheduled";
    advance(cp::kResubscribeDelay - 100ms);
    settle();
    EXPECT_EQ(server.accepted(), 2u) << "not before 5 s";
    advance(100ms);
    failRequest(server, 3, fault);
    ASSERT_TRUE(pumpUntil([&] { return pendingRenewals(root) == 1 && references(root) == 3; }))
        << "the next attempt is scheduled, holding the only reference beside the tables' and the announcement's";
    EXPECT_FALSE(service->SubscriptionID);
    EXPECT_TRUE(cp_->ServiceBySID.empty());
    EXPECT_EQ(pendingRequests(), 0u);
    if (fault != Fault::Silent) {
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 3u);
        EXPECT_NE(requests[1].find(std::string("SID: ") + kSid), std::string::npos) << "a renewal";
        EXPECT_NE(requests[2].find("NT: upnp:event"), std::string::npos) << "a fresh SUBSCRIBE";
        EXPECT_NE(requests[2].find("CALLBACK: <http://127.0.0.1:"), std::string::npos);
        EXPECT_EQ(requests[2].find("SID:"), std::string::npos);
    }
    ASSERT_TRUE(server.waitIdle(10s));
    EXPECT_EQ(OpenFdCount(), fdsBefore) << "no descriptor left open\n" << DescribeOpenFds();
    if (fault == Fault::Huge) {
        EXPECT_LT(server.hugeBytesSent(), kHugeBodyBytes) << "read no further than its limit";
    }

    // Answering properly again: the next attempt, twice the first delay later, is granted.
    server.setFault(Fault::Good);
    advance(cp::RetryDelay(2) - 100ms);
    settle();
    EXPECT_EQ(server.accepted(), 3u) << "not before 10 s";
    advance(100ms);
    EXPECT_TRUE(pumpUntil([&] { return subscribed(service) && pendingRenewals(root) == 1; }));
}

INSTANTIATE_TEST_SUITE_P(Table, SubscriptionFaults, ::testing::ValuesIn(AllFaults()),
                         [](const auto& info) { return std::string(FaultId(info.param)); });

}  // namespace
}  // namespace kvx::test
