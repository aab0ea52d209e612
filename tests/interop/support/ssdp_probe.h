// The test's own SSDP: a raw M-SEARCH from the client namespace and a reader of the replies and
// NOTIFYs that the real servers send, independent of the library's SSDP client.
#ifndef KVXCPS_TESTS_INTEROP_SUPPORT_SSDP_PROBE_H
#define KVXCPS_TESTS_INTEROP_SUPPORT_SSDP_PROBE_H

#include <chrono>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kvx::interop {

struct SsdpMessage {
    std::string source;                                        // dotted sender address
    std::string startLine;                                     // "HTTP/1.1 200 OK" or "NOTIFY * HTTP/1.1"
    std::vector<std::pair<std::string, std::string>> headers;  // as sent, values trimmed

    // The value of the first header of that name (compared case-insensitively), or "".
    std::string header(const std::string& name) const;
    // max-age from CACHE-CONTROL, -1 when there is none.
    int maxAge() const;
    bool isNotify() const { return startLine.rfind("NOTIFY", 0) == 0; }
};

// Parses one datagram; header lines with or without a space after the colon.
SsdpMessage ParseSsdp(const std::string& bytes, const std::string& source);

inline constexpr const char* kMediaServer1 = "urn:schemas-upnp-org:device:MediaServer:1";

// Multicasts one M-SEARCH (MX 3) for `searchTarget` from `localAddress` and collects the unicast
// replies until every address in `expected` has answered or `window` has passed.
std::vector<SsdpMessage> Search(const std::string& localAddress, const std::string& searchTarget,
                                const std::set<std::string>& expected, std::chrono::milliseconds window);

}  // namespace kvx::interop

#endif  // KVXCPS_TESTS_INTEROP_SUPPORT_SSDP_PROBE_H
