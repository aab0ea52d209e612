// What a described device's announcements and search replies say beyond its presence: that it
// restarted (BOOTID.UPNP.ORG grew), that its description changed (CONFIGID.UPNP.ORG differs), or,
// by coming at all, that it can be reached again for a subscription whose last attempt got no
// reply.
//
// Threads: loop thread only.
#ifndef KVXCPS_CONTROLPOINT_REANNOUNCEMENT_H
#define KVXCPS_CONTROLPOINT_REANNOUNCEMENT_H

#include <cstdint>
#include <optional>

#include "controlpoint/control_point.h"
#include "controlpoint/discovery.h"
#include "platform/ssdp_client.h"

namespace kvx::cp {

// The decimal value of a BOOTID.UPNP.ORG or CONFIGID.UPNP.ORG header (0 to 2^31-1), nullopt when
// the packet has none or it is not such a number.
std::optional<uint32_t> UpnpIdHeader(const platform::SsdpPacket& packet, const char* name);

// After CPMSOnSSDP took an alive or a search reply that passed the filters: for a described
// device announced from its own LOCATION, a changed CONFIGID re-fetches the description (the
// device is reported removed and added again, as after a move); a BOOTID above the last one
// subscribes every service afresh; otherwise subscriptions waiting for a retry after an
// unanswered attempt are tried at once. The first values a device gives are only noted.
void CPMSOnReannouncement(CPMSControlPoint* cp, const Announcement& announcement, const platform::SsdpPacket& packet);

}  // namespace kvx::cp

#endif  // KVXCPS_CONTROLPOINT_REANNOUNCEMENT_H
