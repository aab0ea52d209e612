// A client sink for the transfer tests: records each OnEventHandler and OnDeviceChanged call as
// a line of text ("handler <id> <udn> <p1> <p2> <u1> <u2>", "device <id> <udn>") and lets a
// test wait (bounded) for a line.
#ifndef KVXCPS_TESTS_TRANSFER_SUPPORT_TRANSFER_SINK_H
#define KVXCPS_TESTS_TRANSFER_SUPPORT_TRANSFER_SINK_H

#include <kvxcps/kvxcps.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace kvx::test {

class TransferSink final : public IKVXCPSEvent {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs_; }  // owned by the test

    HRESULT STDMETHODCALLTYPE OnEventHandler(LONG id, BSTR udn, BSTR p1, BSTR p2, ULONG u1, ULONG u2) override;
    HRESULT STDMETHODCALLTYPE OnEvent_ContentDirectory_ContainerUpdateIDs(BSTR, BSTR, ULONG) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnEvent_ContentDirectory_SystemUpdateID(BSTR, ULONG) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnEvent_ConnectionManager_SourceProtocolInfo(BSTR, BSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnEvent_ConnectionManager_SinkProtocolInfo(BSTR, BSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnEvent_ConnectionManager_CurrentConnectionIDs(BSTR, BSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnDeviceChanged(LONG id, IKVXUpnpDevice* device) override;
    HRESULT STDMETHODCALLTYPE OnEvent_Network_Broke(int, int*) override { return S_OK; }

    std::vector<std::string> lines() const;
    // Waits until a recorded line starts with `prefix`; false on time-out.
    bool waitFor(const std::string& prefix, std::chrono::milliseconds timeout) const;

private:
    void record(std::string line);
    std::atomic<ULONG> refs_{1};
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::vector<std::string> lines_;
};

}  // namespace kvx::test

#endif  // KVXCPS_TESTS_TRANSFER_SUPPORT_TRANSFER_SINK_H
