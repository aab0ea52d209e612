#include "platform/net_addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <memory>

namespace kvx::platform {
namespace {

// "255.255.255.255" is the longest text of an address.
constexpr std::size_t kMaxIPv4TextLength = 15;

bool isLoopback(uint32_t address)
{
    return (ntohl(address) >> 24) == 127;
}

struct IfaddrsFree {
    void operator()(ifaddrs* list) const { ::freeifaddrs(list); }
};

}  // namespace

uint32_t loopbackIPv4()
{
    return htonl(INADDR_LOOPBACK);
}

std::optional<std::vector<uint32_t>> readLocalIPv4Addresses()
{
    ifaddrs* raw = nullptr;
    if (::getifaddrs(&raw) != 0) return std::nullopt;
    const std::unique_ptr<ifaddrs, IfaddrsFree> list(raw);
    std::vector<uint32_t> addresses;
    for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
        // Up and running: an interface without its carrier (a cable out, Wi-Fi gone, a link still
        // coming up) drops what is sent on it.
        if ((entry->ifa_flags & (IFF_UP | IFF_RUNNING)) != (IFF_UP | IFF_RUNNING)) continue;
        if (entry->ifa_flags & IFF_LOOPBACK) continue;
        const uint32_t address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr;
        if (isLoopback(address)) continue;
        if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) {
            addresses.push_back(address);
        }
    }
    addresses.push_back(loopbackIPv4());
    return addresses;
}

std::vector<uint32_t> localIPv4Addresses()
{
    return readLocalIPv4Addresses().value_or(std::vector<uint32_t>{loopbackIPv4()});
}

std::string ipv4ToString(uint32_t address)
{
    in_addr in{};
    in.s_addr = address;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &in, text, sizeof text);
    return text;
}

std::optional<uint32_t> parseIPv4(std::string_view text)
{
    if (text.empty() || text.size() > kMaxIPv4TextLength) return std::nullopt;
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    // inet_pton takes exactly the dotted-quad form: no shorthand, no octal or hex parts.
    const std::string terminated(text);
    in_addr in{};
    if (::inet_pton(AF_INET, terminated.c_str(), &in) != 1) return std::nullopt;
    return in.s_addr;
}

}  // namespace kvx::platform
