/*
 * Builds the UPnP replies of a well-behaved media server as strings. The SOAP replies are output
 * elements that pass through one shared envelope, while the two description documents are fixed
 * XML with at most a device name filled in. Nothing is kept between calls, so equal arguments give
 * equal bytes.
 */
#include "fault/support/replies.h"

#include "common/markup.h"

namespace kvx::test {
namespace {

// Puts `outputs` into the envelope as it stands, so a caller whose value contains markup must
// escape it first. `action` names the response element in both its opening and closing tag.
std::string envelope(const std::string& action, const std::string& outputs)
{
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope "
           "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
           action + "Response xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">" + outputs +
           "</u:" + action + "Response></s:Body></s:Envelope>";
}

}  // namespace

// With 0 items this is a DIDL-Lite element without children. Item 0 has the id "64$0" and the
// title "Track 0".
std::string BrowseResult(int items)
{
    std::string didl =
        "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
        "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\">";
    for (int i = 0; i < items; ++i) {
        const std::string id = std::to_string(i);
        didl += "<item id=\"64$" + id + "\" parentID=\"64\" restricted=\"1\"><dc:title>Track " + id +
                "</dc:title><upnp:class>object.item.audioItem.musicTrack</upnp:class>"
                "<res protocolInfo=\"http-get:*:audio/mpeg:DLNA.ORG_PN=MP3\">http://10.0.0.5:8200/MediaItems/" +
                id + ".mp3</res></item>";
    }
    return didl + "</DIDL-Lite>";
}

std::string BrowseResponse(int items)
{
    const std::string count = std::to_string(items);
    // The DIDL-Lite document travels as text inside Result. Without the escaping its items would
    // be parsed as elements of the SOAP reply itself.
    return envelope("Browse", "<Result>" + EscapeMarkup(BrowseResult(items)) + "</Result><NumberReturned>" + count +
                                  "</NumberReturned><TotalMatches>" + count + "</TotalMatches><UpdateID>7</UpdateID>");
}

std::string SystemUpdateIdResponse(unsigned id)
{
    return envelope("GetSystemUpdateID", "<Id>" + std::to_string(id) + "</Id>");
}

// `udn` goes in unescaped and is given without the "uuid:" prefix, which is added here.
std::string Description(const std::string& udn)
{
    return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><specVersion><major>1</major>"
           "<minor>0</minor></specVersion><device><deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType>"
           "<friendlyName>Server " +
           udn + "</friendlyName><UDN>uuid:" + udn +
           "</UDN><serviceList><service><serviceType>urn:schemas-upnp-org:service:ContentDirectory:1</serviceType>"
           "<serviceId>urn:upnp-org:serviceId:ContentDirectory</serviceId><SCPDURL>/cds.xml</SCPDURL>"
           "<controlURL>/ctl/cds</controlURL><eventSubURL>/evt/cds</eventSubURL></service></serviceList>"
           "</device></root>";
}

std::string Scpd()
{
    return "<?xml version=\"1.0\"?><scpd xmlns=\"urn:schemas-upnp-org:service-1-0\"><actionList><action>"
           "<name>Browse</name></action></actionList><serviceStateTable><stateVariable sendEvents=\"yes\">"
           "<name>SystemUpdateID</name><dataType>ui4</dataType></stateVariable></serviceStateTable></scpd>";
}

}  // namespace kvx::test
