// A sink for the interop suite: records every device and network event with the time it came
// and, for devices, the fields the device object gives at that moment.
#ifndef KVXCPS_TESTS_INTEROP_SUPPORT_DEVICE_LOG_H
#define KVXCPS_TESTS_INTEROP_SUPPORT_DEVICE_LOG_H

#include <kvxcps/kvxcps.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace kvx::interop {

using Clock = std::chrono::steady_clock;

struct DeviceEvent {
    Clock::time_point at;
    LONG id = 0;  // UPnPEvent_DeviceAdded, UPnPEvent_DeviceRemoved, ...
    std::string udn;
    std::string friendlyName;
    std::string deviceType;
    std::string manufacturer;
    std::string modelName;
    std::string modelNumber;
    std::string location;
};

struct NetworkEvent {
    Clock::time_point at;
    std::vector<std::string> addresses;  // dotted, in the order reported
};

class DeviceLog final : public IKVXCPSEvent {
public:
    DeviceLog() = default;
    DeviceLog(const DeviceLog&) = delete;
    DeviceLog& operator=(const DeviceLog&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs_; }  // owned by the test

    HRESULT STDMETHODCALLTYPE OnEventHandler(LONG, BSTR, BSTR, BSTR, ULONG, ULONG) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnEvent_ContentDirectory_ContainerUpdateIDs(BSTR, BSTR, ULONG) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnEvent_ContentDirectory_SystemUpdateID(BSTR, ULONG) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnEvent_ConnectionManager_SourceProtocolInfo(BSTR, BSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnEvent_ConnectionManager_SinkProtocolInfo(BSTR, BSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnEvent_ConnectionManager_CurrentConnectionIDs(BSTR, BSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnDeviceChanged(LONG id, IKVXUpnpDevice* device) override;
    HRESULT STDMETHODCALLTYPE OnEvent_Network_Broke(int count, int* addresses) override;

    std::vector<DeviceEvent> events() const;
    std::vector<NetworkEvent> networkEvents() const;
    // Events of `id` for `udn` (bare, without "uuid:").
    std::vector<DeviceEvent> eventsFor(const std::string& udn, LONG id) const;
    // Waits (bounded) until `done` holds over the recorded device events.
    bool waitUntil(const std::function<bool(const std::vector<DeviceEvent>&)>& done,
                   std::chrono::milliseconds limit) const;
    // Waits (bounded) until an event `id` for `udn` arrives at or after `since`.
    bool waitForEvent(const std::string& udn, LONG id, Clock::time_point since, std::chrono::milliseconds limit) const;
    // Every UDN's events must alternate added, removed, added ... starting with added; the
    // first break of that rule as text, or "".
    std::string sequenceProblem() const;
    std::string describe() const;  // every event, one per line, for failure messages

private:
    std::atomic<ULONG> refs_{1};
    const Clock::time_point start_ = Clock::now();
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::vector<DeviceEvent> events_;
    std::vector<NetworkEvent> network_;
};

}  // namespace kvx::interop

#endif  // KVXCPS_TESTS_INTEROP_SUPPORT_DEVICE_LOG_H
