/*
 * Checks strict IPv4 parsing, formatting back to text, and the list of the machine's own
 * addresses. Addresses are uint32_t values in network byte order throughout, as in in_addr, so
 * expected values go through htonl and the first octet is read after ntohl. The list test looks at
 * the real interfaces, so it checks only rules that hold on different machines: not empty, no
 * duplicates, loopback last.
 */
#include "platform/net_addresses.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

namespace kvx::platform {
namespace {

uint32_t addr(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    return htonl((uint32_t{a} << 24) | (uint32_t{b} << 16) | (uint32_t{c} << 8) | d);
}

TEST(ParseIPv4, Table)
{
    struct Case {
        std::string text;
        std::optional<uint32_t> address;
    };
    // The explicit length 8 keeps the trailing NUL in the string, which catches a parser that
    // stops at the first NUL.
    const Case cases[] = {
        {"10.77.0.11", addr(10, 77, 0, 11)},
        {"0.0.0.0", addr(0, 0, 0, 0)},
        {"255.255.255.255", addr(255, 255, 255, 255)},
        {"127.0.0.1", addr(127, 0, 0, 1)},
        {"256.1.1.1", std::nullopt},
        {"1.2.3", std::nullopt},
        {"1.2.3.4.5", std::nullopt},
        {"1.2.3.04", std::nullopt},
        {"0x7f.0.0.1", std::nullopt},
        {" 1.2.3.4", std::nullopt},
        {"1.2.3.4 ", std::nullopt},
        {std::string("1.2.3.4\0", 8), std::nullopt},
        {"host.example", std::nullopt},
        {"", std::nullopt},
        {"1111.2.3.4444444", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseIPv4(c.text), c.address);
    }
}

TEST(Ipv4ToString, RoundTrips)
{
    for (const char* text : {"10.77.0.11", "0.0.0.0", "255.255.255.255", "192.168.1.200"}) {
        const auto parsed = parseIPv4(text);
        ASSERT_TRUE(parsed.has_value()) << text;
        EXPECT_EQ(ipv4ToString(*parsed), text);
    }
    EXPECT_EQ(ipv4ToString(loopbackIPv4()), "127.0.0.1");
}

TEST(LocalIPv4Addresses, LoopbackComesLastAndOnlyOnce)
{
    const auto addresses = localIPv4Addresses();
    ASSERT_FALSE(addresses.empty());
    EXPECT_EQ(addresses.back(), loopbackIPv4());
    EXPECT_EQ(std::count_if(addresses.begin(), addresses.end(), [](uint32_t a) { return (ntohl(a) >> 24) == 127; }), 1);
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        EXPECT_EQ(std::count(addresses.begin(), addresses.end(), addresses[i]), 1) << ipv4ToString(addresses[i]);
    }
}

}  // namespace
}  // namespace kvx::platform
