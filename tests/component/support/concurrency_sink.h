// Sinks and the shared device pool of the concurrency tests.
//
// TallySink records every call in order (one dispatch thread per kind of event, so the order is
// the order of dispatch) and can run a hook inside OnDeviceChanged, inside the network event and
// inside every call: unadvising, releasing devices, whatever a scenario needs. Its reference count is
// atomic and it is owned by the test, so a test can check that every AddRef the component took
// was given back.
//
// DevicePool holds the device objects that client threads call actions on, with what the test
// knows about each: which server it stands for, which of the server's announcements (its
// generation) it came from, and in which open period of the component (its epoch). A tracking
// sink fills it and records removals, so that a client knows before a call whether the device
// is already gone.
#ifndef KVXCPS_TESTS_COMPONENT_SUPPORT_CONCURRENCY_SINK_H
#define KVXCPS_TESTS_COMPONENT_SUPPORT_CONCURRENCY_SINK_H

#include <kvxcps/kvxcps.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/com/com_ptr.h"

namespace kvx::test {

struct SinkEvent {
    LONG id;          // the UPnPEventID: 1, 2, 18 device events, 7 SystemUpdateID, 0 anything else
    std::string udn;  // "" for events without one
    uint32_t value;   // the update ID of a SystemUpdateID event
};

class TallySink final : public IKVXCPSEvent {
public:
    using DeviceHook = std::function<void(LONG id, IKVXUpnpDevice* device)>;
    using CallHook = std::function<void()>;

    // Hooks are set before the sink is advised and not changed while it may be called.
    DeviceHook onDevice;  // inside OnDeviceChanged, after recording
    CallHook onNetwork;   // inside OnEvent_Network_Broke, after recording
    CallHook onAnyCall;   // inside every recorded call, after recording and after onDevice

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs_; }

    HRESULT STDMETHODCALLTYPE OnEventHandler(LONG, BSTR, BSTR, BSTR, ULONG, ULONG) override;
    HRESULT STDMETHODCALLTYPE OnEvent_ContentDirectory_ContainerUpdateIDs(BSTR udn, BSTR, ULONG) override;
    HRESULT STDMETHODCALLTYPE OnEvent_ContentDirectory_SystemUpdateID(BSTR udn, ULONG update) override;
    HRESULT STDMETHODCALLTYPE OnEvent_ConnectionManager_SourceProtocolInfo(BSTR udn, BSTR) override;
    HRESULT STDMETHODCALLTYPE OnEvent_ConnectionManager_SinkProtocolInfo(BSTR udn, BSTR) override;
    HRESULT STDMETHODCALLTYPE OnEvent_ConnectionManager_CurrentConnectionIDs(BSTR udn, BSTR) override;
    HRESULT STDMETHODCALLTYPE OnDeviceChanged(LONG id, IKVXUpnpDevice* device) override;
    HRESULT STDMETHODCALLTYPE OnEvent_Network_Broke(int, int*) override;

    ULONG references() const { return refs_.load(); }
    int calls() const { return calls_.load(); }
    std::vector<SinkEvent> events() const;
    // Device events (1 and 2) for `udn`, in order.
    std::vector<LONG> deviceHistory(const std::string& udn) const;
    // Waits (bounded) until `done` holds for the recorded events.
    bool waitUntil(const std::function<bool(const std::vector<SinkEvent>&)>& done,
                   std::chrono::milliseconds limit) const;

private:
    void record(SinkEvent event);

    std::atomic<ULONG> refs_{1};  // the test's own
    std::atomic<int> calls_{0};
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::vector<SinkEvent> events_;
};

// The number of device events `id` for `udn` in `events`.
int CountDeviceEvents(const std::vector<SinkEvent>& events, const std::string& udn, LONG id);
// The UDN of a device object, "" when it has none.
std::string UdnOf(IKVXUpnpDevice* device);

inline constexpr int kMaxServers = 8;

class DevicePool {
public:
    struct Entry {
        com::ComPtr<IKVXUpnpDevice> device;
        int server = -1;
        int generation = 0;
        int epoch = 0;
    };

    // Makes `sink` the tracking sink: every added device of a known server enters the pool
    // (the oldest entry leaves when it is full), every removal marks its server's devices gone.
    void track(TallySink& sink);

    // The entry at `i` modulo the pool size; an empty entry when the pool is empty.
    Entry pick(std::size_t i) const;
    std::size_t size() const;
    // Drops every entry (their references are released on this thread).
    void clear();

    // True when the test knows, before a call, that the device of `entry` has left: its server
    // was reported removed after this announcement, or the component was closed since.
    bool knownGone(const Entry& entry) const;
    // A Close has returned: every entry of earlier epochs stands for a device that is gone.
    void closed() { ++epoch_; }
    int epoch() const { return epoch_.load(); }

private:
    void add(Entry entry);

    static constexpr std::size_t kMaxEntries = 24;
    mutable std::mutex lock_;
    std::vector<Entry> entries_;
    std::size_t next_ = 0;  // the slot the next entry replaces once full
    std::array<std::atomic<int>, kMaxServers> generation_{};
    std::array<std::atomic<int>, kMaxServers> removedUpTo_{};
    std::atomic<int> epoch_{0};
};

}  // namespace kvx::test

#endif  // KVXCPS_TESTS_COMPONENT_SUPPORT_CONCURRENCY_SINK_H
