// Descriptions and SCPDs of real servers, and the URL rules, parsed into device trees.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "controlpoint/description.h"
#include "controlpoint/tracking_limits.h"

namespace kvx::cp {
namespace {

// Binary mode keeps the line endings of the server's own text. A file that cannot be opened gives
// an empty string, which parse() refuses, so a missing fixture shows up as a null device.
std::string fixture(const std::string& name)
{
    std::ifstream in(std::string(KVX_TEST_DATA) + "/descriptions/" + name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::shared_ptr<CPMSDevice> parse(const std::string& text,
                                  const std::string& location = "http://10.77.0.11:8200/rootDesc.xml")
{
    return ParseDescription(text, location, inet_addr("10.77.0.1"), 1800);
}

// Compares each stored field of a description with the value expected for that server. The URLs
// are expected in absolute form and the UDN without its "uuid:" prefix.
TEST(Description, RealServersAsTheyDescribeThemselves)
{
    struct Case {
        const char* file;
        const char* location;
        const char* udn;
        const char* name;
        const char* type;
        const char* manufacturer;
        const char* model;
        const char* number;
        const char* presentation;  // "" when absent
        const char* cdsControl;
        const char* cdsScpd;
        const char* firstIcon;
        const char* dlnaDoc;  // "" when absent
        const char* dlnaCap;  // "" when absent
    } cases[] = {
        {"minidlna.xml", "http://10.77.0.11:8200/rootDesc.xml", "4d696e69-444c-164e-9d41-0000000000a1", "Lab minidlna",
         "urn:schemas-upnp-org:device:MediaServer:1", "Justin Maggard", "Windows Media Connect compatible (MiniDLNA)",
         "1", "http://10.77.0.11:8200/", "http://10.77.0.11:8200/ctl/ContentDir",
         "http://10.77.0.11:8200/ContentDir.xml", "http://10.77.0.11:8200/icons/sm.png", "DMS-1.50", ""},
        {"gerbera.xml", "http://10.77.0.12:49152/description.xml", "67657262-6572-6100-0000-0000000000b2",
         "Lab gerbera & Co", "urn:schemas-upnp-org:device:MediaServer:1", "Gerbera Contributors", "gerbera", "1.1.0",
         "http://10.77.0.12:49152/", "http://10.77.0.12:49152/upnp/control/cds", "http://10.77.0.12:49152/cds.xml",
         "http://10.77.0.12:49152/icons/mt-icon120.png", "", ""},
        {"rygel.xml", "http://10.77.0.13:8300/ef751887-e2a9-4eac-883b-14970a783375.xml",
         "ef751887-e2a9-4eac-883b-14970a783375", "Lab rygel", "urn:schemas-upnp-org:device:MediaServer:3",
         "Rygel Developers.", "Rygel", "0.42.1", "", "http://10.77.0.13:8300/Control/MediaExport/RygelContentDirectory",
         "http://10.77.0.13:8300/xml/ContentDirectory.xml", "http://10.77.0.13:8300/MediaExport-120x120x24.png",
         "M-DMS-1.51",
         "image-upload,av-upload,audio-upload,create-item-with-OCM-destroy-item,content-synchronization,"
         "create-child-container"},
        {"minidlna-amp.xml", "http://10.77.0.11:8200/rootDesc.xml", "4d696e69-444c-164e-9d41-0000000000a1",
         "Lab minidlna & Co", "urn:schemas-upnp-org:device:MediaServer:1", "Justin Maggard",
         "Windows Media Connect compatible (MiniDLNA)", "1", "http://10.77.0.11:8200/",
         "http://10.77.0.11:8200/ctl/ContentDir", "http://10.77.0.11:8200/ContentDir.xml",
         "http://10.77.0.11:8200/icons/sm.png", "DMS-1.50", ""},
    };
    for (const auto& c : cases) {
        // Names the fixture in each failure message. A failed ASSERT leaves the whole test, so the
        // cases after it do not run.
        SCOPED_TRACE(c.file);
        auto device = parse(fixture(c.file), c.location);
        ASSERT_NE(device, nullptr);
        // "-" equals no expected value, so a missing field fails as a plain mismatch. Fields that
        // may be absent fall back to "" instead, which is what the table holds for them.
        EXPECT_EQ(device->UDN.value_or("-"), c.udn);
        EXPECT_EQ(device->FriendlyName.value_or("-"), c.name);
        EXPECT_EQ(device->DeviceType.value_or("-"), c.type);
        EXPECT_EQ(device->ManufacturerName.value_or("-"), c.manufacturer);
        EXPECT_EQ(device->ModelName.value_or("-"), c.model);
        EXPECT_EQ(device->ModelNumber.value_or("-"), c.number);
        EXPECT_EQ(device->PresentationURL.value_or(""), c.presentation);
        EXPECT_EQ(device->LocationURL.value_or("-"), c.location);
        EXPECT_EQ(device->LocalAddress.value_or("-"), "10.77.0.1");
        CPMSService* cds = CPMSGetService(device.get(), kContentDirectory1, std::strlen(kContentDirectory1));
        ASSERT_NE(cds, nullptr);
        // The device type keeps the version the server gave, as in rygel's MediaServer:3, but a
        // service type is stored with version 1.
        EXPECT_EQ(cds->ServiceType.value_or("-"), kContentDirectory1) << "stored with version 1";
        EXPECT_EQ(cds->ControlURL.value_or("-"), c.cdsControl);
        EXPECT_EQ(cds->SCPDURL.value_or("-"), c.cdsScpd);
        EXPECT_NE(CPMSGetService(device.get(), kConnectionManager1, std::strlen(kConnectionManager1)), nullptr);
        EXPECT_EQ(device->Services.size(), 3u);
        ASSERT_FALSE(device->Icons.empty());
        EXPECT_EQ(device->Icons.front().URL.value_or("-"), c.firstIcon);
        const std::string* doc = CPMSGetCustomTag(device.get(), "X_DLNADOC");
        const std::string* cap = CPMSGetCustomTag(device.get(), "X_DLNACAP");
        // A tag that is not there comes back as a null pointer, which is mapped to the table's ""
        // before the comparison.
        EXPECT_EQ(doc ? *doc : "", c.dlnaDoc);
        EXPECT_EQ(cap ? *cap : "", c.dlnaCap);
    }
}

TEST(Description, UrlRules)
{
    // A given URLBase wins and gains a final slash if it has none. Without one the location
    // decides: with a port in it the whole path is dropped, so ":8200/a/b/desc.xml" gives
    // ":8200/". Without a port, ":80" is added and the path is kept up to its last slash, so
    // "/dev/desc" gives ":80/dev/" and "/dev" gives ":80/".
    struct BaseCase {
        const char* urlBase;
        const char* location;
        const char* base;
    } bases[] = {
        {"http://10.0.0.1:49152/", "http://10.0.0.1:49152/description.xml", "http://10.0.0.1:49152/"},
        {"http://10.0.0.1:49152", "http://10.0.0.1:49152/description.xml", "http://10.0.0.1:49152/"},
        {"", "http://10.0.0.1:8200/rootDesc.xml", "http://10.0.0.1:8200/"},
        {"", "http://10.0.0.1:8200/a/b/desc.xml", "http://10.0.0.1:8200/"},
        {"", "http://10.0.0.1/dev/", "http://10.0.0.1:80/dev/"},
        {"", "http://10.0.0.1/dev", "http://10.0.0.1:80/"},
        {"", "http://10.0.0.1/dev/desc", "http://10.0.0.1:80/dev/"},
        {"", "http://10.0.0.1:8200", "http://10.0.0.1:8200/"},
    };
    for (const auto& c : bases) EXPECT_EQ(DescriptionBaseUrl(c.urlBase, c.location), c.base) << c.location;

    struct JoinCase {
        const char* text;
        const char* service;
        const char* presentation;
    } joins[] = {
        {"cds.xml", "http://h:1/cds.xml", "http://h:1/cds.xml"},
        {"/cds.xml", "http://h:1/cds.xml", "http://h:1/cds.xml"},
        {"http://other:2/x", "http://other:2/x", "http://other:2/x"},
        {"https://other/x", "http://h:1/https://other/x", "https://other/x"},
        {"", "http://h:1/", "http://h:1/"},
    };
    for (const auto& c : joins) {
        EXPECT_EQ(ResolveServiceUrl(c.text, "http://h:1/"), c.service) << c.text;
        EXPECT_EQ(ResolvePresentationUrl(c.text, "http://h:1/"), c.presentation) << c.text;
    }
}

TEST(Description, TreeShapeAndElementRules)
{
    // One document covers many rules at once: a repeated element, a tag of a foreign namespace, an
    // empty and a missing SCPDURL, and lists of two entries that show the order in which they are
    // stored.
    const std::string text =
        "<root xmlns=\"urn:schemas-upnp-org:device-1-0\" xmlns:other=\"urn:other\">"
        "<device MaxVersion=\"2\"><deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType>"
        "<UDN>plain-udn</UDN><friendlyName>first</friendlyName><friendlyName>second &lt;2&gt;</friendlyName>"
        "<other:X_DLNADOC>DMS-1.50</other:X_DLNADOC>"
        "<serviceList><service><serviceType>urn:schemas-upnp-org:service:ContentDirectory:2</serviceType>"
        "<SCPDURL/><controlURL>one</controlURL><eventSubURL>/e</eventSubURL></service>"
        "<service MAXVERSION=\"3\"><serviceType>urn:schemas-upnp-org:service:ContentDirectory:1</serviceType>"
        "<controlURL>two</controlURL></service></serviceList>"
        "<deviceList><device><UDN>uuid:first-inner</UDN></device><device><UDN>abc</UDN></device></deviceList>"
        "</device></root>";
    auto device = parse(text, "http://10.0.0.1/d.xml");
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(*device->UDN, "plain-udn") << "stored as written without the prefix";
    EXPECT_EQ(device->MaxVersion, 2);
    EXPECT_EQ(*device->FriendlyName, "second <2>") << "a later element replaces an earlier one, entities decoded";
    // The tag has the right name but is bound to "urn:other", and the lookup reads only the DLNA
    // namespace.
    EXPECT_EQ(CPMSGetCustomTag(device.get(), "X_DLNADOC"), nullptr) << "another namespace";
    ASSERT_EQ(device->Services.size(), 2u);
    EXPECT_EQ(*device->Services[0]->ControlURL, "http://10.0.0.1:80/two") << "reverse document order";
    // Written as MAXVERSION on this service and as MaxVersion on the device; both spellings are
    // read.
    EXPECT_EQ(device->Services[0]->MaxVersion, 3);
    // This service has no SCPDURL element, so the field stays unset. That differs from the empty
    // element of the other service, which resolves to the base itself.
    EXPECT_FALSE(device->Services[0]->SCPDURL.has_value());
    // The document says version 2 here; the stored type says 1.
    EXPECT_EQ(*device->Services[1]->ServiceType, kContentDirectory1);
    EXPECT_EQ(*device->Services[1]->SCPDURL, "http://10.0.0.1:80/") << "an empty element gives the base";
    ASSERT_EQ(device->EmbeddedDevices.size(), 2u);
    // "abc" is the second inner device and so comes first. An embedded device without a usable UDN
    // stays in the tree, whereas a root without one makes the whole description fail.
    EXPECT_FALSE(device->EmbeddedDevices[0]->UDN.has_value()) << "a UDN of 5 characters or fewer is not stored";
    EXPECT_EQ(device->EmbeddedDevices[1]->UDN.value_or("-"), "first-inner") << "reverse document order";
    EXPECT_EQ(device->EmbeddedDevices[1]->Parent, device.get());
}

// A pretty-printed description once gave URLs with line breaks, which could not be requested,
// and a UDN that never matched the announced one.
TEST(Description, IdentifiersAndUrlsAreTrimmedDisplayTextsAreNot)
{
    // Puts line breaks, tabs and spaces around nearly every value, as indented XML does, to show
    // which fields are trimmed and which are kept as written.
    const std::string text =
        "<?xml version=\"1.0\"?>\r\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">\r\n"
        "  <URLBase>\n    http://10.0.0.1:49152/base\n  </URLBase>\n"
        "  <device>\n    <deviceType>\n      urn:schemas-upnp-org:device:MediaServer:1\n    </deviceType>\n"
        "    <friendlyName>  Pretty Server\n</friendlyName>\n"
        "    <UDN>\n\t uuid:pretty-udn \r\n</UDN>\n"
        "    <presentationURL>\n /ui \n</presentationURL>\n"
        "    <modelURL> http://example.invalid/model </modelURL>\n"
        "    <iconList><icon><mimetype> image/png </mimetype><url>\n /icon.png\n</url></icon></iconList>\n"
        "    <serviceList>\n      <service>\n"
        "        <serviceType>\n urn:schemas-upnp-org:service:ContentDirectory:1\n</serviceType>\n"
        "        <serviceId> urn:upnp-org:serviceId:ContentDirectory </serviceId>\n"
        "        <SCPDURL>\n      /cds.xml\n    </SCPDURL>\n"
        "        <controlURL>\n\t/ctl/cds\n</controlURL>\n"
        "        <eventSubURL>\r\n http://10.0.0.1:49152/evt/cds \r\n</eventSubURL>\n"
        "      </service>\n    </serviceList>\n"
        "    <deviceList><device><UDN>\n uuid:inner-udn \n</UDN></device></deviceList>\n"
        "  </device>\n</root>\n";
    auto device = parse(text, "http://10.0.0.1:49152/description.xml");
    ASSERT_NE(device, nullptr);
    // The whitespace has to go before the prefix is looked for: the text starts with a line break,
    // not with "uuid:".
    EXPECT_EQ(device->UDN.value_or("-"), "pretty-udn");
    EXPECT_EQ(device->DeviceType.value_or("-"), "urn:schemas-upnp-org:device:MediaServer:1");
    // The type is matched as text, so stray whitespace would hide the server. Index 0 is the root
    // itself, since it is a MediaServer.
    EXPECT_EQ(CPMSGetMediaServer(device.get(), 0), device.get());
    EXPECT_EQ(device->FriendlyName.value_or("-"), "  Pretty Server\n") << "a display text stays as written";
    EXPECT_EQ(device->PresentationURL.value_or("-"), "http://10.0.0.1:49152/base/ui");
    EXPECT_EQ(device->ModelURL.value_or("-"), "http://example.invalid/model");
    ASSERT_EQ(device->Icons.size(), 1u);
    EXPECT_EQ(device->Icons[0].URL.value_or("-"), "http://10.0.0.1:49152/base/icon.png");
    EXPECT_EQ(device->Icons[0].MimeType.value_or("-"), "image/png");
    CPMSService* cds = CPMSGetService(device.get(), kContentDirectory1, std::strlen(kContentDirectory1));
    ASSERT_NE(cds, nullptr);
    EXPECT_EQ(cds->ServiceId.value_or("-"), "urn:upnp-org:serviceId:ContentDirectory");
    EXPECT_EQ(cds->SCPDURL.value_or("-"), "http://10.0.0.1:49152/base/cds.xml");
    EXPECT_EQ(cds->ControlURL.value_or("-"), "http://10.0.0.1:49152/base/ctl/cds");
    // Already absolute after trimming, so the base is not put in front of it.
    EXPECT_EQ(cds->EventSubURL.value_or("-"), "http://10.0.0.1:49152/evt/cds");
    ASSERT_EQ(device->EmbeddedDevices.size(), 1u);
    EXPECT_EQ(device->EmbeddedDevices[0]->UDN.value_or("-"), "inner-udn");
}

TEST(Description, RefusedInputs)
{
    std::string deep;
    for (int i = 0; i < 5000; ++i) deep += "<a>";
    // In order: empty text, text that is not XML, a document cut off in the middle, a root with no
    // device, a device with no UDN, and a UDN with nothing after its prefix.
    const char* refused[] = {
        "",
        "not xml at all",
        "<root><device><UDN>uuid:truncated",
        "<root><URLBase>http://x/</URLBase></root>",
        "<root><device><friendlyName>no udn</friendlyName></device></root>",
        "<root><device><UDN>uuid:</UDN></device></root>",
    };
    for (const char* text : refused) EXPECT_EQ(parse(text), nullptr) << text;
    EXPECT_EQ(parse("<root><device>" + deep + "</device></root>"), nullptr) << "deeply nested";
    std::string huge = "<root><device><UDN>uuid:huge-device</UDN><friendlyName>";
    // The name alone is as long as the limit, so the markup around it takes the text past it. The
    // document is otherwise well formed and has a UDN, which leaves its size as the reason for the
    // refusal.
    huge += std::string(kMaxDescriptionBytes, 'x');
    huge += "</friendlyName></device></root>";
    EXPECT_EQ(parse(huge), nullptr) << "bigger than any real description";
}

// One description of 10,000 services once opened 10,000 sockets at once; the trees are bounded.
TEST(Description, TreesBeyondTheirBoundsAreRefused)
{
    // Each service gets its own SCPD address, /s0.xml, /s1.xml and so on. A count of 0 gives an
    // empty serviceList element.
    const auto services = [](std::size_t count) {
        std::string list = "<serviceList>";
        for (std::size_t i = 0; i < count; ++i)
            list += "<service><serviceType>urn:x:service:S:1</serviceType><SCPDURL>/s" + std::to_string(i) +
                    ".xml</SCPDURL></service>";
        return list + "</serviceList>";
    };
    // A root with `embedded` devices under it, side by side or each in the one before; every
    // device has `servicesEach` services, the root `extra` more.
    const auto tree = [&](std::size_t embedded, std::size_t servicesEach, std::size_t extra, bool nested) {
        // `text` grows forwards while `close` collects the end tags still owed, so joining the two
        // at the end gives a balanced document for either shape.
        std::string text = "<root><device><UDN>uuid:root-udn</UDN>" + services(servicesEach + extra);
        std::string close = "</device></root>";
        // Side by side, all embedded devices share one deviceList, opened here once. Nested, each
        // device opens its own in the loop.
        if (embedded > 0 && !nested) {
            text += "<deviceList>";
            close = "</deviceList>" + close;
        }
        for (std::size_t i = 0; i < embedded; ++i) {
            const std::string device = "<device><UDN>uuid:embedded-" + std::to_string(i) + "</UDN>";
            if (nested) {
                text += "<deviceList>" + device + services(servicesEach);
                // Put in front of the earlier end tags, so that the innermost device is closed
                // first. Two nested devices end in "</device></deviceList>" twice, followed by
                // "</device></root>".
                close = "</device></deviceList>" + close;
            } else {
                text += device + services(servicesEach) + "</device>";
            }
        }
        return text + close;
    };
    // The root counts as a device, so the bound is reached with kMaxDevicesPerDescription - 1
    // embedded ones. Services are counted over the whole tree as (embedded + 1) * servicesEach +
    // extra. With 3 embedded devices and a quarter of the bound each, 4 quarters make the full
    // bound and one extra passes it, which needs a bound that divides by 4.
    struct Case {
        const char* name;
        std::size_t embedded;
        std::size_t servicesEach;
        std::size_t extra;
        bool nested;
        bool accepted;
    } cases[] = {
        {"devices at the bound, side by side", kMaxDevicesPerDescription - 1, 0, 0, false, true},
        {"one device more, side by side", kMaxDevicesPerDescription, 0, 0, false, false},
        {"nested twenty deep", 20, 0, 0, true, true},  // deeper ones pass the XML depth bound first
        {"one device more, nested", kMaxDevicesPerDescription, 0, 0, true, false},
        {"services at the bound", 0, kMaxServicesPerDescription, 0, false, true},
        {"one service more", 0, kMaxServicesPerDescription, 1, false, false},
        {"services at the bound over the tree", 3, kMaxServicesPerDescription / 4, 0, false, true},
        {"one service more over the tree", 3, kMaxServicesPerDescription / 4, 1, true, false},
        {"ten thousand services", 0, 10000, 0, false, false},
    };
    for (const auto& c : cases) {
        auto device = parse(tree(c.embedded, c.servicesEach, c.extra, c.nested));
        // Only acceptance is compared; a tree over its bounds is refused whole, not cut down to
        // fit.
        EXPECT_EQ(device != nullptr, c.accepted) << c.name;
    }
}

TEST(Scpd, ActionsAndStateVariablesOfRealServers)
{
    for (const char* file : {"gerbera-cds-scpd.xml", "rygel-cds-scpd.xml"}) {
        CPMSService service;
        ASSERT_TRUE(ParseScpd(fixture(file), service)) << file;
        // Both flags gather over the full lists, so the position of the action or the variable
        // does not matter.
        bool browse = false, systemUpdate = false;
        for (const auto& action : service.Actions) browse = browse || action.Name == "Browse";
        for (const auto& variable : service.Variables) {
            systemUpdate = systemUpdate || variable.Name == "SystemUpdateID";
            // A raw pointer to the object that was passed in, so a parsed service must stay at its
            // address: moving it would leave the variables pointing at the old one.
            EXPECT_EQ(variable.Parent, &service);
            if (variable.Name == "A_ARG_TYPE_BrowseFlag") {
                // The size is asserted first, because the next line indexes the list.
                // "BrowseDirectChildren" is the later of the two values in the document.
                ASSERT_EQ(variable.AllowedValues.size(), 2u) << file;
                EXPECT_EQ(variable.AllowedValues[0], "BrowseDirectChildren") << "reverse document order";
            }
        }
        EXPECT_TRUE(browse) << file;
        EXPECT_TRUE(systemUpdate) << file;
    }
    CPMSService broken;
    // The document breaks off inside actionList, and the parser reports that through its return
    // value.
    EXPECT_FALSE(ParseScpd("<scpd><actionList>", broken));
}

}  // namespace
}  // namespace kvx::cp
