// A sink for the action and eventing checks: keeps a reference to every device reported added
// (so the test can call actions on it) and records every state-variable event with its time.
#ifndef KVXCPS_TESTS_INTEROP_SUPPORT_SERVICE_LOG_H
#define KVXCPS_TESTS_INTEROP_SUPPORT_SERVICE_LOG_H

#include <kvxcps/kvxcps.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "interop/support/device_log.h"
#include "platform/com/com_ptr.h"

namespace kvx::interop {

struct VariableEvent {
    Clock::time_point at;
    LONG id = 0;            // UPnPEvent_CDS_SystemUpdateID, UPnPEvent_CMS_SourceProtocolInfo, ...
    std::string udn;        // bare, as the sink receives it
    std::string container;  // ContainerUpdateIDs: the container of the pair
    std::string text;       // the ConnectionManager variables: the value
    ULONG number = 0;       // SystemUpdateID, or the update id of a ContainerUpdateIDs pair
};

class ServiceLog final : public IKVXCPSEvent {
public:
    ServiceLog() = default;
    ServiceLog(const ServiceLog&) = delete;
    ServiceLog& operator=(const ServiceLog&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs_; }  // owned by the test

    HRESULT STDMETHODCALLTYPE OnEventHandler(LONG, BSTR, BSTR, BSTR, ULONG, ULONG) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnEvent_ContentDirectory_ContainerUpdateIDs(BSTR udn, BSTR container,
                                                                          ULONG update) override;
    HRESULT STDMETHODCALLTYPE OnEvent_ContentDirectory_SystemUpdateID(BSTR udn, ULONG update) override;
    HRESULT STDMETHODCALLTYPE OnEvent_ConnectionManager_SourceProtocolInfo(BSTR udn, BSTR value) override;
    HRESULT STDMETHODCALLTYPE OnEvent_ConnectionManager_SinkProtocolInfo(BSTR udn, BSTR value) override;
    HRESULT STDMETHODCALLTYPE OnEvent_ConnectionManager_CurrentConnectionIDs(BSTR udn, BSTR value) override;
    HRESULT STDMETHODCALLTYPE OnDeviceChanged(LONG id, IKVXUpnpDevice* device) override;
    HRESULT STDMETHODCALLTYPE OnEvent_Network_Broke(int, int*) override { return S_OK; }

    // Waits (bounded) until the device `udn` (bare) was reported added; null after the limit.
    com::ComPtr<IKVXUpnpDevice> waitForDevice(const std::string& udn, std::chrono::milliseconds limit) const;
    std::vector<VariableEvent> variables() const;
    // Waits (bounded) until `done` holds over the recorded variable events.
    bool waitUntil(const std::function<bool(const std::vector<VariableEvent>&)>& done,
                   std::chrono::milliseconds limit) const;
    // Drops the device references (before the component is released).
    void forgetDevices();
    std::string describe() const;  // every variable event, one per line, for failure messages

private:
    HRESULT record(LONG id, BSTR udn, BSTR container, BSTR text, ULONG number);

    std::atomic<ULONG> refs_{1};
    const Clock::time_point start_ = Clock::now();
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::map<std::string, com::ComPtr<IKVXUpnpDevice>> devices_;
    std::vector<VariableEvent> variables_;
};

}  // namespace kvx::interop

#endif  // KVXCPS_TESTS_INTEROP_SUPPORT_SERVICE_LOG_H
