// The media servers the in-memory targets know: three shaped after the real servers of the
// captures (their UDNs, LOCATIONs and addresses) and one root that is no MediaServer but holds
// one. A target enters their descriptions into an offline control point, so that announcements
// find devices to refresh, move, expire and remove, and NOTIFYs find subscribed services.
#ifndef KVXCPS_FUZZ_SUPPORT_MEMORY_DEVICES_H
#define KVXCPS_FUZZ_SUPPORT_MEMORY_DEVICES_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kvx::fuzz {

struct KnownServer {
    std::string_view udn;          // as announced, without "uuid:"
    std::string_view location;     // its LOCATION
    const char* address;           // the host of LOCATION, dotted
    std::string_view description;  // what a fetch of LOCATION would give
};

// minidlna-like (no services: ready at once), gerbera-like (ContentDirectory and
// ConnectionManager, URLBase last), rygel-like (MediaServer:3 with an embedded MediaServer),
// and a root of another type with an embedded MediaServer.
std::span<const KnownServer> KnownServers();

// Local addresses a control point may be reached through (network order): 10.77.0.1 and
// 127.0.0.1.
std::span<const uint32_t> LocalAddresses();

}  // namespace kvx::fuzz

#endif  // KVXCPS_FUZZ_SUPPORT_MEMORY_DEVICES_H
