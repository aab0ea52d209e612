#include "platform/address_monitor.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "common/thread_starts.h"
#include "platform/net_addresses.h"
#include "platform/support/netns.h"

namespace kvx::platform {
namespace {

using namespace std::chrono_literals;

// How long a change that must not be reported is waited for: the monitor answers a kernel
// message within milliseconds.
constexpr auto kQuietWindow = 500ms;

// Steps of the namespace scenario; the child exits with the number of the step that failed.
enum Step : int {
    kPassed = 0,
    kVethFailed = 1,
    kMonitorNotOk = 2,
    kAddFailed = 3,
    kNoChangeOnAdd = 4,
    kAddressNotReported = 5,
    kLoopbackNotLast = 6,
    kLifetimeChangeFailed = 7,
    kLifetimeRefreshReported = 8,
    kLinkDownFailed = 9,
    kNoChangeOnLinkDown = 10,
    kAddressReportedWhileDown = 11,
    kLinkUpFailed = 12,
    kNoChangeOnLinkUp = 13,
    kCarrierDownFailed = 14,
    kNoChangeOnCarrierLoss = 15,
    kCarrierUpFailed = 16,
    kNoChangeOnCarrierBack = 17,
    kDeleteFailed = 18,
    kNoChangeOnDelete = 19,
    kAddressStillReported = 20,
    kCallbackAfterStop = 21,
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
        case kAddressNotReported:
            return "added address not in the reported list";
        case kLoopbackNotLast:
            return "127.0.0.1 not last in the reported list";
        case kLifetimeChangeFailed:
            return "ip addr change failed";
        case kLifetimeRefreshReported:
            return "new lifetimes of an address were reported as a change";
        case kLinkDownFailed:
            return "ip link set down failed";
        case kNoChangeOnLinkDown:
            return "no change reported after the link went down";
        case kAddressReportedWhileDown:
            return "the address of a downed link was reported";
        case kLinkUpFailed:
            return "ip link set up failed";
        case kNoChangeOnLinkUp:
            return "no change (with the address) reported after the link came back";
        case kCarrierDownFailed:
            return "taking the peer down failed";
        case kNoChangeOnCarrierLoss:
            return "no change reported when the link lost its carrier";
        case kCarrierUpFailed:
            return "bringing the peer up failed";
        case kNoChangeOnCarrierBack:
            return "no change (with the address) reported when the carrier came back";
        case kDeleteFailed:
            return "ip addr del failed";
        case kNoChangeOnDelete:
            return "no change reported after removing the address";
        case kAddressStillReported:
            return "removed address still reported";
        case kCallbackAfterStop:
            return "onChange ran after the monitor was destroyed";
        default:
            return "";
    }
}

// What the monitor reported, in order.
class Reports {
public:
    void add(const std::vector<uint32_t>& list)
    {
        std::lock_guard lock(lock_);
        lists_.push_back(list);
    }
    std::size_t count() const
    {
        std::lock_guard lock(lock_);
        return lists_.size();
    }
    std::vector<uint32_t> last() const
    {
        std::lock_guard lock(lock_);
        return lists_.empty() ? std::vector<uint32_t>{} : lists_.back();
    }
    // Waits until a report after the first `seen` ones says whether `address` is listed.
    bool waitFor(std::size_t seen, uint32_t address, bool listed) const
    {
        return test::waitUntil([&] {
            if (count() <= seen) return false;
            const auto list = last();
            return (std::find(list.begin(), list.end(), address) != list.end()) == listed;
        });
    }

private:
    mutable std::mutex lock_;
    std::vector<std::vector<uint32_t>> lists_;
};

int linkScenario(Reports& reports, uint32_t address)
{
    using test::runCommand;
    std::size_t seen = reports.count();
    if (runCommand({"ip", "link", "set", "v0", "down"}) != 0) return kLinkDownFailed;
    if (!reports.waitFor(seen, address, false)) return kNoChangeOnLinkDown;
    const auto whileDown = localIPv4Addresses();
    if (std::find(whileDown.begin(), whileDown.end(), address) != whileDown.end()) return kAddressReportedWhileDown;

    seen = reports.count();
    if (runCommand({"ip", "link", "set", "v0", "up"}) != 0) return kLinkUpFailed;
    if (!reports.waitFor(seen, address, true)) return kNoChangeOnLinkUp;

    // The far end going away takes the carrier: the interface stays up, but nothing it sends
    // arrives anywhere.
    seen = reports.count();
    if (runCommand({"ip", "link", "set", "v1", "down"}) != 0) return kCarrierDownFailed;
    if (!reports.waitFor(seen, address, false)) return kNoChangeOnCarrierLoss;
    seen = reports.count();
    if (runCommand({"ip", "link", "set", "v1", "up"}) != 0) return kCarrierUpFailed;
    if (!reports.waitFor(seen, address, true)) return kNoChangeOnCarrierBack;
    return kPassed;
}

int addressScenario()
{
    using test::runCommand;
    if (runCommand({"ip", "link", "add", "v0", "type", "veth", "peer", "name", "v1"}) != 0) return kVethFailed;
    if (runCommand({"ip", "link", "set", "v1", "up"}) != 0) return kVethFailed;
    if (runCommand({"ip", "link", "set", "v0", "up"}) != 0) return kVethFailed;
    const uint32_t address = *parseIPv4("10.200.7.1");

    Reports reports;
    std::atomic<bool> stopped{false};
    std::atomic<bool> lateCall{false};
    {
        AddressMonitor monitor([&](const std::vector<uint32_t>& list) {
            if (stopped) lateCall = true;
            reports.add(list);
        });
        if (!monitor.ok()) return kMonitorNotOk;

        if (runCommand({"ip", "addr", "add", "10.200.7.1/24", "dev", "v0"}) != 0) return kAddFailed;
        if (!reports.waitFor(0, address, true)) return kNoChangeOnAdd;
        if (reports.last().back() != loopbackIPv4()) return kLoopbackNotLast;

        // A lease renewal: the same address with new lifetimes.
        std::size_t seen = reports.count();
        if (runCommand({"ip", "addr", "change", "10.200.7.1/24", "dev", "v0", "valid_lft", "300", "preferred_lft",
                        "300"}) != 0)
            return kLifetimeChangeFailed;
        std::this_thread::sleep_for(kQuietWindow);
        if (reports.count() != seen) return kLifetimeRefreshReported;

        if (const int step = linkScenario(reports, address); step != kPassed) return step;

        seen = reports.count();
        if (runCommand({"ip", "addr", "del", "10.200.7.1/24", "dev", "v0"}) != 0) return kDeleteFailed;
        if (!reports.waitFor(seen, address, false)) return kNoChangeOnDelete;
        if (reports.last() != localIPv4Addresses()) return kAddressStillReported;
    }
    stopped = true;
    // The monitor is gone; a further change must reach nobody.
    runCommand({"ip", "addr", "add", "10.200.7.2/24", "dev", "v0"});
    std::this_thread::sleep_for(50ms);
    return lateCall ? kCallbackAfterStop : kPassed;
}

// Addresses added and removed, links taken down and up, a carrier lost and back: each reported
// once with the new list; new lifetimes of an unchanged address are no change.
TEST(AddressMonitor, ReportsEachChangeOfTheUsableAddressesInAPrivateNamespace)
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
        AddressMonitor monitor([&](const std::vector<uint32_t>&) { ++changes; });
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
        AddressMonitor monitor([](const std::vector<uint32_t>&) {});
        EXPECT_FALSE(monitor.running());
        EXPECT_FALSE(monitor.ok());
    }
    starts.restore();
    AddressMonitor monitor([](const std::vector<uint32_t>&) {});
    EXPECT_TRUE(monitor.running());
}

}  // namespace
}  // namespace kvx::platform
