// The network changing under the component, against real media servers: minidlna, gerbera and
// rygel run in network namespaces of the suite's own (lan.sh), the component runs in the client
// namespace. The client's link goes down and comes back, its address's lifetimes are renewed as
// a DHCP client does, and rygel is stopped across the renewal of its subscription and started
// again at the same LOCATION while its announcements do not reach the client.
// Needs root and the server packages (scripts/install-interop-deps.sh); skips itself otherwise.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "component/kvxcps_object.h"
#include "interop/support/description.h"
#include "interop/support/device_log.h"
#include "interop/support/interop_lan.h"
#include "interop/support/process.h"
#include "interop/support/rygel_library.h"
#include "interop/support/service_log.h"
#include "interop/support/suite_fixture.h"
#include "platform/com/com_ptr.h"

namespace {

using namespace std::chrono_literals;
using kvx::interop::Clock;
using kvx::interop::DeviceEvent;
using kvx::interop::kServers;
using kvx::interop::NetworkEvent;
using kvx::interop::VariableEvent;

// The library searches every 15 s; rygel answers a search up to ~3 s late (MX 3), later on a
// busy machine.
constexpr auto kFoundLimit = 60s;
// A link going down is reported within a fraction of a second.
constexpr auto kLinkDownLimit = 5s;
// Well inside one search period: found again by the search sent when the link came back.
constexpr auto kFoundAgainLimit = 10s;
// A change that must not be reported would be within milliseconds.
constexpr auto kQuietWindow = 3s;
// rygel grants 300 s whatever is asked, so the component renews after 150 s.
constexpr auto kRygelRenewal = 150s;
// rygel is stopped this long before its renewal is due, and started again once the renewal
// and the fresh SUBSCRIBE 5 s after it have met a closed port.
constexpr auto kStopBeforeRenewal = 12s;
constexpr auto kStartAfterRenewal = 8s;
// rygel's start-up byebye and alive burst lasts about 2 s after it serves its description.
constexpr auto kStartupBurst = 4s;
// Retries come 5, 10, 20 s apart, and an answered search brings one forward.
constexpr auto kResubscribedLimit = 40s;
// rygel sends its change events about 6 s after a file appears (with a grace time of 1 s).
constexpr auto kChangeLimit = 30s;
constexpr auto kPollPause = 200ms;

constexpr const char* kFilterTable = "kvx_interop_netchange";
// lan.sh gives every host a route for multicast through its link; taking the link down drops
// it, and a host's network set-up puts it back when the link returns.
const std::vector<std::string> kMulticastRoute = {"route", "replace", "224.0.0.0/4", "dev", "eth0"};

class InteropNetworkChange : public kvx::interop::SuiteFixture {
protected:
    static void SetUpTestSuite()
    {
        if (!bringUpLan({"nft"})) return;
        rygelMedia_ = kvx::interop::WatchRygelLibrary(*lan_, failReason_);
        if (rygelMedia_.empty() || !enterClient()) return;
        devices_ = std::make_unique<kvx::interop::DeviceLog>();
        variables_ = std::make_unique<kvx::interop::ServiceLog>();
        failReason_ = openComponent({devices_.get(), variables_.get()});
        if (!failReason_.empty()) return;
        if (!waitAllAdded(openedAt_, kFoundLimit)) failReason_ = "not every server was found:\n" + devices_->describe();
    }

    static void TearDownTestSuite()
    {
        if (variables_) variables_->forgetDevices();
        takeDown();
        variables_.reset();
        devices_.reset();
    }

    void TearDown() override
    {
        if (linkTouched_) {
            lan_->clientIp({"link", "set", "eth0", "up"});
            lan_->clientIp(kMulticastRoute);
        }
        if (filterInstalled_) lan_->clientNft({"delete", "table", "ip", kFilterTable});
    }

    static bool waitAllAdded(Clock::time_point since, std::chrono::milliseconds limit)
    {
        return devices_->waitUntil(
            [&](const std::vector<DeviceEvent>& events) {
                for (const char* name : kServers) {
                    const bool added = std::any_of(events.begin(), events.end(), [&](const DeviceEvent& e) {
                        return e.udn == bareUdn(name) && e.id == UPnPEvent_DeviceAdded && e.at >= since;
                    });
                    if (!added) return false;
                }
                return true;
            },
            limit);
    }

    static std::vector<NetworkEvent> networkEventsSince(Clock::time_point since)
    {
        std::vector<NetworkEvent> found;
        for (const NetworkEvent& event : devices_->networkEvents())
            if (event.at >= since) found.push_back(event);
        return found;
    }

    // Waits (bounded) for a network event at or after `since` that does or does not list the
    // client's address, with 127.0.0.1 last.
    static bool waitForNetworkEvent(Clock::time_point since, bool listsClient, std::chrono::milliseconds limit)
    {
        for (const auto end = Clock::now() + limit;; std::this_thread::sleep_for(kPollPause)) {
            for (const NetworkEvent& event : networkEventsSince(since)) {
                const auto& list = event.addresses;
                const bool client = std::find(list.begin(), list.end(), lan_->clientAddress()) != list.end();
                if (!list.empty() && list.back() == "127.0.0.1" && client == listsClient) return true;
            }
            if (Clock::now() >= end) return false;
        }
    }

    static std::vector<DeviceEvent> eventsSince(LONG id, Clock::time_point since)
    {
        std::vector<DeviceEvent> found;
        for (const DeviceEvent& event : devices_->events())
            if (event.id == id && event.at >= since) found.push_back(event);
        return found;
    }

    // The events of rygel among `events` at or after `since`, of one kind or (id 0) of all.
    static std::vector<VariableEvent> rygelVariablesSince(const std::vector<VariableEvent>& events,
                                                          Clock::time_point since, LONG id = 0)
    {
        std::vector<VariableEvent> found;
        for (const VariableEvent& event : events)
            if (event.udn == bareUdn("rygel") && event.at >= since && (id == 0 || event.id == id))
                found.push_back(event);
        return found;
    }

    bool runClientIp(const std::vector<std::string>& arguments)
    {
        const kvx::interop::CommandResult result = lan_->clientIp(arguments);
        EXPECT_TRUE(result.ok()) << result.describe();
        return result.ok();
    }

    static inline std::string rygelMedia_;
    static inline std::unique_ptr<kvx::interop::DeviceLog> devices_;
    static inline std::unique_ptr<kvx::interop::ServiceLog> variables_;

    bool linkTouched_ = false;
    bool filterInstalled_ = false;
};

// The client's link down: every server is reported removed within seconds, with an address
// event without the client's address; the link back: an address event with it and every server
// found again by the search sent at once, well before the periodic one.
TEST_F(InteropNetworkChange, ALinkDownRemovesEveryServerAndALinkBackFindsThemAgainAtOnce)
{
    linkTouched_ = true;
    const auto down = Clock::now();
    ASSERT_TRUE(runClientIp({"link", "set", "eth0", "down"}));
    for (const char* name : kServers)
        EXPECT_TRUE(devices_->waitForEvent(bareUdn(name), UPnPEvent_DeviceRemoved, down, kLinkDownLimit))
            << name << " not removed after the link went down:\n"
            << devices_->describe();
    EXPECT_TRUE(waitForNetworkEvent(down, false, kLinkDownLimit))
        << "no address event without " << lan_->clientAddress() << ":\n"
        << devices_->describe();

    const auto up = Clock::now();
    ASSERT_TRUE(runClientIp({"link", "set", "eth0", "up"}));
    ASSERT_TRUE(runClientIp(kMulticastRoute));
    EXPECT_TRUE(waitForNetworkEvent(up, true, kLinkDownLimit))
        << "no address event with " << lan_->clientAddress() << " once the link was back:\n"
        << devices_->describe();
    EXPECT_TRUE(waitAllAdded(up, kFoundAgainLimit))
        << "not every server found again within " << kFoundAgainLimit.count() << " s of the link returning:\n"
        << devices_->describe();
    EXPECT_EQ(devices_->sequenceProblem(), "") << devices_->describe();
}

// A DHCP client renewing its lease gives the same address new lifetimes: no address event, and
// every server stays.
TEST_F(InteropNetworkChange, AnAddressWhoseLifetimesAreRenewedIsNoChange)
{
    const auto renewed = Clock::now();
    const std::string address = lan_->clientAddress() + "/24";
    ASSERT_TRUE(runClientIp({"addr", "change", address, "dev", "eth0", "valid_lft", "600", "preferred_lft", "300"}));
    ASSERT_TRUE(runClientIp({"addr", "change", address, "dev", "eth0", "valid_lft", "900", "preferred_lft", "900"}));
    std::this_thread::sleep_for(kQuietWindow);
    EXPECT_TRUE(networkEventsSince(renewed).empty()) << devices_->describe();
    EXPECT_TRUE(eventsSince(UPnPEvent_DeviceRemoved, renewed).empty()) << devices_->describe();
    // Back to a lifetime without end, as lan.sh set it.
    ASSERT_TRUE(
        runClientIp({"addr", "change", address, "dev", "eth0", "valid_lft", "forever", "preferred_lft", "forever"}));
}

// rygel stopped hard before the renewal of its subscription and started again at the same
// LOCATION only after the renewal and the first fresh SUBSCRIBE met its closed port, its
// start-up byebye and alives not reaching the client (as when they are lost): rygel stays listed,
// the component keeps subscribing, and a file added afterwards reaches the sinks.
TEST_F(InteropNetworkChange, RygelRestartedAcrossItsRenewalSendsEventsAgain)
{
    const auto lastAdded = devices_->eventsFor(bareUdn("rygel"), UPnPEvent_DeviceAdded);
    ASSERT_FALSE(lastAdded.empty());
    ASSERT_TRUE(variables_->waitUntil(
        [&](const auto& events) { return !rygelVariablesSince(events, lastAdded.back().at).empty(); }, kFoundLimit))
        << "rygel's subscription sent no first NOTIFY:\n"
        << variables_->describe();
    // The first NOTIFY follows the grant within milliseconds: the renewal is due 150 s later.
    const auto renewalDue =
        rygelVariablesSince(variables_->variables(), lastAdded.back().at).front().at + kRygelRenewal;
    std::printf(
        "rygel: stopping it %lld s before its renewal\n",
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::seconds>(renewalDue - kStopBeforeRenewal - Clock::now()).count()));
    std::this_thread::sleep_until(renewalDue - kStopBeforeRenewal);

    const std::string rygel = lan_->server("rygel").address;
    filterInstalled_ = true;
    for (const std::vector<std::string>& rule : std::vector<std::vector<std::string>>{
             {"add", "table", "ip", kFilterTable},
             {"add", "chain", "ip", kFilterTable, "input", "{ type filter hook input priority 0 ; }"},
             {"add", "rule", "ip", kFilterTable, "input", "ip", "saddr", rygel, "meta", "l4proto", "udp", "drop"}}) {
        const kvx::interop::CommandResult result = lan_->clientNft(rule);
        ASSERT_TRUE(result.ok()) << result.describe();
    }
    const auto stopped = Clock::now();
    const kvx::interop::CommandResult kill = lan_->stopServer("rygel", "KILL");
    ASSERT_TRUE(kill.ok()) << kill.describe();
    std::this_thread::sleep_until(renewalDue + kStartAfterRenewal);
    const kvx::interop::CommandResult start = lan_->startServer("rygel");
    ASSERT_TRUE(start.ok()) << start.describe() << "\n" << lan_->serverLogs("rygel");
    const auto started = Clock::now();
    std::this_thread::sleep_for(kStartupBurst);
    const kvx::interop::CommandResult lift = lan_->clientNft({"delete", "table", "ip", kFilterTable});
    ASSERT_TRUE(lift.ok()) << lift.describe();
    filterInstalled_ = false;
    ASSERT_TRUE(eventsSince(UPnPEvent_DeviceRemoved, stopped).empty())
        << "rygel was removed, so its restart was seen: nothing is left to check\n"
        << devices_->describe();

    ASSERT_TRUE(variables_->waitUntil([&](const auto& events) { return !rygelVariablesSince(events, started).empty(); },
                                      kResubscribedLimit))
        << "no first NOTIFY from the restarted rygel within " << kResubscribedLimit.count() << " s:\n"
        << variables_->describe();
    std::printf(
        "rygel: subscribed again %.1f s after it was started\n",
        std::chrono::duration<double>(rygelVariablesSince(variables_->variables(), started).front().at - started)
            .count());

    const auto added = kvx::interop::AddToRygelLibrary(rygelMedia_, "added-after-restart.mp3");
    EXPECT_TRUE(variables_->waitUntil(
        [&](const auto& events) {
            return !rygelVariablesSince(events, added, UPnPEvent_CDS_SystemUpdateID).empty() &&
                   !rygelVariablesSince(events, added, UPnPEvent_CDS_ContainerUpdateIDs).empty();
        },
        kChangeLimit))
        << "no SystemUpdateID and ContainerUpdateIDs events within " << kChangeLimit.count() << " s of the new file:\n"
        << variables_->describe();
}

}  // namespace
