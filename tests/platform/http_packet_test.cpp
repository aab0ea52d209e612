/*
 * Checks the exact bytes HttpPacket produces for requests and status replies, and which inputs it
 * refuses. A packet begins with request() or status(), takes headers and perhaps a body, and
 * serialize() joins them. A refused piece makes the packet invalid for good, and serialize() then
 * returns nullopt rather than text. Unsafe bytes in a path are percent-encoded instead of refused,
 * though an empty path is still an error.
 */
#include "platform/http_packet.h"

#include <gtest/gtest.h>

#include <string>

namespace kvx::platform {
namespace {

TEST(HttpPacket, RequestBytes)
{
    HttpPacket packet = HttpPacket::request("GET", "/rootDesc.xml");
    EXPECT_TRUE(packet.addHeader("Host", "10.77.0.11:8200"));
    EXPECT_TRUE(packet.addHeader("User-Agent", "Some Agent/1.0 DLNADOC/1.50"));
    EXPECT_EQ(packet.serialize(),
              "GET /rootDesc.xml HTTP/1.1\r\n"
              "Host: 10.77.0.11:8200\r\n"
              "User-Agent: Some Agent/1.0 DLNADOC/1.50\r\n"
              "\r\n");
}

TEST(HttpPacket, StatusBytesWithBodyAndHeadersInOrderAdded)
{
    // The third argument replaces the default version, 1.1. Content-Length is not derived from the
    // body, so the caller has to add it.
    HttpPacket packet = HttpPacket::status(412, "Precondition Failed", "1.0");
    packet.addHeader("Content-Length", "2");
    packet.addHeader("A", "");
    packet.addHeader("Content-Length", "2");  // duplicates are the caller's business
    packet.setBody("ok");
    EXPECT_EQ(packet.serialize(),
              "HTTP/1.0 412 Precondition Failed\r\nContent-Length: 2\r\nA: \r\nContent-Length: 2\r\n\r\nok");
}

TEST(HttpPacket, NoHeaders)
{
    EXPECT_EQ(HttpPacket::status(200, "OK").serialize(), "HTTP/1.1 200 OK\r\n\r\n");
    EXPECT_EQ(HttpPacket::request("SUBSCRIBE", "/evt?x=1").serialize(), "SUBSCRIBE /evt?x=1 HTTP/1.1\r\n\r\n");
}

// A path from a description (an SCPD or event URL) is encoded, never sent raw and never a reason
// to drop the request.
TEST(HttpPacket, PathIsSentEncoded)
{
    // CR, LF, spaces, control bytes and non-ASCII bytes become a percent sign and two hex digits.
    // "\r\n" thus turns into %0D%0A and cannot end the start line, while the colon is left alone.
    const struct {
        const char* path;
        const char* startLine;
    } cases[] = {
        {"/a\r\nX-Injected: 1", "SUBSCRIBE /a%0D%0AX-Injected:%201 HTTP/1.1"},
        {"/a b", "SUBSCRIBE /a%20b HTTP/1.1"},
        {"/\xC3\xA9v\x01t", "SUBSCRIBE /%C3%A9v%01t HTTP/1.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        HttpPacket packet = HttpPacket::request("SUBSCRIBE", c.path);
        ASSERT_TRUE(packet.valid());
        EXPECT_TRUE(packet.addHeader("HOST", "10.77.0.11:8200"));
        EXPECT_EQ(packet.serialize(), std::string(c.startLine) + "\r\nHOST: 10.77.0.11:8200\r\n\r\n");
    }
}

TEST(HttpPacket, PiecesThatWouldBreakTheFramingAreRefused)
{
    struct Case {
        const char* name;
        HttpPacket packet;
    };
    // Hands back a packet that has seen one refused header and then one accepted header, so the
    // loop below tests that the refusal is remembered.
    auto withHeader = [](std::string_view name, std::string_view value) {
        HttpPacket p = HttpPacket::request("GET", "/");
        EXPECT_FALSE(p.addHeader(name, value));
        EXPECT_TRUE(p.addHeader("Host", "x"));  // a later good header does not repair it
        return p;
    };
    // The NUL case gives the view an explicit length of 3, because a view built from the bare
    // literal would stop at the NUL and hold only "a".
    const Case cases[] = {
        {"empty path", HttpPacket::request("GET", "")},
        {"method with space", HttpPacket::request("GE T", "/")},
        {"empty method", HttpPacket::request("", "/")},
        {"bad version", HttpPacket::request("GET", "/", "1.1\r\nX: y")},
        {"reason with LF", HttpPacket::status(200, "OK\nX: y")},
        {"status out of range", HttpPacket::status(42, "Odd")},
        {"value with CR", withHeader("Host", "a\rb")},
        {"value with NUL", withHeader("Host", std::string_view("a\0b", 3))},
        {"name with colon", withHeader("Ho:st", "a")},
        {"empty name", withHeader("", "a")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(c.packet.valid());
        EXPECT_EQ(c.packet.serialize(), std::nullopt);
    }
}

}  // namespace
}  // namespace kvx::platform
