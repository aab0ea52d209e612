// A control point for the fault tests of descriptions and subscriptions: on a loop the test
// turns itself, with a clock it moves (so the 30 s request bound passes at once), inside the
// test's own network namespace, searching on the loopback address only.
#ifndef KVXCPS_TESTS_FAULT_SUPPORT_CONTROL_POINT_FIXTURE_H
#define KVXCPS_TESTS_FAULT_SUPPORT_CONTROL_POINT_FIXTURE_H

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "controlpoint/control_point.h"
#include "platform/clock.h"
#include "platform/event_loop.h"

namespace kvx::test {

// "added <udn>" and "removed <udn>", in order, from the fixture's device sinks.
std::vector<std::string> DeviceReports();

class ControlPointFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    void SetUp() override;
    void TearDown() override;

    // The sinks the control point is made with: the recording ones, or (for subscriptions) the
    // runtime's own, which subscribe to an announced device's services.
    virtual bool useRuntimeSinks() const { return false; }

    // Turns the loop until `done` holds, at most for `limit` of real time.
    template <class F>
    bool pumpUntil(F done, std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            loop_.runOnce(std::chrono::milliseconds(2));
        }
        return true;
    }
    void settle(std::chrono::milliseconds time = std::chrono::milliseconds(100));
    // Moves the clock and turns the loop once, which fires what became due.
    void advance(platform::Duration d);

    // Whether anything of `udn` or `location` is left in the device tables.
    bool inTables(const std::string& udn, const std::string& location);
    std::size_t pendingRequests() const;
    // Device trees the control point holds.
    std::size_t trees();

    platform::ManualClock clock_;
    platform::EventLoop loop_{&clock_};
    cp::CPMSControlPoint* cp_ = nullptr;
};

}  // namespace kvx::test

#endif  // KVXCPS_TESTS_FAULT_SUPPORT_CONTROL_POINT_FIXTURE_H
