#include "controlpoint/reannouncement.h"

#include <string>

#include "controlpoint/subscription.h"
#include "platform/log.h"
#include "platform/text.h"

namespace kvx::cp {
namespace {

constexpr uint32_t kMaxUpnpId = 0x7fffffff;

// The described root of the device `udn` names, when it is announced from its own LOCATION.
CPMSDevice* announcedRoot(CPMSControlPoint* cp, const Announcement& a)
{
    std::lock_guard lock(cp->TableLock);
    CPMSDevice** found = cp->DeviceByUDN.find(a.udn);
    if (!found) {
        // Announced under another UDN than its description gives.
        if (const std::string* target = cp->UDNAliases.find(a.udn)) found = cp->DeviceByUDN.find(*target);
    }
    if (!found || !*found) return nullptr;
    CPMSDevice* root = CPMSRoot(*found);
    if (root->Removed || !root->LocationURL || *root->LocationURL != a.location) return nullptr;
    return root;
}

// Takes the device out and asks for its description again, as a move to a new LOCATION does.
void refetch(CPMSControlPoint* cp, CPMSDevice* root, const Announcement& a)
{
    const std::string udn = root->UDN.value_or(a.udn);
    // Fetched again for the UDN it was announced under at first, as a new announcement would be.
    const std::string announced = root->AnnouncedUDNs.empty() ? udn : root->AnnouncedUDNs.front();
    const std::string location = a.location;
    const int32_t maxAge = a.maxAge;
    log::Printf(log::Level::debug, "device %s announced a new configuration: described again", udn.c_str());
    CPMSOnSSDP(cp, udn, false, "", 0, AnnouncementKind::Notify);  // the tree may be gone after this
    CPMSOnSSDP(cp, announced, true, location, maxAge, AnnouncementKind::Notify);
}

}  // namespace

std::optional<uint32_t> UpnpIdHeader(const platform::SsdpPacket& packet, const char* name)
{
    const std::optional<std::string_view> value = packet.header(name);
    if (!value) return std::nullopt;
    const std::optional<uint32_t> id = platform::parseDecimal<uint32_t>(*value);
    if (!id || *id > kMaxUpnpId) return std::nullopt;
    return id;
}

void CPMSOnReannouncement(CPMSControlPoint* cp, const Announcement& announcement, const platform::SsdpPacket& packet)
{
    if (!announcement.alive || announcement.maxAge <= 0) return;
    CPMSDevice* root = announcedRoot(cp, announcement);
    if (!root) return;
    const std::optional<uint32_t> boot = UpnpIdHeader(packet, "BOOTID.UPNP.ORG");
    const std::optional<uint32_t> config = UpnpIdHeader(packet, "CONFIGID.UPNP.ORG");
    const bool restarted = boot && root->BootId && *boot > *root->BootId;
    const bool reconfigured = config && root->ConfigId && *config != *root->ConfigId;
    if (boot) root->BootId = boot;
    if (config) root->ConfigId = config;
    if (reconfigured) {
        refetch(cp, root, announcement);
    } else if (restarted) {
        CPMSResubscribeRestartedDevice(root);
    } else {
        CPMSRetryUnreachedSubscriptions(root);
    }
}

}  // namespace kvx::cp
