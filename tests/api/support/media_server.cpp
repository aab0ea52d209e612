/*
 * Turns raw request text into HttpRequest values and answers each one, either from fixed replies
 * or through the test's handler. The peer hands every request to a lambda that parses it and
 * passes it to answer(). The same texts are read back from the peer and parsed again when a test
 * asks what arrived, so no parsed copy is stored. The peer has to exist before discovery starts,
 * because the announced description URL comes from it.
 */
#include "media_server.h"

#include <regex>

namespace kvx::test {
namespace {

// Uploads come whole in one request.
constexpr std::size_t kMaxRequestBytes = 64u << 20;

HttpRequest parse(const std::string& whole)
{
    HttpRequest request;
    request.whole = whole;
    const std::string line = whole.substr(0, whole.find("\r\n"));
    const std::size_t space = line.find(' ');
    request.method = line.substr(0, space);
    // Without a second space the count wraps to a huge value and substr clips it, so the target
    // runs to the end of the line.
    if (space != std::string::npos) request.target = line.substr(space + 1, line.find(' ', space + 1) - space - 1);
    const std::size_t end = whole.find("\r\n\r\n");
    if (end != std::string::npos) request.body = whole.substr(end + 4);
    // Matches in any letter case, but the value must be quoted:
    // "urn:schemas-upnp-org:service:ContentDirectory:1#Browse" gives Browse. Without a match the
    // action stays empty, which is how soapRequests() tells other requests apart.
    static const std::regex soapAction("SOAPACTION: *\"urn:schemas-upnp-org:service:[A-Za-z]+:[0-9]+#([A-Za-z]+)\"",
                                       std::regex::icase);
    std::smatch action;
    if (std::regex_search(whole, action, soapAction)) request.action = action[1];
    return request;
}

}  // namespace

std::string Argument(const std::string& request, const std::string& name)
{
    const std::size_t open = request.find("<" + name + ">");
    if (open == std::string::npos) return "(absent)";
    // The 2 covers the angle brackets: for ObjectID the text starts 10 characters after the tag
    // opens. Only a bare tag without attributes is found, and the text comes back with its
    // references unresolved.
    const std::size_t start = open + name.size() + 2;
    return request.substr(start, request.find("</" + name + ">", start) - start);
}

MediaServer::MediaServer(std::string address, std::string udn, std::string name, Handler handler)
    : address_(std::move(address)),
      udn_(std::move(udn)),
      name_(std::move(name)),
      handler_(std::move(handler)),
      peer_(ScriptedPeer::Answer([this](const std::string& request) { return answer(parse(request)); }),
            PeerOptions{.address = address_, .maxRequestBytes = kMaxRequestBytes})
{
    // Made here and not in the initialiser list, since url() needs peer_, which is built from
    // address_ and handler_ before it.
    ssdp_ = std::make_unique<FakeSsdpDevice>(address_, udn_, url("/desc.xml"));
    ssdp_->notifyAlive();  // a control point that searched already hears of it at once
}

MediaServer::~MediaServer()
{
    // The goodbye needs the device still alive, and the peer stops last, while the members its
    // lambda reaches through `this` still exist.
    ssdp_->notifyByebye();
    ssdp_.reset();
    peer_.stop();
}

std::string MediaServer::url(const std::string& path) const
{
    return peer_.url(path);
}

std::vector<HttpRequest> MediaServer::soapRequests() const
{
    std::vector<HttpRequest> soap;
    for (const HttpRequest& r : requests())
        if (!r.action.empty()) soap.push_back(r);
    return soap;
}

std::vector<HttpRequest> MediaServer::requests() const
{
    std::vector<HttpRequest> parsed;
    for (const std::string& whole : peer_.requests()) parsed.push_back(parse(whole));
    return parsed;
}

std::string MediaServer::description() const
{
    std::string services;
    // The short name builds all three paths, such as /cd.xml, /ctl/cd and /evt/cd; answer()
    // matches the .xml ones literally, so change both together.
    const std::pair<const char*, std::string> kinds[] = {{"ContentDirectory", "cd"}, {"ConnectionManager", "cm"}};
    for (const auto& [service, path] : kinds) {
        services += std::string("<service><serviceType>urn:schemas-upnp-org:service:") + service +
                    ":1</serviceType><serviceId>urn:upnp-org:serviceId:" + service + "</serviceId><SCPDURL>/" + path +
                    ".xml</SCPDURL><controlURL>/ctl/" + path + "</controlURL><eventSubURL>/evt/" + path +
                    "</eventSubURL></service>";
    }
    return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\" "
           "xmlns:dlna=\"urn:schemas-dlna-org:device-1-0\"><device>"
           "<deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType><friendlyName>" +
           EscapeMarkup(name_) +
           "</friendlyName><manufacturer>Test &amp; Co</manufacturer><manufacturerURL>http://example.org/"
           "</manufacturerURL><modelName>Fake</modelName><modelDescription>A fake server</modelDescription>"
           "<modelNumber>7</modelNumber><modelURL>http://example.org/fake</modelURL><UDN>uuid:" +
           udn_ +
           "</UDN><dlna:X_DLNACAP>image-upload</dlna:X_DLNACAP><iconList><icon><mimetype>image/png</mimetype>"
           "<width>48</width><height>32</height><depth>24</depth><url>/icon.png</url></icon></iconList>"
           "<serviceList>" +
           services + "</serviceList></device></root>";
}

std::string MediaServer::answer(const HttpRequest& request)
{
    if (request.method == "GET" && request.target == "/desc.xml") return ServerReply(200, "OK", description());
    if (request.method == "GET" && (request.target == "/cd.xml" || request.target == "/cm.xml"))
        return ServerReply(200, "OK", "<scpd xmlns=\"urn:schemas-upnp-org:service-1-0\"/>");
    // Refuses event subscriptions here, so the handler never sees them.
    if (request.method == "SUBSCRIBE" || request.method == "UNSUBSCRIBE")
        return ServerReply(412, "Precondition Failed", "");
    return handler_(request);
}

}  // namespace kvx::test
