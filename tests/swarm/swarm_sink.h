// The swarm test's sink: for every UDN, the device events in the order they came (with the
// device object of each) and the SystemUpdateID values evented for it, so that the test can
// compare the component's reports with what the swarm did.
#ifndef KVXCPS_TESTS_SWARM_SWARM_SINK_H
#define KVXCPS_TESTS_SWARM_SWARM_SINK_H

#include <kvxcps/kvxcps.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/com/com_ptr.h"

namespace kvx::swarm {

std::string Utf8(BSTR text);  // "" for a null BSTR

class SwarmSink final : public IKVXCPSEvent {
public:
    struct History {
        std::map<std::string, std::vector<int>> deviceEvents;  // UDN -> 1, 2, 18 in order
        std::map<std::string, std::vector<ULONG>> systemUpdateIds;
        long otherEvents = 0;
    };

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs_; }  // owned by the test

    HRESULT STDMETHODCALLTYPE OnEventHandler(LONG id, BSTR udn, BSTR p1, BSTR p2, ULONG u1, ULONG u2) override;
    HRESULT STDMETHODCALLTYPE OnEvent_ContentDirectory_ContainerUpdateIDs(BSTR udn, BSTR container,
                                                                          ULONG update) override;
    HRESULT STDMETHODCALLTYPE OnEvent_ContentDirectory_SystemUpdateID(BSTR udn, ULONG update) override;
    HRESULT STDMETHODCALLTYPE OnEvent_ConnectionManager_SourceProtocolInfo(BSTR udn, BSTR value) override;
    HRESULT STDMETHODCALLTYPE OnEvent_ConnectionManager_SinkProtocolInfo(BSTR udn, BSTR value) override;
    HRESULT STDMETHODCALLTYPE OnEvent_ConnectionManager_CurrentConnectionIDs(BSTR udn, BSTR value) override;
    HRESULT STDMETHODCALLTYPE OnDeviceChanged(LONG id, IKVXUpnpDevice* device) override;
    HRESULT STDMETHODCALLTYPE OnEvent_Network_Broke(int count, int* addresses) override;

    History history() const;
    // Waits (bounded) until `done` holds for the history; true when it did.
    bool waitUntil(const std::function<bool(const History&)>& done, std::chrono::milliseconds timeout) const;
    // The device object of the last event for `udn` with identifier `id`; null when none.
    com::ComPtr<IKVXUpnpDevice> lastDevice(const std::string& udn, int id) const;
    // Drops every device object held (before the test checks for leaks).
    void clear();

private:
    void otherEvent();

    std::atomic<ULONG> refs_{1};
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    History history_;
    std::map<std::pair<std::string, int>, com::ComPtr<IKVXUpnpDevice>> lastDevices_;
};

}  // namespace kvx::swarm

#endif  // KVXCPS_TESTS_SWARM_SWARM_SINK_H
