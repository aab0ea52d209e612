// A sink that records every call as a line of text, for tests of event delivery.
#ifndef KVXCPS_TESTS_COMPONENT_RECORDING_SINK_H
#define KVXCPS_TESTS_COMPONENT_RECORDING_SINK_H

#include <kvxcps/kvxcps.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace kvx::test {

std::string Utf8(BSTR text);  // "(null)" for a null BSTR

class RecordingSink final : public IKVXCPSEvent {
public:
    RecordingSink() = default;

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

    std::vector<std::string> lines() const;
    // Waits (bounded) until a recorded line starts with `prefix`.
    bool waitFor(const std::string& prefix, std::chrono::milliseconds timeout) const;
    // Waits (bounded) until a recorded line satisfies `match`.
    bool waitForLine(const std::function<bool(const std::string&)>& match, std::chrono::milliseconds timeout) const;
    ULONG references() const { return refs_.load(); }

    // What OnDeviceChanged returns.
    HRESULT deviceResult = S_OK;
    // Called inside OnDeviceChanged and OnEvent_Network_Broke, after recording.
    std::function<void()> onCall;
    // Device objects received, AddRef'd (released by the destructor). Read `devices` directly
    // only while no event can arrive; deviceAt() may be called at any time.
    std::vector<IKVXUpnpDevice*> devices;
    IKVXUpnpDevice* deviceAt(std::size_t index) const;
    ~RecordingSink();

private:
    void record(std::string line);
    std::atomic<ULONG> refs_{1};
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::vector<std::string> lines_;
};

}  // namespace kvx::test

#endif  // KVXCPS_TESTS_COMPONENT_RECORDING_SINK_H
