/*
 * Finds the one media server a command asks for, by UDN or friendly name, and opens a session on
 * it. ServerSession::open registers the finder as the component's sink, then blocks in
 * waitForMatch while device events fill the finder's map and wake it. Each wake runs match() again
 * over the whole map. The outcome becomes either a stored device or a message on standard error
 * with an exit code. The map is shared between the event threads and the waiting command under
 * lock_.
 */
#include "server_finder.h"

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string_view>

#include "options.h"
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

// The "uuid:" prefix is cut in any letter case for comparing UDNs only: "UUID:12ab" looks for the
// UDN "12ab", while names are still compared with the text as given.
ServerFinder::ServerFinder(std::string wanted) : wanted_(std::move(wanted))
{
    wantedUdn_ = wanted_;
    if (wantedUdn_.size() >= 5 && AsciiEqualNoCase(std::string_view(wantedUdn_).substr(0, 5), "uuid:"))
        wantedUdn_.erase(0, 5);
}

HRESULT ServerFinder::OnDeviceChanged(LONG id, IKVXUpnpDevice* device)
{
    if (!device) return S_OK;
    // The device is asked before the lock is taken, so a slow call does not block the waiting
    // command.
    const std::string udn = deviceText(device, &IKVXUpnpDevice::GetUDN);
    const std::string name = deviceText(device, &IKVXUpnpDevice::GetFriendlyName);
    // Declared outside the locked block so that it outlives the lock.
    FoundServer dropped;
    {
        std::lock_guard lock(lock_);
        if (id == UPnPEvent_DeviceRemoved) {
            auto it = servers_.find(udn);
            if (it != servers_.end()) {
                dropped = it->second;  // released outside the lock
                servers_.erase(it);
            }
        } else if (id == UPnPEvent_DeviceAdded || id == UPnPEvent_LocalDeviceAdded) {
            servers_[udn] = FoundServer{DeviceRef(device), udn, name};
        }
    }
    changed_.notify_all();
    return S_OK;
}

// An exact match, or several matches of equal rank, returns at once. A single partial match must
// first stand for kPartialMatchSettle, which leaves time for a better or a second one: with a wait
// of 5 s, one first seen at 1 s is returned at 1 s plus that time, or at 5 s if that comes sooner.
ServerMatch ServerFinder::waitForMatch(double seconds, const std::function<bool()>& stop)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::unique_lock lock(lock_);
    std::optional<Clock::time_point> soleSince;  // when the single partial match was first seen
    for (;;) {
        ServerMatch found = match();
        if (found.exact || found.servers.size() > 1) return found;
        const auto now = Clock::now();
        if (found.servers.size() == 1) {
            if (!soleSince) soleSince = now;
            if (now - *soleSince >= kPartialMatchSettle || now >= deadline) return found;
        } else {
            // The match has gone, so a later one has to settle anew.
            soleSince.reset();
            if (now >= deadline) return found;
        }
        auto wake = soleSince ? std::min(deadline, *soleSince + kPartialMatchSettle) : deadline;
        if (stop) {
            // The lock is off during the callback so that events can still be stored. A
            // notification sent in that gap is missed, but the wait below lasts at most
            // kStopCheck, after which the map is looked at again.
            lock.unlock();
            const bool stopping = stop();
            lock.lock();
            if (stopping) return ServerMatch{{}, false, true};
            wake = std::min(wake, Clock::now() + kStopCheck);
        }
        changed_.wait_until(lock, wake);
    }
}

std::vector<FoundServer> ServerFinder::present()
{
    std::lock_guard lock(lock_);
    std::vector<FoundServer> all;
    for (const auto& [udn, server] : servers_) all.push_back(server);
    return all;
}

// The swap empties the map under the lock, and the references go only when the local map ends.
void ServerFinder::releaseAll()
{
    std::map<std::string, FoundServer> servers;  // released after the lock, as in OnDeviceChanged
    {
        std::lock_guard lock(lock_);
        servers.swap(servers_);
    }
}

// The caller must hold lock_. Tests run from strictest to loosest, and the first that fits any
// server decides alone. With servers "Den" and "den", asking for "Den" gives one match, while
// "DEN" gives both, through the test that ignores case.
ServerMatch ServerFinder::match() const
{
    using Test = std::function<bool(const FoundServer&)>;
    const auto contains = [](const std::string& text, const std::string& part, bool atStart) {
        // An empty part matches nothing; otherwise it would fit every server.
        if (part.empty() || part.size() > text.size()) return false;
        // Looking for "room" in "Living Room" tries positions 0 to 7 and fits at 7; with atStart
        // only position 0 is tried.
        for (std::size_t at = 0; at + part.size() <= text.size(); ++at) {
            if (AsciiEqualNoCase(std::string_view(text).substr(at, part.size()), part)) return true;
            if (atStart) break;
        }
        return false;
    };
    const Test exact[] = {
        [&](const FoundServer& s) { return s.udn == wantedUdn_; },
        [&](const FoundServer& s) { return AsciiEqualNoCase(s.udn, wantedUdn_); },
        [&](const FoundServer& s) { return s.friendlyName == wanted_; },
        [&](const FoundServer& s) { return AsciiEqualNoCase(s.friendlyName, wanted_); },
    };
    const Test partial[] = {
        [&](const FoundServer& s) {
            return contains(s.friendlyName, wanted_, true) || contains(s.udn, wantedUdn_, true);
        },
        [&](const FoundServer& s) { return contains(s.friendlyName, wanted_, false); },
    };
    for (const bool isExact : {true, false}) {
        for (const Test& test : isExact ? std::vector<Test>(std::begin(exact), std::end(exact))
                                        : std::vector<Test>(std::begin(partial), std::end(partial))) {
            ServerMatch found;
            found.exact = isExact;
            for (const auto& [udn, server] : servers_)
                if (test(server)) found.servers.push_back(server);
            if (!found.servers.empty()) return found;
        }
    }
    return {};
}

// The finder is emptied last, because until the component is closed an event could still add a
// server to it.
ServerSession::~ServerSession()
{
    device_ = DeviceRef();
    component_.reset();  // closed: no event comes after this
    finder_.releaseAll();
}

namespace {

void listServers(const std::vector<FoundServer>& servers)
{
    // The UDN is printed with the prefix that ServerFinder accepts, so it can be given back as it
    // stands.
    for (const FoundServer& server : servers)
        std::fprintf(stderr, "  uuid:%s \"%s\"\n", server.udn.c_str(), OneLine(server.friendlyName).c_str());
}

}  // namespace

// The device and the name are set only when kExitOk is returned. After a failed search the
// component stays open until the destructor closes it.
int ServerSession::open(const ModuleChoice& choice, double waitSeconds, const std::function<bool()>& stop)
{
    std::string error;
    component_ = OpenComponent::open(choice, &finder_, error);
    if (!component_) {
        std::fprintf(stderr, "kvxcps: %s\n", error.c_str());
        return kExitActionFailed;
    }
    const ServerMatch found = finder_.waitForMatch(waitSeconds, stop);
    if (found.stopped) {
        std::fprintf(stderr, "kvxcps: interrupted while looking for \"%s\"\n", OneLine(server_).c_str());
        return kExitInterrupted;
    }
    if (found.servers.empty()) {
        const std::vector<FoundServer> seen = finder_.present();
        if (seen.empty()) {
            std::fprintf(stderr, "kvxcps: no media server \"%s\" found within %g s; no media server answered\n",
                         server_.c_str(), waitSeconds);
        } else {
            std::fprintf(stderr, "kvxcps: no media server \"%s\" found within %g s; the servers seen:\n",
                         server_.c_str(), waitSeconds);
            listServers(seen);
        }
        return kExitNoServer;
    }
    // Several matches are a usage error, even exact ones, since picking one would be a guess.
    if (found.servers.size() > 1) {
        if (found.exact) {
            std::fprintf(stderr, "kvxcps: %zu media servers are named \"%s\"; give one's UDN:\n", found.servers.size(),
                         server_.c_str());
        } else {
            std::fprintf(stderr, "kvxcps: \"%s\" matches %zu media servers; give more of the name, or a UDN:\n",
                         server_.c_str(), found.servers.size());
        }
        listServers(found.servers);
        return kExitUsage;
    }
    // Exactly one server is left here. One without a friendly name goes by its UDN.
    device_ = found.servers.front().device;
    serverName_ = found.servers.front().friendlyName.empty() ? "uuid:" + found.servers.front().udn
                                                             : found.servers.front().friendlyName;
    return kExitOk;
}

}  // namespace kvxtool
