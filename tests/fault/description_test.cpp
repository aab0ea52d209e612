// The description fetch of an announced server against every fault of the table, in the reply
// to the device description and in the reply to its service description, and against a
// LOCATION that never answers a connection at all: the server is not reported, nothing of it
// stays in the device tables, the trees or the HTTP client, no descriptor stays open, and a
// good server announced after it is reported, as is the same server once it answers properly.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <tuple>

#include "common/fake_http_server.h"
#include "controlpoint/discovery.h"
#include "controlpoint/tracking_limits.h"
#include "fault/support/control_point_fixture.h"
#include "fault/support/deaf_listener.h"
#include "fault/support/misbehaving_server.h"
#include "fault/support/open_fds.h"
#include "fault/support/replies.h"
#include "platform/http_client.h"

namespace kvx::test {
namespace {

using namespace std::chrono_literals;

const std::string kBadUdn = "0a1b2c3d-0000-4000-8000-0000000000bd";
const std::string kGoodUdn = "0a1b2c3d-0000-4000-8000-0000000000a0";
// Past the control point's bounds for a description request: connected within 5 s, the whole
// reply within 30 s (on the loop's clock, which the test moves).
constexpr auto kPastRequestBound = platform::HttpClientOptions{}.requestTimeout + 1000ms;
constexpr auto kPastConnectBound = platform::HttpClientOptions{}.connectTimeout + 1000ms;

bool reported(const std::string& line)
{
    const auto lines = DeviceReports();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Which reply misbehaves: the device description's, or (after a good one) the service
// description's.
enum class Step { Device, Service };

class DescriptionFixture : public ControlPointFixture {
protected:
    void announce(const std::string& udn, const std::string& location)
    {
        cp::CPMSOnSSDP(cp_, udn, true, location, 1800, cp::AnnouncementKind::Notify);
    }

    // A good server announced now is found, described and reported.
    void expectAGoodServerIsReported()
    {
        FakeHttpServer good;
        good.serve("/desc.xml", Description(kGoodUdn));
        good.serve("/cds.xml", Scpd());
        announce(kGoodUdn, good.url("/desc.xml"));
        EXPECT_TRUE(pumpUntil([] { return reported("added " + kGoodUdn); }))
            << ::testing::PrintToString(DeviceReports());
    }
};

class DescriptionFaults : public DescriptionFixture, public ::testing::WithParamInterface<std::tuple<Step, Fault>> {};

TEST_P(DescriptionFaults, TheServerIsNotReportedAndLeavesNothingBehind)
{
    const auto [step, fault] = GetParam();
    MisbehavingServer bad(Description(kBadUdn));
    ASSERT_TRUE(bad.ok());
    bad.setBody("/cds.xml", Scpd());
    if (step == Step::Service) bad.queue({Fault::Good});  // the device description
    bad.setFault(fault);                                  // every request after that
    const std::string location = bad.url("/desc.xml");
    const std::size_t fdsBefore = OpenFdCount();

    announce(kBadUdn, location);
    if (!EndsByItself(fault)) {
        const std::size_t stalled = step == Step::Service ? 2 : 1;
        ASSERT_TRUE(pumpUntil([&] { return bad.accepted() >= stalled; }));
        settle(50ms);
        EXPECT_TRUE(inTables(kBadUdn, location)) << "still waiting within the bound";
        advance(kPastRequestBound);
    }
    if (fault == Fault::LongerBody) {
        // The description is whole at its Content-Length; what follows is not waited for.
        ASSERT_TRUE(pumpUntil([] { return reported("added " + kBadUdn); }));
        cp::CPMSOnSSDP(cp_, kBadUdn, false, "", 0, cp::AnnouncementKind::Notify);
        ASSERT_TRUE(pumpUntil([] { return reported("removed " + kBadUdn); }));
    } else {
        ASSERT_TRUE(pumpUntil([&] { return !inTables(kBadUdn, location); })) << FaultName(fault);
        settle();
        EXPECT_TRUE(DeviceReports().empty()) << ::testing::PrintToString(DeviceReports());
    }
    EXPECT_FALSE(inTables(kBadUdn, location));
    EXPECT_TRUE(pumpUntil([&] { return trees() == 0; })) << "no tree is kept";
    EXPECT_EQ(pendingRequests(), 0u);
    ASSERT_TRUE(bad.waitIdle(10s)) << "the control point closed its connections";
    if (fault == Fault::Huge) {
        EXPECT_LT(bad.hugeBytesSent(), kHugeBodyBytes) << "read no further than its limit";
    }
    EXPECT_EQ(OpenFdCount(), fdsBefore) << "no descriptor left open\n" << DescribeOpenFds();

    expectAGoodServerIsReported();
    // Nothing of the failed fetch blocks the next announcement of the same server.
    bad.setFault(Fault::Good);
    const std::size_t before = DeviceReports().size();
    announce(kBadUdn, location);
    EXPECT_TRUE(pumpUntil([&] { return DeviceReports().size() > before && reported("added " + kBadUdn); }))
        << ::testing::PrintToString(DeviceReports());
}

INSTANTIATE_TEST_SUITE_P(Table, DescriptionFaults,
                         ::testing::Combine(::testing::Values(Step::Device, Step::Service),
                                            ::testing::ValuesIn(AllFaults())),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param) == Step::Device ? "Device" : "Service") +
                                    FaultId(std::get<1>(info.param));
                         });

using DescriptionLocation = DescriptionFixture;

TEST_F(DescriptionLocation, ALocationThatNeverAnswersIsGivenUpAtTheConnectBound)
{
    DeafListener deaf;
    ASSERT_TRUE(deaf.ok());
    const std::string location = deaf.url("/desc.xml");
    const std::size_t fdsBefore = OpenFdCount();

    announce(kBadUdn, location);
    settle();
    EXPECT_TRUE(inTables(kBadUdn, location)) << "still connecting within the bound";
    advance(kPastConnectBound);
    ASSERT_TRUE(pumpUntil([&] { return !inTables(kBadUdn, location); }));
    settle();
    EXPECT_TRUE(DeviceReports().empty());
    EXPECT_EQ(pendingRequests(), 0u);
    EXPECT_EQ(OpenFdCount(), fdsBefore) << "no descriptor left open\n" << DescribeOpenFds();

    expectAGoodServerIsReported();
}

// A description of `services` services whose service descriptions are at `scpdBase` (an
// address that never answers a connection, in the tests).
std::string DescriptionWithServices(const std::string& udn, int services, const std::string& scpdBase)
{
    std::string list;
    for (int i = 0; i < services; ++i) {
        const std::string n = std::to_string(i);
        list += "<service><serviceType>urn:x:service:S" + n + ":1</serviceType><serviceId>urn:x:serviceId:S" + n +
                "</serviceId><SCPDURL>" + scpdBase + "/s" + n + ".xml</SCPDURL><controlURL>/c" + n +
                "</controlURL><eventSubURL>/e" + n + "</eventSubURL></service>";
    }
    return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><specVersion><major>1</major>"
           "<minor>0</minor></specVersion><device><deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType>"
           "<friendlyName>Many</friendlyName><UDN>uuid:" +
           udn + "</UDN><serviceList>" + list + "</serviceList></device></root>";
}

// Turns the loop for `time` and gives the most descriptors the process held between turns.
template <class Fixture>
std::size_t peakFdsWhilePumping(Fixture& fixture, std::chrono::milliseconds time)
{
    std::size_t peak = OpenFdCount();
    const auto end = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < end) {
        fixture.turn();
        peak = std::max(peak, OpenFdCount());
    }
    return peak;
}

class DescriptionConnections : public DescriptionFixture {
public:
    void turn() { loop_.runOnce(std::chrono::milliseconds(1)); }
};

// One description can list hundreds of services: their service descriptions are fetched
// within the client's bound per address, never a descriptor each at once.
TEST_F(DescriptionConnections, HundredsOfServicesStayWithinTheBoundPerAddress)
{
    DeafListener deaf;
    ASSERT_TRUE(deaf.ok());
    FakeHttpServer server;
    const std::string scpdBase = "http://127.0.0.1:" + std::to_string(deaf.port());
    // As many services as a description may have: each is a service description to fetch.
    server.serve("/desc.xml",
                 DescriptionWithServices(kBadUdn, static_cast<int>(cp::kMaxServicesPerDescription), scpdBase));
    const std::size_t fdsBefore = OpenFdCount();

    announce(kBadUdn, server.url("/desc.xml"));
    ASSERT_TRUE(pumpUntil([&] { return server.requestCount("/desc.xml") == 1; }));
    // The description connection may still be closing on the server's side.
    EXPECT_LE(peakFdsWhilePumping(*this, 500ms), fdsBefore + cp::kMaxHttpConnectionsPerAddress + 1)
        << DescribeOpenFds();
    EXPECT_TRUE(DeviceReports().empty());
}

// Thousands of devices announced at one address, and hundreds at as many addresses: their
// descriptions are fetched within the bounds, per address and in all.
TEST_F(DescriptionConnections, ThousandsOfAnnouncedDevicesStayWithinTheBounds)
{
    DeafListener deaf;
    ASSERT_TRUE(deaf.ok());
    const std::size_t fdsBefore = OpenFdCount();
    for (int i = 0; i < 2000; ++i)
        announce("0a1b2c3d-0000-4000-8000-1" + std::to_string(100000000000 + i), deaf.url("/d" + std::to_string(i)));
    EXPECT_LE(peakFdsWhilePumping(*this, 300ms), fdsBefore + cp::kMaxHttpConnectionsPerAddress) << DescribeOpenFds();

    // 127.0.0.2 and on: nothing listens there, so each connection is refused at once.
    for (int i = 0; i < 500; ++i) {
        const std::string location = "http://127.0.0." + std::to_string(2 + i % 250) + ":" +
                                     std::to_string(deaf.port() + 1 + i / 250) + "/desc.xml";
        announce("0a1b2c3d-0000-4000-8000-2" + std::to_string(100000000000 + i), location);
    }
    EXPECT_LE(peakFdsWhilePumping(*this, 500ms), fdsBefore + cp::kMaxHttpConnections) << DescribeOpenFds();
}

}  // namespace
}  // namespace kvx::test
