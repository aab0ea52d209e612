/*
 * Tests the XML layer over pugixml from small strings up to captured device documents. One table
 * fixes which status parseXml() reports for each input and option and whether a document is handed
 * out with it. Further tests cover error offsets, lookup by local name, namespace resolution and
 * null nodes. The last ones read fixtures from disk and follow the same lookups a caller would,
 * from the root down to devices and services.
 */
#include "platform/xml.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace kvx::platform {
namespace {

// A file that cannot be opened gives an empty string instead of an error, so callers have to check
// the text or the parse result. Binary mode keeps the bytes exactly as stored.
std::string readFixture(const std::string& name)
{
    std::ifstream in(std::string(KVX_TEST_DATA) + "/http/" + name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Each level takes seven bytes, three to open and four to close: nested(2) is "<a><a></a></a>".
// The outermost element counts as the first level.
std::string nested(std::size_t depth)
{
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += "<a>";
    for (std::size_t i = 0; i < depth; ++i) text += "</a>";
    return text;
}

struct ParseCase {
    const char* name;
    // A std::string and not a const char*, since one row carries NUL bytes after the document.
    std::string text;
    XmlOptions options;
    XmlStatus status;
    // Kept apart from status because the two can disagree: with keepPartial a Malformed input
    // still yields a document.
    bool document;                // a document is handed out
    const char* expectFirstText;  // childText(documentElement, "a") when a document is handed out
};

// Both parameters are std::size_t, so swapping them compiles without complaint; bytes come first.
XmlOptions withLimits(std::size_t maxBytes, std::size_t maxDepth)
{
    XmlOptions options;
    options.maxBytes = maxBytes;
    options.maxDepth = maxDepth;
    return options;
}

XmlOptions partial()
{
    XmlOptions options;
    options.keepPartial = true;
    return options;
}

XmlOptions raw()
{
    XmlOptions options;
    options.decodeEntities = false;
    return options;
}

// The limits are inclusive. "<r><a>x</a></r>" is 15 bytes, so it passes with maxBytes 15 and is
// TooLarge with 14; likewise 64 levels pass and 65 are TooDeep. In the last row, cutting
// nested(100000) at 300000 bytes keeps exactly the 100000 opening tags and no closing one, so the
// input is both truncated and too deep, and the depth verdict has to win over keepPartial.
const ParseCase kParseCases[] = {
    {"plain", "<r><a>text</a></r>", {}, XmlStatus::Ok, true, "text"},
    {"entities decoded",
     "<r><a>Music &amp; Films &lt;1&gt; &#x41;&#66;</a></r>",
     {},
     XmlStatus::Ok,
     true,
     "Music & Films <1> AB"},
    {"stray ampersand kept", "<r><a>Lab minidlna & Co</a></r>", {}, XmlStatus::Ok, true, "Lab minidlna & Co"},
    {"unknown entity kept", "<r><a>x &bogus; y</a></r>", {}, XmlStatus::Ok, true, "x &bogus; y"},
    {"entities kept on request", "<r><a>Music &amp; Films</a></r>", raw(), XmlStatus::Ok, true, "Music &amp; Films"},
    {"CDATA and text joined",
     "<r><a>one<!-- c --><![CDATA[<two>]]>three</a></r>",
     {},
     XmlStatus::Ok,
     true,
     "one<two>three"},
    {"zero padding after the document",
     std::string("<r><a>x</a></r>") + std::string(64, '\0'),
     {},
     XmlStatus::Ok,
     true,
     "x"},
    {"truncated", "<r><a>x</a><b>", {}, XmlStatus::Malformed, false, ""},
    {"truncated kept partial", "<r><a>x</a><b>", partial(), XmlStatus::Malformed, true, "x"},
    {"a lone less-than", "<r><a>1 < 2</a></r>", {}, XmlStatus::Malformed, false, ""},
    {"empty input", "", {}, XmlStatus::Malformed, false, ""},
    {"not XML", "HTTP/1.1 200 OK", {}, XmlStatus::Malformed, false, ""},
    {"at the size limit", "<r><a>x</a></r>", withLimits(15, 64), XmlStatus::Ok, true, "x"},
    {"over the size limit", "<r><a>x</a></r>", withLimits(14, 64), XmlStatus::TooLarge, false, ""},
    {"at the depth limit", nested(64), withLimits(kDefaultMaxXmlBytes, 64), XmlStatus::Ok, true, ""},
    {"over the depth limit", nested(65), withLimits(kDefaultMaxXmlBytes, 64), XmlStatus::TooDeep, false, ""},
    {"deep and truncated is refused even partial", nested(100000).substr(0, 300000), partial(), XmlStatus::TooDeep,
     false, ""},
};

class ParseTable : public ::testing::TestWithParam<ParseCase> {};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ParseCase. It makes failures show the row's name instead of a dump of the struct.
void PrintTo(const ParseCase& c, std::ostream* os)
{
    *os << c.name;
}

TEST_P(ParseTable, StatusAndText)
{
    const ParseCase& c = GetParam();
    XmlError error;
    error.status = XmlStatus::TooDeep;  // must be overwritten
    auto document = parseXml(c.text, &error, c.options);
    EXPECT_EQ(error.status, c.status) << error.description();
    // ASSERT stops here on a mismatch; rows that expect no document then skip the text check.
    ASSERT_EQ(document != nullptr, c.document);
    if (document) {
        EXPECT_EQ(childText(document->documentElement(), "a"), c.expectFirstText);
    }
}

INSTANTIATE_TEST_SUITE_P(Xml, ParseTable, ::testing::ValuesIn(kParseCases),
                         [](const ::testing::TestParamInfo<ParseCase>& info) {
                             // GoogleTest allows only letters, digits and underscores in these
                             // names, so "a lone less-than" becomes "a_lone_less_than". They must
                             // also be unique, so two rows may not differ in punctuation alone.
                             std::string name = info.param.name;
                             for (char& ch : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             }
                             return name;
                         });

TEST(ParseXml, MalformedKeepsTheParserStatusAndOffset)
{
    XmlError error;
    EXPECT_EQ(parseXml("<r><a>x</b></r>", &error), nullptr);
    EXPECT_EQ(error.status, XmlStatus::Malformed);
    EXPECT_EQ(error.parserStatus, pugi::status_end_element_mismatch);
    // Counting from 0, "<r><a>x" fills offsets 0 to 6 and "</" 7 and 8, so 9 is the b of the wrong
    // end tag.
    EXPECT_EQ(error.offset, 9);
    EXPECT_NE(error.description().find("offset 9"), std::string::npos);
}

// A huge nesting must not exhaust the stack: pugixml parses it without recursion and the
// depth check refuses it before any recursive walker sees it.
TEST(ParseXml, HugeNestingIsRefused)
{
    XmlError error;
    EXPECT_EQ(parseXml(nested(200000), &error), nullptr);
    EXPECT_EQ(error.status, XmlStatus::TooDeep);
}

// Only the given length is parsed, even when the buffer goes on.
TEST(ParseXml, ParsesExactlyTheGivenLength)
{
    // The document is the first 15 characters. Reading on into the unclosed "<junk" would make it
    // malformed.
    const std::string buffer = "<r><a>x</a></r><junk";
    auto document = parseXml(std::string_view(buffer).substr(0, 15));
    ASSERT_NE(document, nullptr);
    EXPECT_EQ(childText(document->documentElement(), "a"), "x");
}

TEST(ParseXml, NoErrorOutIsFine)
{
    // The error pointer may be left out, both when parsing succeeds and when it fails.
    EXPECT_NE(parseXml("<r/>"), nullptr);
    EXPECT_EQ(parseXml("<r>"), nullptr);
}

TEST(XmlNames, LocalNamePrefixAndNamespaces)
{
    // The prefix e is declared on the root and again on the second property, and the default
    // namespace is set on the root and emptied on x:Other. The checks below therefore depend on
    // which node the search starts from.
    auto document = parseXml(
        "<e:propertyset xmlns:e='urn:schemas-upnp-org:event-1-0' xmlns='urn:default'>"
        "<e:property><SystemUpdateID>42</SystemUpdateID></e:property>"
        "<e:property xmlns:e='urn:inner'><x:Other xmlns:x='urn:x' xmlns=''><plain/></x:Other></e:property>"
        "</e:propertyset>");
    ASSERT_NE(document, nullptr);
    const pugi::xml_node set = document->documentElement();
    EXPECT_EQ(localName(set), "propertyset");
    EXPECT_EQ(prefixOf(set), "e");
    EXPECT_EQ(namespaceUri(set), "urn:schemas-upnp-org:event-1-0");

    const pugi::xml_node first = firstChild(set, "property");
    const pugi::xml_node variable = firstChild(first, "SystemUpdateID");
    // The element has no prefix, so it takes the default namespace declared two levels up on the
    // root.
    EXPECT_EQ(namespaceUri(variable), "urn:default");
    EXPECT_EQ(childText(first, "SystemUpdateID"), "42");

    const pugi::xml_node second = nextSibling(first, "property");
    ASSERT_TRUE(second);
    EXPECT_EQ(namespaceUri(second), "urn:inner");  // the nearest declaration wins
    const pugi::xml_node other = firstChild(second, "Other");
    EXPECT_EQ(namespaceUri(other), "urn:x");
    EXPECT_EQ(namespaceUri(firstChild(other, "plain")), "");  // xmlns='' undeclares the default
    // The same prefix gives different results: this node lies inside the second property, which
    // redeclares e, while variable lies in the first and sees the root's declaration.
    EXPECT_EQ(namespaceOfPrefix(other, "e"), "urn:inner");
    EXPECT_EQ(namespaceOfPrefix(variable, "e"), "urn:schemas-upnp-org:event-1-0");
    EXPECT_EQ(namespaceOfPrefix(variable, "nope"), "");
    // The xml prefix is bound by the namespace standard itself, so it resolves without a
    // declaration.
    EXPECT_EQ(namespaceOfPrefix(variable, "xml"), "http://www.w3.org/XML/1998/namespace");
    EXPECT_FALSE(nextSibling(second, "property"));
}

TEST(XmlNames, NullNodesGiveEmptyResults)
{
    // A default-constructed node is null, the same thing a failed lookup gives. Because the
    // helpers accept it, lookups can be chained without a check at each level.
    const pugi::xml_node none;
    EXPECT_EQ(localName(none), "");
    EXPECT_EQ(namespaceUri(none), "");
    EXPECT_EQ(childText(none, "a"), "");
    EXPECT_FALSE(firstChild(none, "a"));
    EXPECT_FALSE(attributeIgnoreCase(none, "a").has_value());
}

TEST(XmlAttributes, NameComparedIgnoringCase)
{
    auto document = parseXml("<service maxversion='3' Other='x'/>");
    ASSERT_NE(document, nullptr);
    EXPECT_EQ(attributeIgnoreCase(document->documentElement(), "MaxVersion"), "3");
    // The whole name has to match; "Max" is only the start of maxversion.
    EXPECT_FALSE(attributeIgnoreCase(document->documentElement(), "Max").has_value());
}

struct DescriptionCase {
    const char* fixture;
    const char* friendlyName;
    const char* udn;
    // Empty when the document has no URLBase, because childText() gives "" for a missing child.
    const char* urlBase;
    int dlnaDocCount;  // X_DLNADOC elements of the device in the DLNA namespace
    int serviceCount;
    const char* firstScpdUrl;
};

const DescriptionCase kDescriptions[] = {
    {"desc-rygel.xml", "Lab rygel", "uuid:ef751887-e2a9-4eac-883b-14970a783375", "", 2, 3, "/xml/ContentDirectory.xml"},
    // URLBase comes after </device>; the friendly name holds an escaped "&".
    {"desc-gerbera.xml", "Lab gerbera & Co", "uuid:67657262-6572-6100-0000-0000000000b2", "http://10.77.0.12:49152/", 0,
     3, "cm.xml"},
    // The friendly name holds a raw "&"; the DLNA namespace is declared on the element itself.
    {"desc-minidlna-amp.xml", "Lab minidlna & Co", "uuid:4d696e69-444c-164e-9d41-0000000000a1", "", 1, 3,
     "/ContentDir.xml"},
};

class DescriptionTable : public ::testing::TestWithParam<DescriptionCase> {};

TEST_P(DescriptionTable, ReadsTheFieldsCallersNeed)
{
    const DescriptionCase& c = GetParam();
    const std::string text = readFixture(c.fixture);
    // Catches a missing fixture here, before it could show up as a confusing parse error.
    ASSERT_FALSE(text.empty());
    XmlError error;
    auto document = parseXml(text, &error);
    ASSERT_NE(document, nullptr) << error.description();
    const pugi::xml_node root = document->documentElement();
    EXPECT_EQ(localName(root), "root");
    EXPECT_EQ(namespaceUri(root), "urn:schemas-upnp-org:device-1-0");
    EXPECT_EQ(childText(root, "URLBase"), c.urlBase);
    const pugi::xml_node device = firstChild(root, "device");
    EXPECT_EQ(childText(device, "friendlyName"), c.friendlyName);
    EXPECT_EQ(childText(device, "UDN"), c.udn);
    // Only one fixture is expected to have text in modelURL; in the others it must be missing or
    // empty.
    EXPECT_EQ(childText(device, "modelURL").empty(), std::string(c.fixture) != "desc-minidlna-amp.xml");

    int dlnaDocs = 0;
    // The lookup goes by local name alone, so the namespace is checked separately and elements of
    // the same name from elsewhere are not counted.
    for (pugi::xml_node doc = firstChild(device, "X_DLNADOC"); doc; doc = nextSibling(doc, "X_DLNADOC")) {
        if (namespaceUri(doc) == "urn:schemas-dlna-org:device-1-0") ++dlnaDocs;
    }
    EXPECT_EQ(dlnaDocs, c.dlnaDocCount);

    int services = 0;
    const pugi::xml_node list = firstChild(device, "serviceList");
    for (pugi::xml_node service = firstChild(list, "service"); service; service = nextSibling(service, "service")) {
        ++services;
    }
    EXPECT_EQ(services, c.serviceCount);
    // The first service in document order, so reordering a fixture's services would break this
    // check.
    EXPECT_EQ(childText(firstChild(list, "service"), "SCPDURL"), c.firstScpdUrl);
}

INSTANTIATE_TEST_SUITE_P(Captured, DescriptionTable, ::testing::ValuesIn(kDescriptions));

// rygel's LastChange carries a whole escaped XML document as text; decoded, it parses again.
TEST(CapturedEventBody, EscapedDocumentInsideAText)
{
    // Parsing the outer body decodes one level of entities, which turns the escaped text back into
    // markup.
    auto document = parseXml(readFixture("notify-rygel-body.xml"));
    ASSERT_NE(document, nullptr);
    const pugi::xml_node set = document->documentElement();
    std::string lastChange;
    for (pugi::xml_node p = firstChild(set, "property"); p; p = nextSibling(p, "property")) {
        // Not every property needs to hold a LastChange; if several did, the last one would be
        // kept.
        if (firstChild(p, "LastChange")) lastChange = childText(p, "LastChange");
    }
    // rfind with position 0 can match only at the very start, so it works as a starts-with test.
    // It shows that the text is decoded before it is parsed again.
    ASSERT_EQ(lastChange.rfind("<?xml version=\"1.0\"", 0), 0u);
    auto inner = parseXml(lastChange);
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(localName(inner->documentElement()), "StateEvent");
    EXPECT_EQ(namespaceUri(inner->documentElement()), "urn:schemas-upnp-org:av:cds-event");
}

}  // namespace
}  // namespace kvx::platform
