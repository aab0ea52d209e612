// What the media servers of the sequence target say: SSDP packets, device descriptions in the
// shapes that matter to tracking, service descriptions, and HTTP replies, all made for the
// loopback servers of support/loopback_devices.h. The target picks them with a few bytes of
// its input, so that the steps that need each other (an announcement, its description, a
// byebye, another alive) line up often; raw texts from the input go the same way.
#ifndef KVXCPS_FUZZ_SUPPORT_SEQUENCE_CONTENT_H
#define KVXCPS_FUZZ_SUPPORT_SEQUENCE_CONTENT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/loopback_devices.h"

namespace kvx::fuzz {

// UDNs (without "uuid:"), one of them not valid UTF-8.
inline constexpr std::size_t kSequenceUdns = 6;
std::string_view SequenceUdn(std::size_t index);

// The LOCATION paths each server serves its descriptions at.
inline constexpr std::size_t kDescriptionPaths = 2;
std::string DescriptionPath(std::size_t index);

enum class DescriptionShape : uint8_t {
    Plain,          // a MediaServer without services: ready at once
    Services,       // ConnectionManager and ContentDirectory, relative URLs
    Nested,         // a Basic root, an embedded MediaServer and one below it, services at the bottom
    Pretty,         // Services, pretty-printed: white space around UDN, URLs and URLBase
    UrlBase,        // Services with an absolute URLBase and absolute service URLs
    NoMediaServer,  // a root of another type and nothing below it
    ManyServices,   // hundreds of services in one device
    CrossServer,    // service URLs on the next server's address
    Count,
};

// The description `server` serves, for a root of `udn`; embedded devices take "<udn>-e1" and
// "<udn>-e2".
std::string MakeDescription(const LoopbackDevices& devices, std::size_t server, DescriptionShape shape,
                            std::string_view udn);

// The service description every SCPD URL gives.
std::string_view SequenceScpd();

enum class SsdpKind : uint8_t {
    Alive,        // NOTIFY ssdp:alive for MediaServer:1
    AliveV3,      // for MediaServer:3
    Byebye,       // NOTIFY ssdp:byebye
    Update,       // NOTIFY ssdp:update (UPnP 1.1): the device is still there
    NoNts,        // a NOTIFY without NTS
    SearchReply,  // HTTP/1.1 200 OK with ST
    RootDevice,   // an alive for upnp:rootdevice only
    Foreign,      // an alive whose LOCATION names another server
    Count,
};

// The datagram `server` sends for `udn`, naming its description path `path` and `maxAge`.
std::string MakeSsdp(const LoopbackDevices& devices, std::size_t server, SsdpKind kind, std::string_view udn,
                     std::size_t path, int32_t maxAge);

// "{port}" in a text from the input becomes the servers' port, so that raw texts can name
// them without knowing it.
std::string WithPort(const LoopbackDevices& devices, std::string_view text);

// A 200 reply with `body`, framed by Content-Length.
std::string OkReply(std::string_view body);
// A reply with `status` and no body.
std::string StatusReply(int status);

}  // namespace kvx::fuzz

#endif  // KVXCPS_FUZZ_SUPPORT_SEQUENCE_CONTENT_H
