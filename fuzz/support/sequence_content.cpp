/*
 * Builds the texts the loopback servers send: descriptions, a service description, SSDP datagrams
 * and HTTP replies. Small helpers nest XML from the inside out, service into device into root, and
 * MakeDescription() picks the combination for a shape. Server URLs come from LoopbackDevices, so
 * announcements and absolute service URLs name its servers. Indexes for UDNs and paths wrap
 * around, which lets a target pass raw input bytes. Nothing is escaped, so the strings passed in
 * land in the markup as they are.
 */
#include "support/sequence_content.h"

namespace kvx::fuzz {
namespace {

// The escape in the fifth entry ends at the parenthesis, which is no hex digit. That entry checks
// that a UDN with broken UTF-8 goes through the same steps as the others.
constexpr std::string_view kUdns[kSequenceUdns] = {
    "5e9f0000-0000-4000-8000-000000000001",    "5e9f0000-0000-4000-8000-000000000002",
    "5e9f0000-0000-4000-8000-000000000003",    "5e9f0000-0000-4000-8000-000000000004",
    "5e9f0000-0000-4000-8000-0000000000\xc3(",  // a lead byte without its continuation
    "5e9f0000-0000-4000-8000-000000000006",
};

constexpr std::size_t kManyServices = 200;

// `prefix` decides how the three URLs resolve: "/" gives "/scpd/cm.xml", an empty one gives
// "scpd/cm.xml", which depends on the description's own path, and a server URL gives absolute
// ones.
std::string service(std::string_view type, std::string_view prefix, std::string_view name)
{
    const std::string p(prefix);
    const std::string n(name);
    return "<service><serviceType>urn:schemas-upnp-org:service:" + std::string(type) +
           ":1</serviceType><serviceId>urn:upnp-org:serviceId:" + std::string(type) + "</serviceId><SCPDURL>" + p +
           "scpd/" + n + ".xml</SCPDURL><controlURL>" + p + "ctl/" + n + "</controlURL><eventSubURL>" + p + "evt/" + n +
           "</eventSubURL></service>";
}

std::string twoServices(std::string_view prefix)
{
    return "<serviceList>" + service("ConnectionManager", prefix, "cm") + service("ContentDirectory", prefix, "cds") +
           "</serviceList>";
}

// `inner` is ready-made XML, either a serviceList or a deviceList, placed after the UDN.
std::string device(std::string_view type, std::string_view udn, std::string_view name, const std::string& inner)
{
    return "<device><deviceType>urn:schemas-upnp-org:device:" + std::string(type) + "</deviceType><friendlyName>" +
           std::string(name) + "</friendlyName><manufacturer>fuzz</manufacturer><UDN>uuid:" + std::string(udn) +
           "</UDN>" + inner + "</device>";
}

// `tail` follows the device, so a URLBase given there is read after the service URLs it applies
// to.
std::string root(const std::string& device, const std::string& tail = "")
{
    return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><specVersion><major>1</major>"
           "<minor>0</minor></specVersion>" +
           device + tail + "</root>";
}

// Written out by hand because the helpers emit no white space between elements. The line breaks
// inside UDN and the URL elements belong to their text, so a reader has to trim them before
// comparing or resolving.
std::string pretty(std::string_view udn)
{
    return "<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">\n  <device>\n"
           "    <deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType>\n"
           "    <friendlyName>  pretty  </friendlyName>\n    <UDN>\n      uuid:" +
           std::string(udn) +
           "\n    </UDN>\n    <serviceList>\n      <service>\n"
           "        <serviceType>urn:schemas-upnp-org:service:ContentDirectory:1</serviceType>\n"
           "        <serviceId>urn:upnp-org:serviceId:ContentDirectory</serviceId>\n"
           "        <SCPDURL>\n          /scpd/cds.xml\n        </SCPDURL>\n"
           "        <controlURL>\n          /ctl/cds\n        </controlURL>\n"
           "        <eventSubURL>\n          /evt/cds\n        </eventSubURL>\n      </service>\n"
           "    </serviceList>\n  </device>\n</root>\n";
}

}  // namespace

// The view points at a constant and stays valid. Index 7 gives the second UDN, as 7 % 6 is 1.
std::string_view SequenceUdn(std::size_t index)
{
    return kUdns[index % kSequenceUdns];
}

// With two paths, even indexes give "/d0.xml" and odd ones "/d1.xml".
std::string DescriptionPath(std::size_t index)
{
    return "/d" + std::to_string(index % kDescriptionPaths) + ".xml";
}

std::string MakeDescription(const LoopbackDevices& devices, std::size_t server, DescriptionShape shape,
                            std::string_view udn)
{
    const std::string u(udn);
    switch (shape) {
        case DescriptionShape::Plain:
            return root(device("MediaServer:1", udn, "plain", ""));
        case DescriptionShape::Services:
            return root(device("MediaServer:1", udn, "services", twoServices("/")));
        // Built from the bottom up, since each device is embedded as finished text in the one
        // above. The services have relative URLs without a leading slash and sit two levels below
        // the root.
        case DescriptionShape::Nested: {
            const std::string bottom = device("MediaServer:1", u + "-e2", "bottom", twoServices(""));
            const std::string middle =
                device("MediaServer:2", u + "-e1", "middle", "<deviceList>" + bottom + "</deviceList>");
            return root(device("Basic:1", udn, "nested", "<deviceList>" + middle + "</deviceList>"));
        }
        case DescriptionShape::Pretty:
            return pretty(udn);
        case DescriptionShape::UrlBase: {
            // The same base goes into the service URLs and into URLBase, so resolving must leave
            // the already absolute URLs unchanged.
            const std::string base = devices.url(server, "/");
            return root(device("MediaServer:1", udn, "urlbase", twoServices(base)), "<URLBase>" + base + "</URLBase>");
        }
        case DescriptionShape::NoMediaServer:
            return root(device("Basic:1", udn, "basic", twoServices("/")));
        case DescriptionShape::ManyServices: {
            std::string list = "<serviceList>";
            // The services share one type and one serviceId; only the name in their URLs differs,
            // from "s0" to "s199".
            for (std::size_t i = 0; i < kManyServices; ++i)
                list += service("ContentDirectory", "/", "s" + std::to_string(i));
            return root(device("MediaServer:1", udn, "many", list + "</serviceList>"));
        }
        case DescriptionShape::CrossServer:
            // The modulo wraps the last server to the first, so the index stays in range.
            return root(
                device("MediaServer:1", udn, "cross", twoServices(devices.url((server + 1) % kLoopbackServers, "/"))));
        case DescriptionShape::Count:
            // Count is no shape: it falls through to an empty description.
            break;
    }
    return {};
}

std::string_view SequenceScpd()
{
    return "<?xml version=\"1.0\"?><scpd xmlns=\"urn:schemas-upnp-org:service-1-0\"><actionList><action>"
           "<name>Browse</name></action><action><name>GetProtocolInfo</name></action></actionList>"
           "<serviceStateTable><stateVariable sendEvents=\"yes\"><name>SystemUpdateID</name>"
           "<dataType>ui4</dataType></stateVariable><stateVariable sendEvents=\"no\"><name>A_ARG_TYPE_BrowseFlag"
           "</name><dataType>string</dataType><allowedValueList><allowedValue>BrowseMetadata</allowedValue>"
           "<allowedValue>BrowseDirectChildren</allowedValue></allowedValueList></stateVariable>"
           "</serviceStateTable></scpd>";
}

std::string MakeSsdp(const LoopbackDevices& devices, std::size_t server, SsdpKind kind, std::string_view udn,
                     std::size_t path, int32_t maxAge)
{
    // Only the host in LOCATION changes for Foreign; the UDN stays, so one device seems to have
    // moved to another server.
    const std::size_t host = kind == SsdpKind::Foreign ? (server + 1) % kLoopbackServers : server;
    const std::string location = devices.url(host, DescriptionPath(path));
    const std::string u(udn);
    // The same value goes into NT or ST and into the second half of USN, so the two agree in every
    // kind of message.
    const std::string nt = kind == SsdpKind::AliveV3      ? "urn:schemas-upnp-org:device:MediaServer:3"
                           : kind == SsdpKind::RootDevice ? "upnp:rootdevice"
                                                          : "urn:schemas-upnp-org:device:MediaServer:1";
    // A zero or negative `maxAge` is written as it is, for instance "max-age=-1".
    const std::string cache = "CACHE-CONTROL: max-age=" + std::to_string(maxAge) + "\r\n";
    // A search reply has a status line and ST in place of NT and NTS, so it returns before those
    // are built.
    if (kind == SsdpKind::SearchReply)
        return "HTTP/1.1 200 OK\r\n" + cache + "EXT:\r\nLOCATION: " + location + "\r\nST: " + nt +
               "\r\nUSN: uuid:" + u + "::" + nt + "\r\n\r\n";
    std::string nts;
    switch (kind) {
        case SsdpKind::Byebye:
            nts = "NTS: ssdp:byebye\r\n";
            break;
        case SsdpKind::Update:
            nts = "NTS: ssdp:update\r\n";
            break;
        // Leaves `nts` empty, so the header line is missing altogether rather than present without
        // a value.
        case SsdpKind::NoNts:
            break;
        // Alive, AliveV3, RootDevice and Foreign are all alive messages; they differ in NT or
        // LOCATION.
        default:
            nts = "NTS: ssdp:alive\r\n";
    }
    return "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n" + cache + "LOCATION: " + location + "\r\nNT: " + nt +
           "\r\n" + nts + "USN: uuid:" + u + "::" + nt + "\r\n\r\n";
}

std::string WithPort(const LoopbackDevices& devices, std::string_view text)
{
    constexpr std::string_view kPlaceholder = "{port}";
    const std::string port = std::to_string(devices.port());
    std::string out;
    // Copies the text up to each placeholder, then the port, and goes on behind it. In "a{port}b"
    // the match is at 1, so the search resumes at 7 and finds no more, and "b" is appended. A
    // placeholder at the very end leaves an empty rest, which substr() accepts.
    for (std::size_t at = 0;;) {
        const std::size_t found = text.find(kPlaceholder, at);
        if (found == std::string_view::npos) {
            out += text.substr(at);
            return out;
        }
        out += text.substr(at, found - at);
        out += port;
        at = found + kPlaceholder.size();
    }
}

// The length counts bytes, not characters, so it also holds for bodies with broken UTF-8.
std::string OkReply(std::string_view body)
{
    return "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// The explicit zero length lets a client end the reply without waiting for the connection to
// close.
std::string StatusReply(int status)
{
    return "HTTP/1.1 " + std::to_string(status) + " Status\r\nContent-Length: 0\r\n\r\n";
}

}  // namespace kvx::fuzz
