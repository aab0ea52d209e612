// The tool's sink: prints every event it receives as one line, plain or JSON Lines.
#ifndef KVXCPS_TOOL_PRINTING_SINK_H
#define KVXCPS_TOOL_PRINTING_SINK_H

#include <kvxcps/kvxcps.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace kvxtool {

// The description fields of a device object, as a JSON object (absent fields are null).
nlohmann::json DescribeDevice(IKVXUpnpDevice* device);

// The icons of a device's icon-list text, as JSON objects (url, mimetype, and width, height and
// depth as numbers).
nlohmann::json ParseIconList(const std::string& iconListXml);

// A sink that lives on the tool's stack and ignores every event until a subclass overrides it.
// The component's threads hold a reference on a sink while they call it and give it back only
// after the call returns, so a command waits with waitUnreferenced() after UnAdvise or Close
// before its sink goes out of scope.
class SinkBase : public IKVXCPSEvent {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    HRESULT STDMETHODCALLTYPE OnEventHandler(LONG, BSTR, BSTR, BSTR, ULONG, ULONG) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnEvent_ContentDirectory_ContainerUpdateIDs(BSTR, BSTR, ULONG) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnEvent_ContentDirectory_SystemUpdateID(BSTR, ULONG) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnEvent_ConnectionManager_SourceProtocolInfo(BSTR, BSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnEvent_ConnectionManager_SinkProtocolInfo(BSTR, BSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnEvent_ConnectionManager_CurrentConnectionIDs(BSTR, BSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnDeviceChanged(LONG, IKVXUpnpDevice*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnEvent_Network_Broke(int, int*) override { return S_OK; }

    // Waits (bounded) until only the command's own reference is left.
    bool waitUnreferenced(std::chrono::milliseconds limit = std::chrono::seconds(10));

protected:
    ~SinkBase() = default;

private:
    std::mutex refsLock_;
    std::condition_variable refsChanged_;
    ULONG refs_ = 1;
};

// Prints every event as one line. State-variable events name the server by its UDN and by the
// friendly name of its last device event.
class PrintingSink final : public SinkBase {
public:
    PrintingSink(std::FILE* out, bool json) : out_(out), json_(json) {}

    HRESULT STDMETHODCALLTYPE OnEventHandler(LONG id, BSTR udn, BSTR p1, BSTR p2, ULONG u1, ULONG u2) override;
    HRESULT STDMETHODCALLTYPE OnEvent_ContentDirectory_ContainerUpdateIDs(BSTR udn, BSTR container,
                                                                          ULONG update) override;
    HRESULT STDMETHODCALLTYPE OnEvent_ContentDirectory_SystemUpdateID(BSTR udn, ULONG update) override;
    HRESULT STDMETHODCALLTYPE OnEvent_ConnectionManager_SourceProtocolInfo(BSTR udn, BSTR value) override;
    HRESULT STDMETHODCALLTYPE OnEvent_ConnectionManager_SinkProtocolInfo(BSTR udn, BSTR value) override;
    HRESULT STDMETHODCALLTYPE OnEvent_ConnectionManager_CurrentConnectionIDs(BSTR udn, BSTR value) override;
    HRESULT STDMETHODCALLTYPE OnDeviceChanged(LONG id, IKVXUpnpDevice* device) override;
    HRESULT STDMETHODCALLTYPE OnEvent_Network_Broke(int count, int* addresses) override;

    // True once a line could not be written; nothing more is written after that.
    bool writeFailed() const { return writeFailed_; }
    // The errno value of that failed write (0 when none is known).
    int writeError() const { return writeError_; }

private:
    void emit(const nlohmann::json& event, const std::string& plain);
    void variable(const char* name, BSTR udn, nlohmann::json event, const std::string& plain);
    void rememberName(LONG id, const nlohmann::json& device);
    nlohmann::json friendlyName(const std::string& udn) const;

    std::FILE* out_;
    bool json_;
    std::mutex lock_;  // events arrive on two threads
    std::atomic<bool> writeFailed_{false};
    std::atomic<int> writeError_{0};
    mutable std::mutex namesLock_;
    std::map<std::string, std::string> names_;  // UDN -> friendly name, from the device events
};

// Keeps the media servers present: added (or local) and not removed since.
class CollectingSink final : public SinkBase {
public:
    HRESULT STDMETHODCALLTYPE OnDeviceChanged(LONG id, IKVXUpnpDevice* device) override;
    // The devices present, by UDN, as DescribeDevice gives them.
    std::map<std::string, nlohmann::json> devices() const;

private:
    mutable std::mutex lock_;
    std::map<std::string, nlohmann::json> devices_;
};

}  // namespace kvxtool

#endif  // KVXCPS_TOOL_PRINTING_SINK_H
