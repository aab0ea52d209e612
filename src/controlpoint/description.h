// Device descriptions and service descriptions (SCPDs): the GET requests, the parse into a
// CPMSDevice tree with absolute URLs, its entry in the tables, and the SCPD fetches whose end
// makes the tree ready (or drops it).
//
// Threads: the reply handlers run on the loop thread; CPMSAddDeviceFromDescription runs on its
// caller's thread and takes the table lock as everything else does.
#ifndef KVXCPS_CONTROLPOINT_DESCRIPTION_H
#define KVXCPS_CONTROLPOINT_DESCRIPTION_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "controlpoint/control_point.h"

namespace kvx::cp {

// Descriptions bigger than this are refused: no real one comes near it.
inline constexpr std::size_t kMaxDescriptionBytes = 1024 * 1024;
inline constexpr std::size_t kMaxScpdBytes = 1024 * 1024;
// The max-age given to a device entered from a description handed in directly.
inline constexpr int32_t kLocalDeviceMaxAge = 1800;

// The User-Agent of every description, SCPD and subscription request.
inline constexpr char kUserAgent[] = "WINDOWS UPnP/1.0 Intel MicroStack/1.0.2628 DLNADOC/1.50";

// The bytes of a GET for `path` at address:port: "GET <path> HTTP/1.1", Host, User-Agent.
// nullopt when the path cannot go into a request line.
std::optional<std::string> BuildDescriptionRequest(std::string_view path, std::string_view address, uint16_t port);

// The base for relative URLs of a description: its URLBase (with a "/" appended when missing),
// else derived from LOCATION.
std::string DescriptionBaseUrl(std::string_view urlBase, std::string_view location);
// Presentation and icon URLs: absolute as written, else joined to the base.
std::string ResolvePresentationUrl(std::string_view text, std::string_view base);
// Service URLs (control, event, SCPD): absolute when they start with "http://", else joined.
std::string ResolveServiceUrl(std::string_view text, std::string_view base);

// Parses a description into a tree (no table entry, no fetch). Null when the text is not XML,
// has no device element, its root device has no usable UDN, or the tree holds more devices or
// services than one description may (tracking_limits.h).
std::shared_ptr<CPMSDevice> ParseDescription(std::string_view text, std::string_view location, uint32_t localAddress,
                                             int32_t maxAge);
// Parses an SCPD into the service's actions and state variables. False when it is not XML.
bool ParseScpd(std::string_view text, CPMSService& service);

// Fetches the description at `location` for the announced `udn`; the pending entries are
// already in the tables. Returns the request's token, 0 when nothing could be queued.
platform::HttpClient::Token CPMSFetchDescription(CPMSControlPoint* cp, const std::string& udn,
                                                 const std::string& location, int32_t maxAge);

// Runs the description steps on a text: parse, enter the tree in the tables, fetch its SCPDs
// (or make it ready at once when it has no services). False when the text is refused, or when
// a UDN it describes already names a device of another tree (which keeps it), or when the
// tables have no room for it. `describedUdn`, when given, receives the root's UDN whenever the
// text parsed.
bool CPMSDescribe(CPMSControlPoint* cp, std::string_view text, const std::string& location, uint32_t localAddress,
                  int32_t maxAge, std::string* describedUdn = nullptr);

// Enters a device from a description handed in directly, as if discovery had found it.
bool CPMSAddDeviceFromDescription(CPMSControlPoint* cp, uint32_t localAddress, const std::string& location,
                                  std::string_view text);

}  // namespace kvx::cp

#endif  // KVXCPS_CONTROLPOINT_DESCRIPTION_H
