// A control point for subscription and notification tests: on a loop that the test turns
// itself with a manual clock, inside the test's own network namespace, with a fake media
// server whose replies the test scripts per event path, the runtime's own device sinks (so an
// announced device is subscribed as in the component), and every state-variable callback
// recorded.
#ifndef KVXCPS_TESTS_CONTROLPOINT_SUPPORT_GENA_FIXTURE_H
#define KVXCPS_TESTS_CONTROLPOINT_SUPPORT_GENA_FIXTURE_H

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "controlpoint/control_point.h"
#include "controlpoint/support/fake_gena_server.h"
#include "platform/clock.h"
#include "platform/event_loop.h"

namespace kvx::test {

// Every variable the callbacks received, as "Name=value", in order; and the services.
std::vector<std::string> RecordedVariables();
std::vector<const cp::CPMSService*> RecordedServices();
void ClearRecordedVariables();
// Installs callbacks that record (process-wide, as the runtime's are).
void RecordStateVariables();

class GenaTest : public ::testing::Test {
private:
    // Declared before the fake server, so that they outlive its thread's last responder call.
    std::mutex scriptLock_;
    std::map<std::string, std::deque<std::string>> scripts_;

protected:
    struct EventedService {
        const char* type;
        std::string eventPath;
    };

    static void SetUpTestSuite();
    void SetUp() override;
    void TearDown() override;

    // Enters a MediaServer tree whose services' events are at `gena_` under the given paths,
    // and makes it ready: the runtime's DiscoverSink subscribes to its services. Control URLs
    // point elsewhere unless `controlAtServer`, so that removing the device does not interrupt
    // the subscription requests.
    cp::CPMSDevice* addServer(const std::string& udn, const std::vector<EventedService>& services,
                              bool controlAtServer = false);
    static std::shared_ptr<cp::CPMSDevice> buildServer(const std::string& udn,
                                                       const std::vector<EventedService>& services,
                                                       const FakeGenaServer& server, bool controlAtServer);
    static std::weak_ptr<cp::CPMSDevice> watch(cp::CPMSDevice* root) { return root->weak_from_this(); }
    static cp::CPMSService* serviceAt(cp::CPMSDevice* device, const std::string& eventPath);
    int references(cp::CPMSDevice* root);
    int pendingRenewals(cp::CPMSDevice* root);
    void byebye(const std::string& udn);

    // The replies the fake server gives to the requests for `path`, in order; once they are used
    // up, requests for it get a 412.
    void script(const std::string& path, std::vector<std::string> replies);

    // Turns the loop until `done` holds, at most for `limit` of real time.
    template <class F>
    bool pumpUntil(F done, std::chrono::milliseconds limit = std::chrono::seconds(3))
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            loop_.runOnce(std::chrono::milliseconds(2));
        }
        return true;
    }
    // Turns the loop for a while, for things that must not happen.
    void settle(std::chrono::milliseconds time = std::chrono::milliseconds(100));
    // Moves the clock and turns the loop once, which fires what became due.
    void advance(platform::Duration d);
    uint16_t eventPort() const;
    // Requests the fake server has received for `path`.
    std::size_t requestsFor(const std::string& path) const { return gena_.requestsFor(path).size(); }

    FakeGenaServer gena_;
    platform::ManualClock clock_;
    platform::EventLoop loop_{&clock_};
    cp::CPMSControlPoint* cp_ = nullptr;
};

}  // namespace kvx::test

#endif  // KVXCPS_TESTS_CONTROLPOINT_SUPPORT_GENA_FIXTURE_H
