/*
 * Pins down the text helpers used around HTTP and UPnP: splitting URLs and lists, comparing
 * without case, trimming, parsing numbers and escaping request targets. The larger tests run
 * tables of inputs with expected results, and SCOPED_TRACE names the failing row. Many rows sit
 * just on either side of a limit or hold malformed input, so together they describe what each
 * helper accepts. Changing a helper's rules means changing its rows here.
 */
#include "platform/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kvx::platform {
namespace {

struct UrlCase {
    const char* url;
    bool ok;
    // This field and the two after it are compared only when ok is true.
    const char* address;
    uint16_t port;
    const char* path;
};

TEST(SplitHttpUrl, Table)
{
    // A missing port means 80 and a missing path means "/". A port that is given must be plain
    // digits from 1 to 65535, so 65536, 0, "-1", " 80" and an empty port all reject the URL, as
    // does an empty host.
    const UrlCase cases[] = {
        {"http://10.77.0.11:8200/rootDesc.xml", true, "10.77.0.11", 8200, "/rootDesc.xml"},
        {"http://10.77.0.12:49152/description.xml", true, "10.77.0.12", 49152, "/description.xml"},
        {"HTTP://10.0.0.1/a/b?c=d:e", true, "10.0.0.1", 80, "/a/b?c=d:e"},  // ':' after the host part
        {"Http://host", true, "host", 80, "/"},
        {"http://host:81", true, "host", 81, "/"},
        {"http://host/", true, "host", 80, "/"},
        {"http://a:b:8080/x", true, "a:b", 8080, "/x"},  // port after the last ':'
        {"http://h:65535/", true, "h", 65535, "/"},
        {"http://h:65536/", false, "", 0, ""},
        {"http://h:0/", false, "", 0, ""},
        {"http://h:/x", false, "", 0, ""},
        {"http://h:8x/x", false, "", 0, ""},
        {"http://h:-1/x", false, "", 0, ""},
        {"http://h: 80/x", false, "", 0, ""},
        {"http:///path", false, "", 0, ""},
        {"http://:80/path", false, "", 0, ""},
        {"https://h/", false, "", 0, ""},
        {"ftp://h/", false, "", 0, ""},
        {"http:/h/", false, "", 0, ""},
        {"", false, "", 0, ""},
    };
    for (const UrlCase& c : cases) {
        SCOPED_TRACE(c.url);
        const std::optional<HttpUrl> url = splitHttpUrl(c.url);
        // ASSERT because the checks below dereference the optional; a failure here ends the whole
        // table.
        ASSERT_EQ(url.has_value(), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(url->address, c.address);
        EXPECT_EQ(url->port, c.port);
        EXPECT_EQ(url->path, c.path);
    }
}

TEST(Split, Table)
{
    struct Case {
        const char* text;
        const char* delimiter;
        // The views point at string literals, which live as long as the program, so they cannot
        // dangle.
        std::vector<std::string_view> pieces;
    };
    // There is one piece more than there are delimiters, and empty pieces are kept, so empty text
    // gives one empty piece. Matching runs from the left: in "a:::b" the first two colons are the
    // delimiter and the third starts ":b". An empty delimiter splits nothing.
    const Case cases[] = {
        {"max-age=1800, no-cache", ",", {"max-age=1800", " no-cache"}},
        {"a,,b", ",", {"a", "", "b"}},
        {",a,", ",", {"", "a", ""}},
        {"", ",", {""}},
        {"abc", ",", {"abc"}},
        {"uuid:1234::urn:x:1", "::", {"uuid:1234", "urn:x:1"}},
        {"a:::b", "::", {"a", ":b"}},
        {"abc", "", {"abc"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " / " + c.delimiter);
        EXPECT_EQ(split(c.text, c.delimiter), c.pieces);
    }
}

TEST(Split, PiecesPointIntoTheText)
{
    const std::string text = "x=1;y=2";
    const auto pieces = split(text, ";");
    ASSERT_EQ(pieces.size(), 2u);
    // "x=1;" takes four characters, so the second piece must start at offset 4 of the original
    // buffer. The text therefore has to outlive its pieces.
    EXPECT_EQ(pieces[1].data(), text.data() + 4);
}

TEST(CaseInsensitive, CompareAndFind)
{
    EXPECT_TRUE(iequals("CACHE-CONTROL", "Cache-Control"));
    EXPECT_TRUE(iequals("", ""));
    EXPECT_FALSE(iequals("Cache-Control", "Cache-Contro"));
    EXPECT_FALSE(iequals("a", "b"));
    // These are the UTF-8 bytes of a small and a capital a with umlaut, which differ in their
    // second byte.
    EXPECT_FALSE(iequals("\xc3\xa4", "\xc3\x84"));  // ASCII folding only
    EXPECT_TRUE(istartsWith("urn:Schemas-UPnP-org:device:MediaServer:1", "urn:schemas-upnp-org:device:"));
    EXPECT_TRUE(istartsWith("abc", ""));
    EXPECT_FALSE(istartsWith("ab", "abc"));
    // "Content-Type: " is 14 characters and "text/" another 5, so the match starts at 19.
    EXPECT_EQ(ifind("Content-Type: text/XML", "xml"), 19u);
    EXPECT_EQ(ifind("abc", "abcd"), std::string_view::npos);
    EXPECT_EQ(ifind("", "a"), std::string_view::npos);
    // An empty needle is not found, unlike std::string_view::find, which would return 0.
    EXPECT_EQ(ifind("a", ""), std::string_view::npos);
}

TEST(Trim, SpacesAndTabsOnly)
{
    EXPECT_EQ(trim("  \tmax-age=1800 \t"), "max-age=1800");
    EXPECT_EQ(trim("a b"), "a b");
    EXPECT_EQ(trim("   "), "");
    EXPECT_EQ(trim(""), "");
    // CR and LF are not trimmed, so a caller must remove line ends itself.
    EXPECT_EQ(trim("\r\nx\r\n"), "\r\nx\r\n");
}

TEST(ParseDecimal, Table)
{
    struct Case {
        const char* text;
        std::optional<uint64_t> u64;
        std::optional<uint16_t> u16;
        std::optional<int32_t> i32;
    };
    // The whole text must be a number that fits the type: 65536 is one too many for uint16_t, and
    // 2147483648 one too many for int32_t. A minus sign is accepted only for the signed type, and
    // a plus sign, blanks or trailing characters for none.
    const Case cases[] = {
        {"0", 0, 0, 0},
        {"1800", 1800, 1800, 1800},
        {"65535", 65535, 65535, 65535},
        {"65536", 65536, std::nullopt, 65536},
        {"-5", std::nullopt, std::nullopt, -5},
        {"+5", std::nullopt, std::nullopt, std::nullopt},
        {" 5", std::nullopt, std::nullopt, std::nullopt},
        {"5 ", std::nullopt, std::nullopt, std::nullopt},
        {"5x", std::nullopt, std::nullopt, std::nullopt},
        {"0x10", std::nullopt, std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt, std::nullopt},
        {"18446744073709551615", UINT64_MAX, std::nullopt, std::nullopt},
        {"18446744073709551616", std::nullopt, std::nullopt, std::nullopt},
        {"2147483648", 2147483648u, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseDecimal<uint64_t>(c.text), c.u64);
        EXPECT_EQ(parseDecimal<uint16_t>(c.text), c.u16);
        EXPECT_EQ(parseDecimal<int32_t>(c.text), c.i32);
    }
}

TEST(RequestTarget, OnlyVisibleAsciiPassesAsItIs)
{
    // Bytes outside visible ASCII become %XX with upper-case digits, so CR LF turns into %0D%0A
    // and the request line stays one line. A "%" already present passes through, so "%41" is not
    // escaped twice.
    const struct {
        const char* name;
        // A std::string, because one row holds a NUL in the middle, where a const char* would end.
        std::string path;
        const char* target;
    } cases[] = {
        {"plain", "/ctl/ContentDir", "/ctl/ContentDir"},
        {"query and reserved characters", "/a?b=1&c=%41;d#e", "/a?b=1&c=%41;d#e"},
        {"header injection", "/ctl\r\nX-Injected: yes", "/ctl%0D%0AX-Injected:%20yes"},
        {"lone LF, tab, DEL", "/a\nb\tc\x7f", "/a%0Ab%09c%7F"},
        {"space", "/My Music/a b.mp3", "/My%20Music/a%20b.mp3"},
        {"non-ASCII bytes", "/caf\xC3\xA9/\xFF", "/caf%C3%A9/%FF"},
        {"NUL and other controls", std::string("/a\0b\x01\x1f", 6), "/a%00b%01%1F"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(requestTarget(c.path), c.target);
        // Starting with text in out shows that the append form keeps what is already there.
        std::string out = "GET ";
        appendRequestTarget(out, c.path);
        EXPECT_EQ(out, std::string("GET ") + c.target);
    }
}

}  // namespace
}  // namespace kvx::platform
