// The machine's IPv4 addresses and their text form. Addresses are 32-bit values in network
// byte order throughout, as the socket API holds them.
#ifndef KVXCPS_PLATFORM_NET_ADDRESSES_H
#define KVXCPS_PLATFORM_NET_ADDRESSES_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvx::platform {

// 127.0.0.1 in network byte order.
uint32_t loopbackIPv4();

// The IPv4 addresses of the interfaces that are up and running (administratively up, with a
// carrier), in the system's order, loopback addresses
// and duplicates left out, then 127.0.0.1 appended last. When the system list cannot be read
// the result is 127.0.0.1 alone, so it is never empty.
std::vector<uint32_t> localIPv4Addresses();
// The same list, or nullopt when the system list cannot be read.
std::optional<std::vector<uint32_t>> readLocalIPv4Addresses();

// Dotted-decimal text of an address.
std::string ipv4ToString(uint32_t address);
// A dotted-decimal address of exactly four decimal parts, each 0 to 255; nothing else.
std::optional<uint32_t> parseIPv4(std::string_view text);

}  // namespace kvx::platform

#endif  // KVXCPS_PLATFORM_NET_ADDRESSES_H
