// Discovery and device tracking: which SSDP announcements and search replies count, when a
// description is fetched, how a described device is kept alive, moved, and removed.
//
// Threads: everything here runs on the control point's loop thread. The device-table lock is
// held only around table reads and writes; the sinks and reference changes run outside it.
#ifndef KVXCPS_CONTROLPOINT_DISCOVERY_H
#define KVXCPS_CONTROLPOINT_DISCOVERY_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "controlpoint/control_point.h"
#include "platform/ssdp_client.h"

namespace kvx::cp {

// A re-announcement from a new LOCATION within this many seconds of the last accepted one is
// ignored; later ones re-fetch the description after kRefetchDelay.
inline constexpr int64_t kRelocationHoldSeconds = 10;
inline constexpr platform::Duration kRefetchDelay{7000};

enum class AnnouncementKind { SearchReply = 1, Notify = 2 };

// What an SSDP packet says, once it passed the filters.
struct Announcement {
    std::string udn;       // the USN up to "::", without "uuid:"
    bool alive = false;    // ssdp:alive, ssdp:update and search replies; false for ssdp:byebye
    std::string location;  // LOCATION, "" when absent
    int32_t maxAge = 0;    // CACHE-CONTROL max-age in seconds, 0 when absent
    AnnouncementKind kind = AnnouncementKind::Notify;
    uint32_t source = 0;  // the sender's address, network order
};

// The max-age item of a CACHE-CONTROL value ("no-cache, max-age = 1800"), 0 when none, at most
// kMaxAnnouncedMaxAgeSeconds.
int32_t ParseMaxAge(std::string_view cacheControl);
// The UDN in a USN: up to the first "::", without a leading "uuid:".
std::string UdnFromUsn(std::string_view usn);

// Applies the filters to a packet: NOTIFY alive (ssdp:alive or ssdp:update) only for
// MediaServer:1 or higher and only from the host its LOCATION names; search replies with status
// 200 from that host; ssdp:byebye whatever its NT. A NOTIFY with any other NTS, or none, and
// searches (our own, looped back, or other control points') are never announcements.
std::optional<Announcement> FilterSsdpPacket(const platform::SsdpPacket& packet);

// The SSDP client's callback: filters the packet and hands what passes to CPMSOnSSDP. A byebye
// is taken only from the address the device's LOCATION names.
void CPMSOnSsdpPacket(CPMSControlPoint* cp, const platform::SsdpPacket& packet);

// Tracks one announcement: starts a description fetch for a new device (when the tables have
// room, tracking_limits.h), restarts the expiry of a known one (or of the tree an aliased UDN
// stands for), or schedules the re-fetch of a device that moved; removes on byebye. A max-age
// above kMaxAnnouncedMaxAgeSeconds is cut to it.
void CPMSOnSSDP(CPMSControlPoint* cp, const std::string& udn, bool alive, const std::string& location, int32_t maxAge,
                AnnouncementKind kind);

// A completely described tree: the tables' reference, every MediaServer device announced, the
// expiry scheduled after MaxAge seconds.
void CPMSDeviceReady(CPMSDevice* root);

// Takes a device (and everything under it) out: timers and queued control requests dropped,
// RemoveSink for each announced device, table entries (an alias of the root included) deleted.
// The caller drops the references.
void CPMSRemoveDevice(CPMSDevice* device);

// The end of the description fetch for `udn` from `location`: its FetchByUDN entry, and its
// UDNByLocation entry when that still names `udn`. Returns the other UDNs announced from that
// LOCATION during the fetch. The table lock is held.
std::vector<std::string> CPMSEndFetch(CPMSControlPoint* cp, const std::string& udn, const std::string& location);

// After the description fetched for the announced UDN described a device under another UDN
// (whether its tree was entered or refused because the device is known already): lets the
// announced UDN stand for that device's tree, so that its announcements keep the tree and its
// byebye removes it, with no fetch of their own. Nothing when that device is not in the tables,
// the table is full or the tree has its share of aliases. The table lock is held.
void CPMSAliasAnnouncedUdn(CPMSControlPoint* cp, const std::string& announced, const std::string& described);

}  // namespace kvx::cp

#endif  // KVXCPS_CONTROLPOINT_DISCOVERY_H
