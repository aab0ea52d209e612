// The DIDL-Lite reader on the Results that minidlna, gerbera and rygel really send (their SOAP
// replies, as captured, under tests/data), and on the malformed and hostile texts it must refuse.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include <pugixml.hpp>

#include "didl_reader.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The Result argument of a captured SOAP reply (the HTTP head and envelope taken off).
std::string resultOf(const std::string& file)
{
    // Binary mode keeps the CRLF pairs that the search for the blank line needs. A file that
    // cannot be opened gives an empty reply, so the search finds nothing and the result is an
    // empty string.
    std::ifstream in(std::string(KVX_TEST_DATA) + "/" + file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string reply = text.str();
    const std::size_t body = reply.find("\r\n\r\n");
    pugi::xml_document document;
    // The order matters: npos is ruled out before it enters the pointer arithmetic. The 4 steps
    // over the CRLF CRLF itself, so parsing starts at the envelope.
    if (body == std::string::npos || !document.load_string(reply.c_str() + body + 4)) return {};
    // pugixml has resolved the envelope's escaping by now, so this is DIDL-Lite markup again. It
    // is copied into the string before the document that owns the characters goes away. A reply
    // without a Result gives an empty string.
    return document.select_node("//Result").node().text().get();
}

// Reads a text that is expected to be accepted. ASSERT_TRUE cannot be used in a function that
// returns a value, so after a failure the test goes on with whatever Read left in the document.
kvxdidl::Document read(const std::string& text)
{
    kvxdidl::Document document;
    std::string error;
    EXPECT_TRUE(kvxdidl::Read(text, document, error)) << error;
    return document;
}

TEST(DidlReader, MinidlnaTracksCarryTheirMusicFieldsAndResources)
{
    const std::string text = resultOf("post/minidlna-Search-audio.resp");
    // Stops here when the capture is missing or holds no Result, which would otherwise show up as
    // a reader error.
    ASSERT_FALSE(text.empty());
    const kvxdidl::Document document = read(text);
    ASSERT_EQ(document.objects.size(), 2u);
    const kvxdidl::Object& track = document.objects[0];
    EXPECT_FALSE(track.container);
    EXPECT_EQ(track.id, "64$1$0");
    EXPECT_EQ(track.parentID, "64$1");
    // A bare & or < cannot stand in XML text, so this match shows that the reader resolves the
    // escaping inside the DIDL-Lite text, a layer below the one resultOf takes off.
    EXPECT_EQ(track.title, "Lab Tone & <A>");
    EXPECT_EQ(track.upnpClass, "object.item.audioItem.musicTrack");
    EXPECT_EQ(track.creator, "Lab Artist");
    EXPECT_EQ(track.artist, "Lab Artist");
    EXPECT_EQ(track.album, "Lab Album");
    EXPECT_EQ(track.originalTrackNumber, 1u);
    // An element that is absent leaves its field unset, which is distinct from an empty string. In
    // the comparisons with plain values above, an unset field would count as unequal and fail.
    EXPECT_EQ(track.genre, std::nullopt);
    ASSERT_EQ(track.resources.size(), 1u);
    const kvxdidl::Resource& res = track.resources[0];
    EXPECT_EQ(res.uri, "http://10.77.0.11:8200/MediaItems/29.mp3");
    EXPECT_EQ(res.size, 49027u);
    EXPECT_EQ(res.duration, "0:00:03.056");
    EXPECT_EQ(res.bitrate, 128000u);
    EXPECT_EQ(res.sampleFrequency, 44100u);
    EXPECT_EQ(res.nrAudioChannels, 2u);
    EXPECT_THAT(*res.protocolInfo, ::testing::StartsWith("http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;"));
    EXPECT_EQ(document.objects[1].originalTrackNumber, 2u);
}

TEST(DidlReader, GerberaAndRygelObjectsReadTheSame)
{
    const kvxdidl::Document gerbera = read(resultOf("didl/gerbera-Browse-track-meta.resp"));
    ASSERT_EQ(gerbera.objects.size(), 1u);
    EXPECT_EQ(gerbera.objects[0].title, "Lab Tone & <A>");
    EXPECT_EQ(gerbera.objects[0].artist, "Lab Artist");
    // The artist is set while the creator is not: the reader does not fill one from the other.
    EXPECT_EQ(gerbera.objects[0].creator, std::nullopt);
    ASSERT_EQ(gerbera.objects[0].resources.size(), 1u);
    EXPECT_EQ(gerbera.objects[0].resources[0].bitrate, 16179u);
    // Durations stay text as the server wrote them: two hour digits and one decimal here, against
    // 0:00:03.056 from minidlna.
    EXPECT_EQ(gerbera.objects[0].resources[0].duration, "00:00:03.0");

    // rygel puts the album after the resource and dates its items.
    const kvxdidl::Document rygel = read(resultOf("didl/rygel-Search-audio.resp"));
    ASSERT_EQ(rygel.objects.size(), 2u);
    EXPECT_EQ(rygel.objects[0].album, "Lab Album");
    EXPECT_EQ(rygel.objects[0].date, "2026-12-22T17:05:12Z");
    EXPECT_EQ(rygel.objects[0].originalTrackNumber, 1u);
    EXPECT_EQ(rygel.objects[0].resources[0].bitrate, std::nullopt);

    const kvxdidl::Document photo = read(resultOf("didl/rygel-Browse-photo-meta.resp"));
    ASSERT_EQ(photo.objects.size(), 1u);
    ASSERT_EQ(photo.objects[0].resources.size(), 1u);
    EXPECT_EQ(photo.objects[0].resources[0].resolution, "1024x768");
    EXPECT_EQ(photo.objects[0].resources[0].size, 32252u);
}

TEST(DidlReader, ContainersKeepEveryPropertyInOrder)
{
    const kvxdidl::Document root = read(resultOf("didl/minidlna-Browse-root-meta.resp"));
    ASSERT_EQ(root.objects.size(), 1u);
    const kvxdidl::Object& container = root.objects[0];
    EXPECT_TRUE(container.container);
    EXPECT_EQ(container.parentID, "-1");
    EXPECT_EQ(container.childCount, 4u);
    // The property list repeats a name once per element, in document order, and includes the title
    // and class that also have fields of their own.
    std::vector<std::string> names;
    for (const kvxdidl::Property& p : container.properties) names.push_back(p.name);
    EXPECT_THAT(names, ElementsAre("upnp:searchClass", "upnp:searchClass", "upnp:searchClass", "dc:title", "upnp:class",
                                   "upnp:storageUsed"));
    EXPECT_EQ(container.properties[0].text, "object.item.audioItem");
    // ElementsAre with a single matcher also demands that the property has exactly one attribute.
    EXPECT_THAT(container.properties[0].attributes, ElementsAre(::testing::Field(&kvxdidl::Attribute::value, "1")));
    ASSERT_EQ(container.attributes.size(), 5u);
    EXPECT_EQ(container.attributes[3].name, "searchable");

    // rygel's root children: containers with resources of their own, UTF-8 titles.
    const kvxdidl::Document children = read(resultOf("post/rygel-Browse-root-children.resp"));
    ASSERT_FALSE(children.objects.empty());
    EXPECT_EQ(children.objects[0].title, "Files & Folders");
    EXPECT_EQ(children.objects[0].resources.size(), 2u);
    for (const char* file : {"post/gerbera-Browse-root-children.resp", "post/minidlna-Browse-root-children.resp",
                             "didl/gerbera-Browse-root-meta.resp", "post/rygel-Browse-root-meta.resp"}) {
        SCOPED_TRACE(file);
        const kvxdidl::Document document = read(resultOf(file));
        // Without this check an empty document would pass, since the loop below would have nothing
        // to test.
        EXPECT_FALSE(document.objects.empty());
        for (const kvxdidl::Object& object : document.objects) {
            EXPECT_TRUE(object.container);
            // Tests that the three fields are set, not that they hold text: an empty title would
            // pass.
            EXPECT_TRUE(object.id && object.title && object.upnpClass);
        }
    }
}

TEST(DidlReader, TellsWhereTheRootContentLies)
{
    const std::string text =
        "<?xml version=\"1.0\"?><DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\">"
        "<item id=\"1\"/></DIDL-Lite>";
    const kvxdidl::Document document = read(text);
    EXPECT_EQ(document.rootName, "DIDL-Lite");
    EXPECT_EQ(document.rootStartTag, "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\">");
    // The offsets count from the start of the whole text and the end is exclusive. The XML
    // declaration takes 21 characters and the start tag 64, so the content runs from 85 to 99, the
    // 14 characters of the item.
    EXPECT_EQ(text.substr(document.contentBegin, document.contentEnd - document.contentBegin), "<item id=\"1\"/>");

    const kvxdidl::Document empty = read("<d:DIDL-Lite xmlns:d=\"x\"/>");
    // A self-closed root is reported with an open start tag, "/>" turned into ">", and with an
    // empty content range. The prefix on the root does not keep it from being accepted.
    EXPECT_EQ(empty.rootStartTag, "<d:DIDL-Lite xmlns:d=\"x\">");
    EXPECT_EQ(empty.contentBegin, empty.contentEnd);
    EXPECT_TRUE(empty.objects.empty());
}

TEST(DidlReader, NumbersThatAreNotNumbersStayUnset)
{
    // A bad number does not fail the read; it leaves that one field unset. The bitrate is 2^32,
    // one more than 32 unsigned bits hold, and the size exceeds 64 bits. The -1 must not wrap
    // round to a huge count, while spaces around a number are allowed. The upnp prefix is
    // undeclared here and the element is still read.
    const kvxdidl::Document document = read(
        "<DIDL-Lite><container id=\"c\" childCount=\"-1\"/><item id=\"i\"><upnp:originalTrackNumber>two"
        "</upnp:originalTrackNumber><res size=\"99999999999999999999999\" bitrate=\"4294967296\" "
        "nrAudioChannels=\" 2 \">u</res></item></DIDL-Lite>");
    ASSERT_EQ(document.objects.size(), 2u);
    EXPECT_EQ(document.objects[0].childCount, std::nullopt);
    EXPECT_EQ(document.objects[1].originalTrackNumber, std::nullopt);
    EXPECT_EQ(document.objects[1].resources[0].size, std::nullopt);
    EXPECT_EQ(document.objects[1].resources[0].bitrate, std::nullopt);
    EXPECT_EQ(document.objects[1].resources[0].nrAudioChannels, 2u);
    // The text stays among the properties, as written.
    EXPECT_EQ(document.objects[1].properties[0].text, "two");
}

// The tags are left open on purpose: the reader must give up on the depth before it reaches the
// end of the text, or the message would be the one for an unclosed element.
std::string deepNesting(std::size_t depth)
{
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += "<a>";
    return text;
}

TEST(DidlReader, RefusesWhatIsNotWellFormedDidlLite)
{
    // Each text is paired with a part of the message it must cause, so that a text refused for
    // some other reason fails the test. The last one opens kMaxDepth + 1 elements inside the root.
    const struct {
        std::string text;
        const char* why;
    } cases[] = {
        {"", "no element"},
        {"<root/>", "not <DIDL-Lite>"},
        {"<DIDL-Lite><item id=\"1\"></container></DIDL-Lite>", "does not close"},
        {"<DIDL-Lite><item>", "ends inside"},
        {"<!DOCTYPE x [<!ENTITY a \"b\">]><DIDL-Lite/>", "document type declaration"},
        {"<DIDL-Lite><item><dc:title>&nbsp;</dc:title></item></DIDL-Lite>", "undefined entity"},
        {"<DIDL-Lite/><DIDL-Lite/>", "after the document element"},
        {"<DIDL-Lite><item id=1/></DIDL-Lite>", "unquoted"},
        {"<DIDL-Lite>" + deepNesting(kvxdidl::kMaxDepth + 1), "nested too deeply"},
    };
    for (const auto& c : cases) {
        // Names the failing case by its first 60 characters, as the nested text is long. A shorter
        // text, even the empty one, is taken whole.
        SCOPED_TRACE(c.text.substr(0, 60));
        // Both are made anew for each case, so a message left by the case before cannot satisfy
        // the check.
        kvxdidl::Document document;
        std::string error;
        EXPECT_FALSE(kvxdidl::Read(c.text, document, error));
        EXPECT_THAT(error, HasSubstr(c.why));
    }
}

}  // namespace
