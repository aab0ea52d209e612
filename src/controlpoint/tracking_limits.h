// How much one device, one host or the whole network can make the control point hold: the
// devices it tracks, the descriptions it fetches at once, the size of one description tree, the
// connections it opens at once and the longest time a device is kept without a word from it. docs/limits.md lists them.
#ifndef KVXCPS_CONTROLPOINT_TRACKING_LIMITS_H
#define KVXCPS_CONTROLPOINT_TRACKING_LIMITS_H

#include <cstddef>
#include <cstdint>

namespace kvx::cp {

// Devices (root and embedded) in one description; a description with more is refused. Real
// media servers describe one to a handful.
inline constexpr std::size_t kMaxDevicesPerDescription = 64;
// Services over the whole tree of one description; a description with more is refused. Each
// costs one service-description fetch.
inline constexpr std::size_t kMaxServicesPerDescription = 256;

// Devices in the device table at once: described devices (embedded ones included), devices
// whose description is being fetched, and UDNs announced for a device that describes itself
// under another. Announcements of new devices beyond it are ignored until room is made.
inline constexpr std::size_t kMaxTrackedDevices = 1024;
// Of those, the devices whose descriptions are fetched at once, in all and from one host.
inline constexpr std::size_t kMaxPendingDescriptions = 256;
inline constexpr std::size_t kMaxPendingDescriptionsPerHost = 8;
// Described devices whose LOCATION names one host; a description beyond it is refused.
inline constexpr std::size_t kMaxDevicesPerHost = 64;
// Announced UDNs that may stand for one description's tree when it describes itself under
// another UDN; a further one is fetched as a new device at each of its announcements.
inline constexpr std::size_t kMaxAliasesPerDescription = 4;

// Connections of the control point's HTTP client (descriptions, service descriptions,
// subscriptions) open at once, in all and to one address. Without them a description listing
// many services, or many announced devices, would take a descriptor each at once and leave the
// host's own open() and socket() calls failing. Requests past them wait, in the order queued.
// Four to one address lets a tree's few service descriptions come in parallel; 64 in all
// serves a network of hundreds of servers at LAN speed, far inside any descriptor limit.
inline constexpr std::size_t kMaxHttpConnections = 64;
inline constexpr std::size_t kMaxHttpConnectionsPerAddress = 4;

// The longest max-age taken from an announcement, in seconds; a longer one is cut to it. A
// device that answers the periodic search is refreshed far sooner.
inline constexpr int32_t kMaxAnnouncedMaxAgeSeconds = 86400;

}  // namespace kvx::cp

#endif  // KVXCPS_CONTROLPOINT_TRACKING_LIMITS_H
