// Finding the media server a command names, by discovery: the component is opened with a sink
// that keeps the device objects it is given, and the command waits until the wanted one is
// among them.
#ifndef KVXCPS_TOOL_SERVER_FINDER_H
#define KVXCPS_TOOL_SERVER_FINDER_H

#include <kvxcps/kvxcps.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "host.h"
#include "printing_sink.h"

namespace kvxtool {

// One reference on a device object, released when it goes.
class DeviceRef {
public:
    DeviceRef() = default;
    explicit DeviceRef(IKVXUpnpDevice* device) : device_(device)
    {
        if (device_) device_->AddRef();
    }
    ~DeviceRef()
    {
        if (device_) device_->Release();
    }
    DeviceRef(const DeviceRef& other) : DeviceRef(other.device_) {}
    DeviceRef& operator=(DeviceRef other)
    {
        std::swap(device_, other.device_);
        return *this;
    }
    IKVXUpnpDevice* get() const { return device_; }

private:
    IKVXUpnpDevice* device_ = nullptr;
};

// Keeps the media servers present by UDN and tells a waiting thread when the wanted one is
// among them. SERVER is a UDN, with or without "uuid:", or a friendly name; a UDN matches
// before a name, an exact spelling before one that differs in letter case.
class ServerFinder final : public SinkBase {
public:
    explicit ServerFinder(std::string wanted);

    HRESULT STDMETHODCALLTYPE OnDeviceChanged(LONG id, IKVXUpnpDevice* device) override;

    // Waits at most `seconds` for the wanted server; the servers that match it (none, one, or
    // several sharing a friendly name).
    std::vector<DeviceRef> waitForMatch(double seconds);

    // Called once the component is closed: no event can come any more.
    void releaseAll();

private:
    struct Server {
        DeviceRef device;
        std::string friendlyName;
    };

    // Under lock_.
    std::vector<DeviceRef> matches() const;

    std::string wanted_;
    std::string wantedUdn_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::map<std::string, Server> servers_;
};

// The component opened and the wanted server found; everything closed at the end.
class ServerSession {
public:
    explicit ServerSession(const std::string& server) : finder_(server), server_(server) {}
    ~ServerSession();
    ServerSession(const ServerSession&) = delete;
    ServerSession& operator=(const ServerSession&) = delete;

    // kExitOk with component() and device() set, or the exit code of the failure (printed).
    int open(const ModuleChoice& choice, double waitSeconds);

    IKVXCPS* component() const { return component_->get(); }
    IKVXUpnpDevice* device() const { return device_.get(); }

private:
    ServerFinder finder_;  // outlives the component it is advised to
    std::string server_;
    std::unique_ptr<OpenComponent> component_;
    DeviceRef device_;
};

}  // namespace kvxtool

#endif  // KVXCPS_TOOL_SERVER_FINDER_H
