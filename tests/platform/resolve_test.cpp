// Host lookup for URLs: which names may be looked up, dotted addresses taken without a lookup,
// names found through the system's resolver, and the bound on the wait.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <string>

#include "platform/resolve.h"

namespace kvx::platform {
namespace {

using namespace std::chrono_literals;

TEST(HostNames, OnlyLettersDigitsAndInnerHyphensInDottedLabels)
{
    struct Case {
        std::string host;
        bool valid;
    };
    const Case cases[] = {
        {"localhost", true},
        {"media-server.home.arpa", true},
        {"NAS2", true},
        {"a", true},
        {std::string(63, 'a') + ".b", true},
        {std::string(64, 'a') + ".b", false},
        {"", false},
        {".", false},
        {"a..b", false},
        {".a", false},
        {"a.", false},  // no root dot: the name goes into the Host line as given
        {"-a", false},
        {"a-", false},
        {"a-.b", false},
        {"media_server", false},
        {"a b", false},
        {"a\r\nX-Injected: 1", false},
        {"caf\xc3\xa9", false},
        {"[::1]", false},
        {"a:80", false},
        {"10.1.2", false},  // an address in short form, not a name
        {"1.2.3.4.5", false},
        {"0x7f000001", false},  // 127.0.0.1 in another form
        {"1a.2b", true},
    };
    for (const Case& c : cases) EXPECT_EQ(validHostName(c.host), c.valid) << c.host;
    std::string longest;
    while (longest.size() + 2 <= kMaxHostNameBytes) longest += longest.empty() ? "a" : ".a";
    EXPECT_TRUE(validHostName(longest));
    EXPECT_FALSE(validHostName(longest + ".a"));
}

uint32_t address(const char* dotted)
{
    in_addr in{};
    inet_pton(AF_INET, dotted, &in);
    return in.s_addr;
}

TEST(Resolve, DottedAddressesNeedNoLookupAndNamesAreFound)
{
    // Given no time at all, only an address that needs no lookup can come back.
    EXPECT_EQ(resolveIPv4("10.1.2.3", 0ms), address("10.1.2.3"));
    EXPECT_EQ(resolveIPv4("127.0.0.1", 0ms), address("127.0.0.1"));
    EXPECT_EQ(resolveIPv4("localhost"), address("127.0.0.1"));  // /etc/hosts
    for (const char* refused : {"", "10.1.2", "10.1.2.3.4", "a..b", "media_server", "a\r\nb"})
        EXPECT_EQ(resolveIPv4(refused, 1s), std::nullopt) << refused;
}

TEST(Resolve, AnUnknownNameFailsWithinTheWait)
{
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(resolveIPv4("no-such-host.invalid", 300ms), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

}  // namespace
}  // namespace kvx::platform
