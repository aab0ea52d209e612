#include "controlpoint/discovery.h"

#include "controlpoint/description.h"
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

// The address a byebye for `udn` must come from: the host of the device's LOCATION, or of the
// LOCATION being fetched for it.
std::optional<uint32_t> expectedByebyeSender(CPMSControlPoint* cp, const std::string& udn)
{
    std::lock_guard lock(cp->TableLock);
    if (CPMSDevice** found = cp->DeviceByUDN.find(udn); found && *found) {
        const CPMSDevice* root = CPMSRoot(*found);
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
    cp->Timers->add(root, platform::Duration{int64_t{maxAge} * 1000},
                    [cp, udn] { CPMSOnSSDP(cp, udn, false, "", 0, AnnouncementKind::Notify); });
}

void scheduleRefetch(CPMSControlPoint* cp, CPMSDevice* root)
{
    cp->Timers->removeAll(root);
    cp->Timers->add(root, kRefetchDelay, [cp, root] {
        const std::string udn = root->UDN.value_or("");
        const std::string location = root->NewLocation.value_or("");
        const int32_t maxAge = root->MaxAge;
        root->NewLocation.reset();
        CPMSOnSSDP(cp, udn, false, "", 0, AnnouncementKind::Notify);  // the tree may be gone after this
        CPMSOnSSDP(cp, udn, true, location, maxAge, AnnouncementKind::Notify);
    });
}

// A known, described device announced again.
void refreshKnownDevice(CPMSControlPoint* cp, CPMSDevice* device, const std::string& location, int32_t maxAge,
                        AnnouncementKind kind)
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
    if (kind != AnnouncementKind::Notify) return;
    if (now - root->LastSeen <= kRelocationHoldSeconds) return;
    root->LastSeen = now;
    root->NewLocation = location;
    scheduleRefetch(cp, root);
}

void onAlive(CPMSControlPoint* cp, const std::string& udn, const std::string& location, int32_t maxAge,
             AnnouncementKind kind)
{
    if (maxAge <= 0) return;
    CPMSDevice* known = nullptr;
    {
        std::lock_guard lock(cp->TableLock);
        CPMSDevice** byUdn = cp->DeviceByUDN.find(udn);
        if (byUdn) {
            known = *byUdn;  // null while its description is fetched: nothing to do
        } else if (!cp->UDNByLocation.find(location)) {
            cp->DeviceByUDN.findOrAdd(udn) = nullptr;
            cp->UDNByLocation.findOrAdd(location) = udn;
        } else {
            return;  // this LOCATION is being fetched for another UDN
        }
        if (byUdn && !known) return;
    }
    if (known) {
        refreshKnownDevice(cp, known, location, maxAge, kind);
        return;
    }
    const platform::HttpClient::Token token = CPMSFetchDescription(cp, udn, location, maxAge);
    std::lock_guard lock(cp->TableLock);
    if (token == 0) {
        // LOCATION is not a URL we can fetch: forget the device so that a later announcement
        // with a usable one starts afresh.
        cp->DeviceByUDN.erase(udn);
        cp->UDNByLocation.erase(location);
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
            // Only the pending entry goes: a description from elsewhere (another LOCATION, the
            // local server) may have described this UDN meanwhile, and that device is removed
            // below like any other.
            if (CPMSDevice** entry = cp->DeviceByUDN.find(udn); entry && !*entry) cp->DeviceByUDN.erase(udn);
        }
        if (CPMSDevice** found = cp->DeviceByUDN.find(udn)) device = *found;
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
        auto value = platform::parseDecimal<int32_t>(platform::trim(item.substr(equals + 1)));
        return value && *value > 0 ? *value : 0;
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
    CPMSOnSSDP(cp, a->udn, a->alive, a->location, a->maxAge, a->kind);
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
                if (auto address = platform::parseIPv4(url->address)) cp->Http->dropAll(*address, url->port);
            }
        }
        cp->Timers->removeAll(service.get());
    }
    if (device->Announced) {
        if (cp->RemoveSink) cp->RemoveSink(device);
        CPMSRelease(device);
    }
    std::lock_guard lock(cp->TableLock);
    if (device->UDN) {
        CPMSDevice** entry = cp->DeviceByUDN.find(*device->UDN);
        if (entry && *entry == device) cp->DeviceByUDN.erase(*device->UDN);
    }
    if (device->LocationURL) {
        const std::string* entry = cp->UDNByLocation.find(*device->LocationURL);
        if (entry && device->UDN && *entry == *device->UDN) cp->UDNByLocation.erase(*device->LocationURL);
    }
}

}  // namespace kvx::cp
