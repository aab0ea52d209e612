/*
 * Holds four fixed device descriptions and a table that ties each to the UDN, location and host it
 * is announced with. KnownServers() and LocalAddresses() hand out views of static data, so callers
 * may keep them for the whole run. The descriptions differ in services, embedded devices, icons
 * and element order, so that different parts of the parsing and tracking are reached.
 */
#include "support/memory_devices.h"

#include <arpa/inet.h>

namespace kvx::fuzz {
namespace {

// Has no serviceList, so there is nothing to fetch or subscribe to after the description itself.
// The presentation URL is relative.
constexpr std::string_view kMinidlna =
    "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><specVersion><major>1</major>"
    "<minor>0</minor></specVersion><device><deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType>"
    "<friendlyName>fuzz: minidlna</friendlyName><manufacturer>Justin Maggard</manufacturer>"
    "<UDN>uuid:4d696e69-444c-164e-9d41-0000000000a1</UDN>"
    "<dlna:X_DLNADOC xmlns:dlna=\"urn:schemas-dlna-org:device-1-0\">DMS-1.50</dlna:X_DLNADOC>"
    "<presentationURL>/</presentationURL></device></root>";

// The SCPD URLs are relative names while the control and event URLs are absolute paths, and
// URLBase comes after the device that needs it. A reader must therefore resolve the URLs once the
// whole document is known: cm.xml becomes /cm.xml on the base's host.
constexpr std::string_view kGerbera =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
    "<specVersion><major>1</major><minor>0</minor></specVersion><device>"
    "<dlna:X_DLNACAP xmlns:dlna=\"urn:schemas-dlna-org:device-1-0\">av-upload,image-upload,audio-upload"
    "</dlna:X_DLNACAP><deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType>"
    "<friendlyName>Gerbera</friendlyName><UDN>uuid:67657262-6572-6100-0000-0000000000b2</UDN>"
    "<serviceList><service><serviceType>urn:schemas-upnp-org:service:ConnectionManager:1</serviceType>"
    "<serviceId>urn:upnp-org:serviceId:ConnectionManager</serviceId><SCPDURL>cm.xml</SCPDURL>"
    "<controlURL>/upnp/control/cm</controlURL><eventSubURL>/upnp/event/cm</eventSubURL></service>"
    "<service><serviceType>urn:schemas-upnp-org:service:ContentDirectory:1</serviceType>"
    "<serviceId>urn:upnp-org:serviceId:ContentDirectory</serviceId><SCPDURL>cds.xml</SCPDURL>"
    "<controlURL>/upnp/control/cds</controlURL><eventSubURL>/upnp/event/cds</eventSubURL></service>"
    "</serviceList></device><URLBase>http://10.77.0.12:49152/</URLBase></root>";

// Root and embedded device are both MediaServers, versions 3 and 1, with different UDNs, so one
// description yields two candidates.
constexpr std::string_view kRygel =
    "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>"
    "<deviceType>urn:schemas-upnp-org:device:MediaServer:3</deviceType><friendlyName>rygel</friendlyName>"
    "<UDN>uuid:ef751887-e2a9-4eac-883b-14970a783375</UDN><iconList><icon><mimetype>image/png</mimetype>"
    "<width>48</width><height>48</height><depth>24</depth><url>/icons/48.png</url></icon></iconList>"
    "<deviceList><device><deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType>"
    "<friendlyName>rygel inner</friendlyName><UDN>uuid:ef751887-0000-0000-0000-00000000c3c3</UDN></device>"
    "</deviceList></device></root>";

// The MediaServer is found by looking below the Basic root. Neither device has a friendlyName.
constexpr std::string_view kBridge =
    "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>"
    "<deviceType>urn:schemas-upnp-org:device:Basic:1</deviceType><UDN>uuid:b41d9e00-0000-0000-0000-0000000000d4"
    "</UDN><deviceList><device><deviceType>urn:schemas-upnp-org:device:MediaServer:2</deviceType>"
    "<UDN>uuid:b41d9e00-0000-0000-0000-00000000e5e5</UDN></device></deviceList></device></root>";

// Each UDN must equal the root UDN in its description without the "uuid:" prefix, and each address
// must be the host of its location; keep them in step when editing.
const KnownServer kServers[] = {
    {"4d696e69-444c-164e-9d41-0000000000a1", "http://10.77.0.11:8200/rootDesc.xml", "10.77.0.11", kMinidlna},
    {"67657262-6572-6100-0000-0000000000b2", "http://10.77.0.12:49152/description.xml", "10.77.0.12", kGerbera},
    {"ef751887-e2a9-4eac-883b-14970a783375", "http://10.77.0.13:8300/ef751887-e2a9-4eac-883b-14970a783375.xml",
     "10.77.0.13", kRygel},
    {"b41d9e00-0000-0000-0000-0000000000d4", "http://127.0.0.1:49494/dev/", "127.0.0.1", kBridge},
};

}  // namespace

std::span<const KnownServer> KnownServers()
{
    return kServers;
}

std::span<const uint32_t> LocalAddresses()
{
    // inet_addr() runs at the first call, hence a local static and not a constexpr table. Its
    // result is already in network order.
    static const uint32_t addresses[] = {inet_addr("10.77.0.1"), inet_addr("127.0.0.1")};
    return addresses;
}

}  // namespace kvx::fuzz
