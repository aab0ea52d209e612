#include "controlpoint/discovery.h"

#include <algorithm>
#include <vector>

#include "controlpoint/description.h"
#include "controlpoint/reannouncement.h"
#include "controlpoint/tracking_limits.h"
#include "platform/log.h"
#include "platform/net_addresses.h"
#include "platform/text.h"

namespace kvx::cp {
namespace {

constexpr std::string_view kMediaServerNtPrefix = "urn:schemas-upnp-org:device:MediaServer:";

// The IPv4 address a URL's host names, when it is a dotted address.
std::optional<uint32_t> hostAddress(std::string_view url)
{
    auto parts = platform::splitHttpUrl(url);
    if (!parts) return std::nullopt;
    return platform::parseIPv4(parts->address);
}

bool isMediaServerNt(std::string_view nt)
{
    if (!platform::istartsWith(nt, kMediaServerNtPrefix)) return false;
    std::string_view version = nt.substr(kMediaServerNtPrefix.size());
    std::size_t digits = 0;
    while (digits < version.size() && version[digits] >= '0' && version[digits] <= '9') ++digits;
    auto number = platform::parseDecimal<uint32_t>(version.substr(0, digits));
    return number && *number >= 1;
}

std::string headerText(const platform::SsdpPacket& packet, std::string_view name)
{
    auto value = packet.header(name);
    return value ? std::string(*value) : std::string();
}

// The device an announced UDN stands for through UDNAliases, or null. The table lock is held.
CPMSDevice* aliasedDevice(CPMSControlPoint* cp, const std::string& udn)
{
    const std::string* target = cp->UDNAliases.find(udn);
    if (!target) return nullptr;
    CPMSDevice** device = cp->DeviceByUDN.find(*target);
    return device ? *device : nullptr;
}

// Erases a pending LOCATION entry and its count against its host. The table lock is held.
void erasePendingLocation(CPMSControlPoint* cp, const std::string& location)
{
    if (!cp->UDNByLocation.erase(location)) return;
    cp->AnnouncedDuringFetch.erase(location);
    const std::optional<uint32_t> host = hostAddress(location);
    if (!host) return;
    auto count = cp->FetchesByHost.find(*host);
    if (count == cp->FetchesByHost.end()) return;
    if (--count->second == 0) cp->FetchesByHost.erase(count);
}

// Whether a description may be fetched for a new device from `host`: the device table, the
// fetches at once and the host's share of them all have room. The table lock is held.
bool roomForFetch(CPMSControlPoint* cp, uint32_t host)
{
    if (cp->DeviceByUDN.size() + cp->UDNAliases.size() >= kMaxTrackedDevices) return false;
    if (cp->UDNByLocation.size() >= kMaxPendingDescriptions) return false;
    auto count = cp->FetchesByHost.find(host);
    return count == cp->FetchesByHost.end() || count->second < kMaxPendingDescriptionsPerHost;
}

// The address a byebye for `udn` must come from: the host of the device's LOCATION, or of the
// LOCATION being fetched for it.
std::optional<uint32_t> expectedByebyeSender(CPMSControlPoint* cp, const std::string& udn)
{
    std::lock_guard lock(cp->TableLock);
    CPMSDevice** found = cp->DeviceByUDN.find(udn);
    CPMSDevice* device = found ? *found : aliasedDevice(cp, udn);
    if (device) {
        const CPMSDevice* root = CPMSRoot(device);
        return root->LocationURL ? hostAddress(*root->LocationURL) : std::nullopt;
    }
    std::optional<uint32_t> pending;
    cp->UDNByLocation.forEach([&](const std::string& location, const std::string& value) {
        if (value == udn) pending = hostAddress(location);
    });
    return pending;
}

void releaseRemovedRoot(CPMSDevice* root)
{
    int pending;
    {
        std::lock_guard lock(root->ControlPoint->DeviceLock);
        pending = root->PendingRenewals;
    }
    CPMSReleaseMany(root, pending + 1);
}

void scheduleExpiry(CPMSControlPoint* cp, CPMSDevice* root, int32_t maxAge)
{
    cp->Timers->removeAll(root);
    const std::string udn = root->UDN.value_or("");
    cp->Timers->add(root, platform::Duration{int64_t{maxAge} * 1000}, [cp, udn, maxAge] {
        log::Printf(log::Level::debug, "device %s not announced for %d s: removed", udn.c_str(), maxAge);
        CPMSOnSSDP(cp, udn, false, "", 0, AnnouncementKind::Notify);
    });
}

void scheduleRefetch(CPMSControlPoint* cp, CPMSDevice* root)
{
    cp->Timers->removeAll(root);
    cp->Timers->add(root, kRefetchDelay, [cp, root] {
        const std::string udn = root->UDN.value_or("");
        const std::string location = root->NewLocation.value_or("");
        const int32_t maxAge = root->MaxAge;
        root->NewLocation.reset();
        log::Printf(log::Level::debug, "device %s moved to %s: described again", udn.c_str(), location.c_str());
        CPMSOnSSDP(cp, udn, false, "", 0, AnnouncementKind::Notify);  // the tree may be gone after this
        CPMSOnSSDP(cp, udn, true, location, maxAge, AnnouncementKind::Notify);
    });
}

// A known, described device announced again. A device may move to a new LOCATION only by a
// NOTIFY under a UDN of its own description (`mayMove`), not under an alias.
void refreshKnownDevice(CPMSControlPoint* cp, CPMSDevice* device, const std::string& location, int32_t maxAge,
                        AnnouncementKind kind, bool mayMove)
{
    CPMSDevice* root = CPMSRoot(device);
    const int64_t now = cp->Loop.clock().wallSeconds();
    if (root->LocationURL && *root->LocationURL == location) {
        // A search reply carries the same max-age as an alive and is an advertisement in its own
        // right: a server whose multicast NOTIFYs are lost (Wi-Fi drops bursts) but which
        // answers every search must not be reported gone and back again.
        root->LastSeen = now;
        scheduleExpiry(cp, root, maxAge);
        return;
    }
    // Relocation is driven by NOTIFYs only.
    if (kind != AnnouncementKind::Notify || !mayMove) return;
    if (now - root->LastSeen <= kRelocationHoldSeconds) return;
    root->LastSeen = now;
    root->NewLocation = location;
    scheduleRefetch(cp, root);
}

void onAlive(CPMSControlPoint* cp, const std::string& udn, const std::string& location, int32_t maxAge,
             AnnouncementKind kind)
{
    maxAge = std::min(maxAge, kMaxAnnouncedMaxAgeSeconds);
    if (maxAge <= 0) return;
    CPMSDevice* known = nullptr;
    bool aliased = false;
    {
        std::lock_guard lock(cp->TableLock);
        if (CPMSDevice** byUdn = cp->DeviceByUDN.find(udn)) {
            if (!*byUdn) return;  // its description is being fetched
            known = *byUdn;
        } else if (CPMSDevice* target = aliasedDevice(cp, udn)) {
            known = target;
            aliased = true;
        } else if (cp->UDNByLocation.find(location)) {
            // This LOCATION is being fetched for another UDN: the description it gives answers
            // for this one too.
            std::vector<std::string>& others = cp->AnnouncedDuringFetch.findOrAdd(location);
            if (others.size() < kMaxAliasesPerDescription &&
                std::find(others.begin(), others.end(), udn) == others.end())
                others.push_back(udn);
            return;
        } else {
            const std::optional<uint32_t> host = hostAddress(location);
            if (!host || !roomForFetch(cp, *host)) return;
            cp->DeviceByUDN.findOrAdd(udn) = nullptr;
            cp->UDNByLocation.findOrAdd(location) = udn;
            ++cp->FetchesByHost[*host];
        }
    }
    if (known) {
        refreshKnownDevice(cp, known, location, maxAge, kind, !aliased);
        return;
    }
    const platform::HttpClient::Token token = CPMSFetchDescription(cp, udn, location, maxAge);
    std::lock_guard lock(cp->TableLock);
    if (token == 0) {
        // LOCATION is not a URL we can fetch: forget the device so that a later announcement
        // with a usable one starts afresh.
        cp->DeviceByUDN.erase(udn);
        erasePendingLocation(cp, location);
        return;
    }
    cp->FetchByUDN.findOrAdd(udn) = token;
}

void onByebye(CPMSControlPoint* cp, const std::string& udn)
{
    CPMSDevice* device = nullptr;
    {
        std::lock_guard lock(cp->TableLock);
        if (platform::HttpClient::Token* token = cp->FetchByUDN.find(udn)) {
            const platform::HttpClient::Token pending = *token;
            cp->Timers->add(cp, platform::Duration{0}, [cp, pending] { cp->Http->cancel(pending); });
            cp->FetchByUDN.erase(udn);
            // The fetch's LOCATION is free at once: an alive from it, or from a new LOCATION,
            // may come before the cancelled request's callback runs, and must not find it taken.
            std::vector<std::string> locations;
            cp->UDNByLocation.forEach([&](const std::string& location, const std::string& value) {
                if (value == udn) locations.push_back(location);
            });
            for (const std::string& location : locations) erasePendingLocation(cp, location);
            // Only the pending entry goes: a description from elsewhere (another LOCATION, the
            // local server) may have described this UDN meanwhile, and that device is removed
            // below like any other.
            if (CPMSDevice** entry = cp->DeviceByUDN.find(udn); entry && !*entry) cp->DeviceByUDN.erase(udn);
        }
        CPMSDevice** found = cp->DeviceByUDN.find(udn);
        device = found ? *found : aliasedDevice(cp, udn);
    }
    if (!device) return;
    CPMSDevice* root = CPMSRoot(device);
    cp->Timers->removeAll(root);
    CPMSRemoveDevice(root);
    releaseRemovedRoot(root);
}

}  // namespace

int32_t ParseMaxAge(std::string_view cacheControl)
{
    for (std::string_view item : platform::split(cacheControl, ",")) {
        const std::size_t equals = item.find('=');
        if (equals == std::string_view::npos) continue;
        if (!platform::iequals(platform::trim(item.substr(0, equals)), "max-age")) continue;
        const std::string_view digits = platform::trim(item.substr(equals + 1));
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return 0;
        // However many digits: a number too big for any integer is cut like any other.
        const std::size_t significant = std::min(digits.find_first_not_of('0'), digits.size());
        if (digits.size() - significant > 9) return kMaxAnnouncedMaxAgeSeconds;
        const auto value = platform::parseDecimal<int32_t>(digits.substr(significant));
        return value ? std::min(*value, kMaxAnnouncedMaxAgeSeconds) : 0;
    }
    return 0;
}

std::string UdnFromUsn(std::string_view usn)
{
    usn = usn.substr(0, usn.find("::"));
    if (platform::istartsWith(usn, "uuid:")) usn.remove_prefix(5);
    return std::string(usn);
}

std::optional<Announcement> FilterSsdpPacket(const platform::SsdpPacket& packet)
{
    Announcement a;
    a.source = packet.source;
    a.udn = UdnFromUsn(headerText(packet, "USN"));
    a.location = headerText(packet, "LOCATION");
    a.maxAge = ParseMaxAge(headerText(packet, "CACHE-CONTROL"));
    if (a.udn.empty()) return std::nullopt;
    switch (packet.kind) {
        case platform::SsdpPacket::Kind::Notify: {
            a.kind = AnnouncementKind::Notify;
            // ssdp:update says the device is still there (with a new configuration); any other
            // NTS, or none, says nothing about it, and must not remove a live device.
            const std::string nts(platform::trim(headerText(packet, "NTS")));
            if (platform::iequals(nts, "ssdp:byebye")) return a;
            if (!platform::iequals(nts, "ssdp:alive") && !platform::iequals(nts, "ssdp:update")) return std::nullopt;
            a.alive = true;
            if (!isMediaServerNt(headerText(packet, "NT"))) return std::nullopt;
            break;
        }
        case platform::SsdpPacket::Kind::Response:
            if (packet.status != 200) return std::nullopt;
            a.kind = AnnouncementKind::SearchReply;
            a.alive = true;
            break;
        case platform::SsdpPacket::Kind::Search:
            return std::nullopt;
    }
    if (hostAddress(a.location) != packet.source) return std::nullopt;
    return a;
}

void CPMSOnSsdpPacket(CPMSControlPoint* cp, const platform::SsdpPacket& packet)
{
    std::optional<Announcement> a = FilterSsdpPacket(packet);
    if (!a) return;
    // Anyone on the network could otherwise remove any device with a forged byebye.
    if (!a->alive && expectedByebyeSender(cp, a->udn) != a->source) return;
    if (!a->alive) log::Printf(log::Level::debug, "byebye for %s", a->udn.c_str());
    CPMSOnSSDP(cp, a->udn, a->alive, a->location, a->maxAge, a->kind);
    CPMSOnReannouncement(cp, *a, packet);
}

void CPMSOnSSDP(CPMSControlPoint* cp, const std::string& udn, bool alive, const std::string& location, int32_t maxAge,
                AnnouncementKind kind)
{
    if (alive) {
        onAlive(cp, udn, location, maxAge, kind);
    } else {
        onByebye(cp, udn);
    }
}

void CPMSDeviceReady(CPMSDevice* root)
{
    CPMSControlPoint* cp = root->ControlPoint;
    {
        std::lock_guard lock(cp->DeviceLock);
        root->ReferenceCount = 1;
    }
    root->LastSeen = cp->Loop.clock().wallSeconds();
    for (int index = 0;; ++index) {
        CPMSDevice* server = CPMSGetMediaServer(root, index);
        if (!server) break;
        server->Announced = true;
        log::Printf(log::Level::debug, "device %s added from %s", server->UDN.value_or("").c_str(),
                    root->LocationURL.value_or("").c_str());
        CPMSAddRef(server);
        if (cp->DiscoverSink) cp->DiscoverSink(server);
    }
    scheduleExpiry(cp, root, root->MaxAge);
}

void CPMSRemoveDevice(CPMSDevice* device)
{
    CPMSControlPoint* cp = device->ControlPoint;
    if (!cp) return;
    if (!device->Parent) device->Removed = true;
    cp->Timers->removeAll(device->Parent ? device->Parent : device);
    for (auto& embedded : device->EmbeddedDevices) CPMSRemoveDevice(embedded.get());
    for (auto& service : device->Services) {
        if (service->ControlURL) {
            if (auto url = platform::splitHttpUrl(*service->ControlURL)) {
                cp->Http->dropAll(url->address, url->port);  // by address or, for a name, by the name
            }
        }
        cp->Timers->removeAll(service.get());
    }
    if (device->Announced) {
        log::Printf(log::Level::debug, "device %s removed", device->UDN.value_or("").c_str());
        if (cp->RemoveSink) cp->RemoveSink(device);
        CPMSRelease(device);
    }
    std::lock_guard lock(cp->TableLock);
    if (device->UDN) {
        // A device described from elsewhere while its own fetch still runs (the local server,
        // another LOCATION) leaves that fetch pending, as it was before.
        CPMSDevice** entry = cp->DeviceByUDN.find(*device->UDN);
        if (entry && *entry == device) {
            if (cp->FetchByUDN.find(*device->UDN))
                *entry = nullptr;
            else
                cp->DeviceByUDN.erase(*device->UDN);
        }
    }
    if (device->LocationURL) {
        const std::string* entry = cp->UDNByLocation.find(*device->LocationURL);
        if (entry && device->UDN && *entry == *device->UDN) erasePendingLocation(cp, *device->LocationURL);
    }
    for (const std::string& announced : device->AnnouncedUDNs) {
        const std::string* alias = cp->UDNAliases.find(announced);
        if (alias && device->UDN && *alias == *device->UDN) cp->UDNAliases.erase(announced);
    }
    device->AnnouncedUDNs.clear();
}

std::vector<std::string> CPMSEndFetch(CPMSControlPoint* cp, const std::string& udn, const std::string& location)
{
    cp->FetchByUDN.erase(udn);
    const std::string* byLocation = cp->UDNByLocation.find(location);
    if (!byLocation || *byLocation != udn) return {};
    std::vector<std::string> others;
    if (std::vector<std::string>* announced = cp->AnnouncedDuringFetch.find(location)) others = std::move(*announced);
    erasePendingLocation(cp, location);
    return others;
}

void CPMSAliasAnnouncedUdn(CPMSControlPoint* cp, const std::string& announced, const std::string& described)
{
    if (announced == described || cp->DeviceByUDN.find(announced) || cp->UDNAliases.find(announced)) return;
    CPMSDevice** target = cp->DeviceByUDN.find(described);
    if (!target || !*target) return;
    CPMSDevice* root = CPMSRoot(*target);
    if (!root->UDN || root->Removed) return;
    if (cp->DeviceByUDN.size() + cp->UDNAliases.size() >= kMaxTrackedDevices) return;
    if (root->AnnouncedUDNs.size() >= kMaxAliasesPerDescription) return;
    cp->UDNAliases.findOrAdd(announced) = *root->UDN;
    root->AnnouncedUDNs.push_back(announced);
}

}  // namespace kvx::cp
