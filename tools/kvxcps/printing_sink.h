// The tool's sink: prints every event it receives as one line, plain or JSON Lines.
#ifndef KVXCPS_TOOL_PRINTING_SINK_H
#define KVXCPS_TOOL_PRINTING_SINK_H

#include <kvxcps/kvxcps.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace kvxtool {

std::string Utf8(BSTR text);

// The description fields of a device object, as a JSON object (absent fields are null).
nlohmann::json DescribeDevice(IKVXUpnpDevice* device);

class PrintingSink final : public IKVXCPSEvent {
public:
    PrintingSink(std::FILE* out, bool json) : out_(out), json_(json) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs_; }  // lives on the tool's stack

    HRESULT STDMETHODCALLTYPE OnEventHandler(LONG id, BSTR udn, BSTR p1, BSTR p2, ULONG u1, ULONG u2) override;
    HRESULT STDMETHODCALLTYPE OnEvent_ContentDirectory_ContainerUpdateIDs(BSTR udn, BSTR container,
                                                                          ULONG update) override;
    HRESULT STDMETHODCALLTYPE OnEvent_ContentDirectory_SystemUpdateID(BSTR udn, ULONG update) override;
    HRESULT STDMETHODCALLTYPE OnEvent_ConnectionManager_SourceProtocolInfo(BSTR udn, BSTR value) override;
    HRESULT STDMETHODCALLTYPE OnEvent_ConnectionManager_SinkProtocolInfo(BSTR udn, BSTR value) override;
    HRESULT STDMETHODCALLTYPE OnEvent_ConnectionManager_CurrentConnectionIDs(BSTR udn, BSTR value) override;
    HRESULT STDMETHODCALLTYPE OnDeviceChanged(LONG id, IKVXUpnpDevice* device) override;
    HRESULT STDMETHODCALLTYPE OnEvent_Network_Broke(int count, int* addresses) override;

private:
    void emit(const nlohmann::json& event, const std::string& plain);
    void variable(const char* name, BSTR udn, const nlohmann::json& value, const std::string& plain);

    std::FILE* out_;
    bool json_;
    std::mutex lock_;  // events arrive on two threads
    std::atomic<ULONG> refs_{1};
};

}  // namespace kvxtool

#endif  // KVXCPS_TOOL_PRINTING_SINK_H
