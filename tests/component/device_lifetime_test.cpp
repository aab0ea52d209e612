// Device objects outlive their devices safely: client threads keep calling getters and actions
// on device objects while the control point's loop thread announces and removes the devices.
// Run under ThreadSanitizer and AddressSanitizer, this shows no race and no use of a freed record.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "common/device_fixtures.h"
#include "common/isolated_network.h"
#include "component/device_object.h"
#include "component/kvxcps_object.h"
#include "controlpoint/control_point.h"
#include "controlpoint/discovery.h"
#include "platform/com/com_ptr.h"

namespace kvx::component {
namespace {

using namespace std::chrono_literals;

// Guards announced, which the loop thread fills in onDiscover while the client threads read it in
// pick.
std::mutex announcedLock;
std::vector<com::ComPtr<IKVXUpnpDevice>> announced;
// Counted up in onRemove and polled by the test's own thread without the lock, hence atomic.
std::atomic<int> removals{0};

// A failed ASSERT here leaves just this callback: the test is marked failed but carries on, with
// one object fewer in the list.
void onDiscover(cp::CPMSDevice* record)
{
    com::ComPtr<IKVXUpnpDevice> device;
    ASSERT_EQ(CKVXUpnpDevice::Create(device.out()), S_OK);
    com::ComPtr<IKVXUpnpDeviceRecord> access;
    ASSERT_EQ(device->QueryInterface(IID_IKVXUpnpDeviceRecord, access.out()), S_OK);
    access->SetRecord(record);
    // The object joins the list after its record is set, so a client that picks it does not meet a
    // half-made one.
    std::lock_guard lock(announcedLock);
    announced.push_back(std::move(device));
}

void onRemove(cp::CPMSDevice*)
{
    ++removals;
}

// Returns a reference of its own, copied under the lock, so the object stays valid after the lock
// is released and when the vector reallocates. The index wraps: with 3 objects, 7 gives slot 1.
// The empty check must come first, as a modulo by zero is undefined.
com::ComPtr<IKVXUpnpDevice> pick(std::size_t i)
{
    std::lock_guard lock(announcedLock);
    if (announced.empty()) return {};
    return announced[i % announced.size()];
}

TEST(DeviceLifetime, ActionsAndGettersRaceWithRemovalSafely)
{
    KVX_REQUIRE_ISOLATED_NETWORK();
    constexpr int kDevices = 40;
    constexpr int kClients = 4;
    constexpr int kCallsPerClient = 3000;

    com::ComPtr<IKVXCPS> component;
    ASSERT_EQ(CreateKVXCPSInstance(nullptr, IID_IKVXCPS, component.out()), S_OK);
    platform::EventLoop loop;
    cp::ControlPointOptions options;
    options.addressProvider = [] { return std::vector<uint32_t>{htonl(INADDR_LOOPBACK)}; };
    cp::CPMSControlPoint* cp = cp::CPMSCreateControlPoint(loop, onDiscover, onRemove, options);
    ASSERT_NE(cp, nullptr);
    std::thread loopThread([&] { loop.run(); });

    std::atomic<bool> stop{false};
    std::atomic<int> unexpected{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            for (int i = 0; i < kCallsPerClient && !stop; ++i) {
                // The clients interleave: at i = 5 they ask for 20, 21, 22 and 23, so neighbouring
                // objects are in use at the same moment.
                com::ComPtr<IKVXUpnpDevice> device = pick(static_cast<std::size_t>(i * kClients + c));
                if (!device) {
                    std::this_thread::yield();
                    continue;
                }
                BSTR name = nullptr;
                if (device->GetFriendlyName(&name) != S_OK || !name) ++unexpected;
                // SysFreeString accepts null, so a getter that failed needs no branch of its own.
                SysFreeString(name);
                ULONG id = 0;
                const HRESULT hr = component->ContentDirectory_GetSystemUpdateID(device.get(), &id);
                if (hr != E_FAIL) ++unexpected;  // refused by the fixture's control URL, or removed
            }
        });
    }
    for (int i = 0; i < kDevices; ++i) {
        // i is captured by value because the lambda runs later on the loop thread, when the for
        // loop may have moved on.
        loop.post([cp, i] {
            auto root = test::MakeMediaServer("dev-" + std::to_string(i));
            // Taken before the move gives the root away, since CPMSDeviceReady still needs the
            // pointer.
            cp::CPMSDevice* raw = root.get();
            cp::CPMSEnterTree(cp, std::move(root));
            cp::CPMSDeviceReady(raw);
            // Removal trails discovery by two devices: step 2 takes away dev-0 and step 39 takes
            // away dev-37, so clients meet both present and removed devices.
            if (i >= 2) cp::CPMSOnSSDP(cp, "dev-" + std::to_string(i - 2), false, "", 0, cp::AnnouncementKind::Notify);
        });
        std::this_thread::sleep_for(1ms);
    }
    // The loop above leaves dev-38 and dev-39, which go here to bring the removals to 40.
    loop.post([cp] {
        cp::CPMSOnSSDP(cp, "dev-" + std::to_string(kDevices - 2), false, "", 0, cp::AnnouncementKind::Notify);
        cp::CPMSOnSSDP(cp, "dev-" + std::to_string(kDevices - 1), false, "", 0, cp::AnnouncementKind::Notify);
    });
    // Waits at most 500 times 10 ms, about 5 seconds; the check below then reports how many
    // removals came.
    for (int waited = 0; removals < kDevices && waited < 500; ++waited) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(removals.load(), kDevices);

    // Every device is gone: every device object still answers its getters, and every action fails.
    com::ComPtr<IKVXUpnpDevice> last = pick(0);
    ASSERT_TRUE(last);
    ULONG id = 0;
    EXPECT_EQ(component->ContentDirectory_GetSystemUpdateID(last.get(), &id), E_FAIL);
    stop = true;
    // Joined before unexpected is read, so the count is final, and before the loop stops, so the
    // clients run against a live loop to the end.
    for (auto& client : clients) client.join();
    EXPECT_EQ(unexpected.load(), 0);
    loop.stop();
    loopThread.join();
    std::lock_guard lock(announcedLock);
    // The list has static storage, so without this the device objects would last until the program
    // exits.
    announced.clear();
}

}  // namespace
}  // namespace kvx::component
