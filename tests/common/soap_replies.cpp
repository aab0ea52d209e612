/*
 * Builds replies as nested strings, from the inside out: Didl wraps the entries, BrowseReply
 * escapes that document and adds the counts, SoapReply puts the result in an envelope, and
 * ServerReply adds the HTTP part through HttpReply. SoapFault takes the same last step. Apart from
 * the document given to BrowseReply, arguments enter the markup unescaped, so callers pass text
 * that is already valid XML there.
 */
#include "common/soap_replies.h"

#include "common/markup.h"
#include "common/scripted_peer.h"

namespace kvx::test {

std::string ServerReply(int status, const std::string& reason, const std::string& body, const std::string& type)
{
    return HttpReply(status, reason, body, "Content-Type: " + type + "\r\nConnection: close\r\n");
}

std::string SoapReply(const std::string& action, const std::string& service, const std::string& outputs)
{
    // "Browse" and "ContentDirectory" give the element u:BrowseResponse in the namespace
    // urn:schemas-upnp-org:service:ContentDirectory:1.
    return ServerReply(200, "OK",
                       "<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope "
                       "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                       "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
                           action + "Response xmlns:u=\"urn:schemas-upnp-org:service:" + service + ":1\">" + outputs +
                           "</u:" + action + "Response></s:Body></s:Envelope>");
}

std::string SoapFault(int code, const std::string& description)
{
    // The HTTP status stays 500 whatever `code` is; 701, say, shows only in errorCode.
    return ServerReply(500, "Internal Server Error",
                       "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><s:Fault>"
                       "<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
                       "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
                           std::to_string(code) + "</errorCode><errorDescription>" + description +
                           "</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>");
}

std::string Didl(const std::string& entries)
{
    return "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
           "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\">" +
           entries + "</DIDL-Lite>";
}

std::string BrowseReply(const std::string& action, const std::string& didl, int returned, int total, int update)
{
    // Result carries the document as text; unescaped, it would become child elements. The counts
    // are written as given, so they may disagree with the entries.
    return SoapReply(action, "ContentDirectory",
                     "<Result>" + EscapeMarkup(didl) + "</Result><NumberReturned>" + std::to_string(returned) +
                         "</NumberReturned><TotalMatches>" + std::to_string(total) + "</TotalMatches><UpdateID>" +
                         std::to_string(update) + "</UpdateID>");
}

}  // namespace kvx::test
