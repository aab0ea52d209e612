#include "platform/address_monitor.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "common/thread_starts.h"
#include "platform/net_addresses.h"
#include "platform/support/netns.h"

namespace kvx::platform {
namespace {

using namespace std::chrono_literals;

// Steps of the namespace scenario; the child exits with the number of the step that failed.
enum Step : int {
    kPassed = 0,
    kVethFailed = 1,
    kMonitorNotOk = 2,
    kAddFailed = 3,
    kNoChangeOnAdd = 4,
    kAddressNotListed = 5,
    kLoopbackNotLast = 6,
    kDeleteFailed = 7,
    kNoChangeOnDelete = 8,
    kAddressStillListed = 9,
    kCallbackAfterStop = 10,
};

const char* describe(int code)
{
    switch (code) {
        case kVethFailed:
            return "ip link add veth failed";
        case kMonitorNotOk:
            return "monitor not ok";
        case kAddFailed:
            return "ip addr add failed";
        case kNoChangeOnAdd:
            return "no change reported after adding an address";
        case kAddressNotListed:
            return "added address not in localIPv4Addresses()";
        case kLoopbackNotLast:
            return "127.0.0.1 not last";
        case kDeleteFailed:
            return "ip addr del failed";
        case kNoChangeOnDelete:
            return "no change reported after removing the address";
        case kAddressStillListed:
            return "removed address still listed";
        case kCallbackAfterStop:
            return "onChange ran after the monitor was destroyed";
        default:
            return "";
    }
}

bool listed(uint32_t address)
{
    const auto all = localIPv4Addresses();
    return std::find(all.begin(), all.end(), address) != all.end();
}

int addressScenario()
{
    using test::runCommand;
    if (runCommand({"ip", "link", "add", "v0", "type", "veth", "peer", "name", "v1"}) != 0) return kVethFailed;
    if (runCommand({"ip", "link", "set", "v0", "up"}) != 0) return kVethFailed;
    const uint32_t address = *parseIPv4("10.200.7.1");

    std::atomic<int> changes{0};
    std::atomic<bool> stopped{false};
    std::atomic<bool> lateCall{false};
    {
        AddressMonitor monitor([&] {
            if (stopped) lateCall = true;
            ++changes;
        });
        if (!monitor.ok()) return kMonitorNotOk;

        if (runCommand({"ip", "addr", "add", "10.200.7.1/24", "dev", "v0"}) != 0) return kAddFailed;
        if (!test::waitUntil([&] { return changes.load() >= 1; })) return kNoChangeOnAdd;
        if (!listed(address)) return kAddressNotListed;
        if (localIPv4Addresses().back() != loopbackIPv4()) return kLoopbackNotLast;

        const int afterAdd = changes.load();
        if (runCommand({"ip", "addr", "del", "10.200.7.1/24", "dev", "v0"}) != 0) return kDeleteFailed;
        if (!test::waitUntil([&] { return changes.load() > afterAdd; })) return kNoChangeOnDelete;
        if (listed(address)) return kAddressStillListed;
    }
    stopped = true;
    // The monitor is gone; a further change must reach nobody.
    runCommand({"ip", "addr", "add", "10.200.7.2/24", "dev", "v0"});
    std::this_thread::sleep_for(50ms);
    return lateCall ? kCallbackAfterStop : kPassed;
}

TEST(AddressMonitor, ReportsAddressesAddedAndRemovedInAPrivateNamespace)
{
    if (!test::runningAsRoot()) GTEST_SKIP() << "needs root to create a network namespace";
    const test::ChildOutcome outcome = test::runInNewNetns(addressScenario);
    ASSERT_TRUE(outcome.finished) << outcome.describe();
    EXPECT_EQ(outcome.exitCode, kPassed) << outcome.describe() << ": " << describe(outcome.exitCode);
}

// A stop that the thread missed would hang here (and the test time out).
TEST(AddressMonitor, StartsAndStopsRepeatedly)
{
    std::atomic<int> changes{0};
    for (int i = 0; i < 20; ++i) {
        AddressMonitor monitor([&] { ++changes; });
        EXPECT_TRUE(monitor.ok());
    }
}

// Out of threads: the monitor is made without one, says so, and is destroyed without a join.
TEST(AddressMonitor, AThreadThatCannotStartLeavesAMonitorThatIsNotRunning)
{
    test::FailingThreadStarts starts;
    ASSERT_TRUE(starts.failFromNow());
    ASSERT_TRUE(test::ThreadStartFails());
    {
        AddressMonitor monitor([] {});
        EXPECT_FALSE(monitor.running());
        EXPECT_FALSE(monitor.ok());
    }
    starts.restore();
    AddressMonitor monitor([] {});
    EXPECT_TRUE(monitor.running());
}

}  // namespace
}  // namespace kvx::platform
