// The public DIDL-Lite reader's own parts (the tool's tests cover the rest of it on the three
// servers' Results): protocolInfo split into its four fields, the facade's text conversion
// between UTF-8 and the component's UTF-16, and the reader's bounds on hostile texts.
#include <gtest/gtest.h>

#include <kvxcps/controller.hpp>
#include <kvxcps/didl.hpp>

#include <string>

namespace {

kvxcps::didl::Resource resourceWith(const std::string& attributes)
{
    kvxcps::didl::Document document;
    std::string error;
    const std::string text = "<DIDL-Lite><item id=\"1\"><res " + attributes + ">http://h/x</res></item></DIDL-Lite>";
    EXPECT_TRUE(kvxcps::didl::Read(text, document, error)) << error;
    if (document.objects.empty() || document.objects[0].resources.empty()) return {};
    return document.objects[0].resources[0];
}

TEST(DidlReader, SplitsProtocolInfoIntoItsFourFields)
{
    struct Case {
        const char* attributes;
        const char* protocol;
        const char* network;
        const char* contentFormat;
        const char* additionalInfo;
    };
    const Case cases[] = {
        {"protocolInfo=\"http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=01\"", "http-get", "*", "audio/mpeg",
         "DLNA.ORG_PN=MP3;DLNA.ORG_OP=01"},
        {"protocolInfo=\"http-get:*:image/jpeg:*\"", "http-get", "*", "image/jpeg", "*"},
        // Further colons stay in the last field; missing fields stay empty.
        {"protocolInfo=\"rtsp-rtp-udp:*:video/mp4:a=b:c\"", "rtsp-rtp-udp", "*", "video/mp4", "a=b:c"},
        {"protocolInfo=\"http-get:*\"", "http-get", "*", "", ""},
        {"protocolInfo=\"\"", "", "", "", ""},
        {"size=\"1\"", "", "", "", ""},
        // References are resolved before the split.
        {"protocolInfo=\"http-get:*:audio/mpeg:A&amp;B&#58;C\"", "http-get", "*", "audio/mpeg", "A&B:C"},
    };
    for (const Case& c : cases) {
        const kvxcps::didl::Resource r = resourceWith(c.attributes);
        EXPECT_EQ(r.protocol, c.protocol) << c.attributes;
        EXPECT_EQ(r.network, c.network) << c.attributes;
        EXPECT_EQ(r.contentFormat, c.contentFormat) << c.attributes;
        EXPECT_EQ(r.additionalInfo, c.additionalInfo) << c.attributes;
    }
}

TEST(DidlReader, RefusesWhatItMustNotExpand)
{
    const std::string hostile[] = {
        "<!DOCTYPE d [<!ENTITY a \"aaaa\">]><DIDL-Lite>&a;</DIDL-Lite>",
        "<DIDL-Lite><item><dc:title>&unknown;</dc:title></item></DIDL-Lite>",
        "<DIDL-Lite>" + std::string(300, 'x') + "</DIDL-Lite>",  // fine: text only
    };
    kvxcps::didl::Document document;
    std::string error;
    EXPECT_FALSE(kvxcps::didl::Read(hostile[0], document, error));
    EXPECT_FALSE(kvxcps::didl::Read(hostile[1], document, error));
    EXPECT_TRUE(kvxcps::didl::Read(hostile[2], document, error)) << error;
    std::string deep = "<DIDL-Lite>";
    for (std::size_t i = 0; i < kvxcps::didl::kMaxDepth; ++i) deep += "<a>";
    EXPECT_FALSE(kvxcps::didl::Read(deep, document, error));
    EXPECT_NE(error.find("deep"), std::string::npos) << error;
}

// Comments and processing instructions in a row, as many as a reply may hold: skipped one after
// the other, not one call deeper each (which ran out of stack in an unoptimised build).
TEST(DidlReader, ReadsAnyNumberOfCommentsInARow)
{
    constexpr int kComments = 200'000;
    std::string text = "<DIDL-Lite><item id=\"1\">";
    for (int i = 0; i < kComments; ++i) text += i % 2 ? "<!---->" : "<?p?>";
    text += "<dc:title>t</dc:title></item><!-- unclosed";
    kvxcps::didl::Document document;
    std::string error;
    EXPECT_FALSE(kvxcps::didl::Read(text, document, error));
    EXPECT_NE(error.find("unclosed comment"), std::string::npos) << error;
    text.resize(text.rfind("<!--"));
    text += "</DIDL-Lite>";
    ASSERT_TRUE(kvxcps::didl::Read(text, document, error)) << error;
    ASSERT_EQ(document.objects.size(), 1u);
    EXPECT_EQ(document.objects[0].title, "t");
}

TEST(TextConversion, RoundTripsUnicodeAndReplacesIllFormedUtf8)
{
    struct Case {
        std::string utf8;
        std::u16string utf16;
        std::string back;  // what the UTF-16 reads as again
    };
    const Case cases[] = {
        {"plain", u"plain", "plain"},
        {"caf\xC3\xA9 \xE2\x80\x99 \xF0\x9F\x8E\xB5", u"caf\u00E9 \u2019 \U0001F3B5",
         "caf\xC3\xA9 \xE2\x80\x99 \xF0\x9F\x8E\xB5"},
        {"a\x80z", u"a\uFFFDz", "a\xEF\xBF\xBDz"},                  // a lone continuation byte
        {"\xC0\xAF", u"\uFFFD\uFFFD", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // an overlong '/'
        {"\xED\xA0\x80", u"\uFFFD", "\xEF\xBF\xBD"},                // an encoded surrogate: one replacement
        {"\xE2\x80", u"\uFFFD", "\xEF\xBF\xBD"},                    // cut short
    };
    for (const Case& c : cases) {
        const std::u16string wide = kvxcps::detail::utf16(c.utf8);
        EXPECT_EQ(wide, c.utf16) << c.utf8;
        EXPECT_EQ(kvxcps::detail::utf8(wide.data(), wide.size()), c.back) << c.utf8;
    }
    const char16_t lone[] = {u'a', 0xD800, u'b'};
    EXPECT_EQ(kvxcps::detail::utf8(lone, 3),
              "a\xEF\xBF\xBD"
              "b");
}

}  // namespace
