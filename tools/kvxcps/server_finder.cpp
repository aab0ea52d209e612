#include "server_finder.h"

#include <chrono>
#include <cstdio>
#include <functional>
#include <string_view>

#include "action_commands.h"
#include "text.h"

namespace kvxtool {
namespace {

std::string deviceText(IKVXUpnpDevice* device, HRESULT (STDMETHODCALLTYPE IKVXUpnpDevice::*getter)(BSTR*))
{
    OwnedBstr text;
    if (FAILED((device->*getter)(text.out()))) return {};
    return text.utf8();
}

}  // namespace

ServerFinder::ServerFinder(std::string wanted) : wanted_(std::move(wanted))
{
    wantedUdn_ = wanted_;
    if (wantedUdn_.size() >= 5 && AsciiEqualNoCase(std::string_view(wantedUdn_).substr(0, 5), "uuid:"))
        wantedUdn_.erase(0, 5);
}

HRESULT ServerFinder::OnDeviceChanged(LONG id, IKVXUpnpDevice* device)
{
    if (!device) return S_OK;
    const std::string udn = deviceText(device, &IKVXUpnpDevice::GetUDN);
    const std::string name = deviceText(device, &IKVXUpnpDevice::GetFriendlyName);
    DeviceRef dropped;
    {
        std::lock_guard lock(lock_);
        if (id == UPnPEvent_DeviceRemoved) {
            auto it = servers_.find(udn);
            if (it != servers_.end()) {
                dropped = it->second.device;  // released outside the lock
                servers_.erase(it);
            }
        } else if (id == UPnPEvent_DeviceAdded || id == UPnPEvent_LocalDeviceAdded) {
            servers_[udn] = Server{DeviceRef(device), name};
        }
    }
    changed_.notify_all();
    return S_OK;
}

std::vector<DeviceRef> ServerFinder::waitForMatch(double seconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::unique_lock lock(lock_);
    changed_.wait_until(lock, deadline, [&] { return !matches().empty(); });
    return matches();
}

void ServerFinder::releaseAll()
{
    std::map<std::string, Server> servers;  // released after the lock, as in OnDeviceChanged
    {
        std::lock_guard lock(lock_);
        servers.swap(servers_);
    }
}

std::vector<DeviceRef> ServerFinder::matches() const
{
    const auto select = [&](const std::function<bool(const std::string&, const Server&)>& test) {
        std::vector<DeviceRef> found;
        for (const auto& [udn, server] : servers_)
            if (test(udn, server)) found.push_back(server.device);
        return found;
    };
    const std::function<bool(const std::string&, const Server&)> tests[] = {
        [&](const std::string& udn, const Server&) { return udn == wantedUdn_; },
        [&](const std::string& udn, const Server&) { return AsciiEqualNoCase(udn, wantedUdn_); },
        [&](const std::string&, const Server& s) { return s.friendlyName == wanted_; },
        [&](const std::string&, const Server& s) { return AsciiEqualNoCase(s.friendlyName, wanted_); },
    };
    for (const auto& test : tests) {
        std::vector<DeviceRef> found = select(test);
        if (!found.empty()) return found;
    }
    return {};
}

ServerSession::~ServerSession()
{
    device_ = DeviceRef();
    component_.reset();  // closed: no event comes after this
    finder_.releaseAll();
}

int ServerSession::open(const ModuleChoice& choice, double waitSeconds)
{
    std::string error;
    component_ = OpenComponent::open(choice, &finder_, error);
    if (!component_) {
        std::fprintf(stderr, "kvxcps: %s\n", error.c_str());
        return kExitActionFailed;
    }
    const std::vector<DeviceRef> found = finder_.waitForMatch(waitSeconds);
    if (found.empty()) {
        std::fprintf(stderr, "kvxcps: no media server \"%s\" found within %g s\n", server_.c_str(), waitSeconds);
        return kExitNoServer;
    }
    if (found.size() > 1) {
        std::fprintf(stderr, "kvxcps: %zu media servers are named \"%s\"; give one's UDN:\n", found.size(),
                     server_.c_str());
        for (const DeviceRef& device : found)
            std::fprintf(stderr, "  %s\n", deviceText(device.get(), &IKVXUpnpDevice::GetUDN).c_str());
        return kExitUsage;
    }
    device_ = found.front();
    return kExitOk;
}

}  // namespace kvxtool
