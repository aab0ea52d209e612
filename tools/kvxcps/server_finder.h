// Finding the media server a command names, by discovery: the component is opened with a sink
// that keeps the device objects it is given, and the command waits until the wanted one is
// among them.
#ifndef KVXCPS_TOOL_SERVER_FINDER_H
#define KVXCPS_TOOL_SERVER_FINDER_H

#include <kvxcps/kvxcps.h>

#include <chrono>
#include <condition_variable>
#include <functional>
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

// A server as the finder knows it.
struct FoundServer {
    DeviceRef device;
    std::string udn;
    std::string friendlyName;
};

// How a wanted name matched: exactly (a UDN, with or without "uuid:", or a whole friendly name,
// letter case aside), or as a part of a name or UDN.
struct ServerMatch {
    std::vector<FoundServer> servers;
    bool exact = false;
    bool stopped = false;  // the wait's stop check said so before a match
};

// Keeps the media servers present by UDN and tells a waiting thread when the wanted one is
// among them. SERVER matches, from the first kind that gives any: a UDN; a friendly name as
// spelt; a friendly name in another letter case; the start of a friendly name or UDN, letter
// case aside; a part of a friendly name, letter case aside.
class ServerFinder final : public SinkBase {
public:
    // A server that matches only in part is taken once no other has matched for this long
    // (discovery replies come within a second or two of the search), or at the end of the wait.
    static constexpr std::chrono::milliseconds kPartialMatchSettle{1500};
    static constexpr std::chrono::milliseconds kStopCheck{100};

    explicit ServerFinder(std::string wanted);

    HRESULT STDMETHODCALLTYPE OnDeviceChanged(LONG id, IKVXUpnpDevice* device) override;

    // Waits at most `seconds` for the wanted server: returns as soon as an exact match or two
    // partial ones are there, after kPartialMatchSettle for a single partial one, else at the end.
    // `stop`, when given, is asked every kStopCheck and ends the wait when it says so.
    ServerMatch waitForMatch(double seconds, const std::function<bool()>& stop = {});
    // The servers present, by UDN.
    std::vector<FoundServer> present();

    // Called once the component is closed: no event can come any more.
    void releaseAll();

private:
    // Under lock_.
    ServerMatch match() const;

    std::string wanted_;
    std::string wantedUdn_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::map<std::string, FoundServer> servers_;
};

// The component opened and the wanted server found; everything closed at the end.
class ServerSession {
public:
    explicit ServerSession(const std::string& server) : finder_(server), server_(server) {}
    ~ServerSession();
    ServerSession(const ServerSession&) = delete;
    ServerSession& operator=(const ServerSession&) = delete;

    // kExitOk with component() and device() set, or the exit code of the failure (printed).
    // With `stop`, a wait for the server that it ends returns kExitInterrupted (said on stderr).
    int open(const ModuleChoice& choice, double waitSeconds, const std::function<bool()>& stop = {});

    IKVXCPS* component() const { return component_->get(); }
    IKVXUpnpDevice* device() const { return device_.get(); }
    // The friendly name of the server found (its UDN when it has none).
    const std::string& serverName() const { return serverName_; }

private:
    ServerFinder finder_;  // outlives the component it is advised to
    std::string server_;
    std::unique_ptr<OpenComponent> component_;
    DeviceRef device_;
    std::string serverName_;
};

}  // namespace kvxtool

#endif  // KVXCPS_TOOL_SERVER_FINDER_H
