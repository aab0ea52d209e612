/*
 * Plays UPnP media servers of two kinds from recorded files, giving each server its own identity,
 * and returns every message as text for the caller to send. LoadServerKinds reads the files once
 * per kind; a MediaServer then puts its own UDN and name into the description and adds its hostile
 * traits. SSDP texts come from the notify methods and searchReply, HTTP goes through handle. A
 * SUBSCRIBE handled there stores a subscription, which contentChanged later walks to make events,
 * and each event advances that subscription's sequence number.
 */
#include "swarm/media_server.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "swarm/swarm_net.h"

namespace kvx::swarm {
namespace {

void replaceAll(std::string& text, std::string_view from, std::string_view to)
{
    // An empty text is found at every position, so the loop would not end. The search goes on
    // behind the inserted text for the same reason: prettyPrint replaces "<UDN>" with a text that
    // begins with "<UDN>" again.
    if (from.empty()) return;
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// Replaces the text of the first <name>...</name> element.
void replaceElementText(std::string& xml, std::string_view name, std::string_view text)
{
    // Matches only a bare opening tag, without attributes or a namespace prefix. When either tag
    // is missing the text stays unchanged.
    const std::string open = "<" + std::string(name) + ">", close = "</" + std::string(name) + ">";
    const std::size_t start = xml.find(open);
    if (start == std::string::npos) return;
    const std::size_t end = xml.find(close, start);
    if (end == std::string::npos) return;
    xml.replace(start + open.size(), end - start - open.size(), text);
}

bool readFile(const std::string& path, std::string& out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream text;
    text << in.rdbuf();
    out = text.str();
    return true;
}

// The files that make up one kind: `files` maps the path of a GET to the file served there,
// `events` the path of a SUBSCRIBE to the body of its events.
struct KindFiles {
    const char* description;
    std::vector<std::pair<const char*, const char*>> files;  // path, file
    const char* browse;
    std::vector<std::pair<const char*, const char*>> events;  // path, body file ("" none)
};

ServerKind minidlnaKind()
{
    ServerKind kind;
    kind.name = "minidlna";
    kind.port = 8200;
    kind.descriptionPath = "/rootDesc.xml";
    // This UDN and the name below must stand in the description file exactly as written here,
    // since the constructor finds them by plain text search; otherwise all servers of the kind
    // would share one identity.
    kind.originalUdn = "4d696e69-444c-164e-9d41-0000000000a1";
    kind.originalName = "Lab minidlna";
    kind.udnPrefix = "4d696e69-444c-164e-9d41-";
    kind.serverHeader = "Debian DLNADOC/1.50 UPnP/1.0 MiniDLNA/1.3.0";
    kind.deviceType = "urn:schemas-upnp-org:device:MediaServer:1";
    kind.serviceTypes = {"urn:schemas-upnp-org:service:ContentDirectory:1",
                         "urn:schemas-upnp-org:service:ConnectionManager:1",
                         "urn:microsoft.com:service:X_MS_MediaReceiverRegistrar:1"};
    kind.controlPath = "/ctl/ContentDir";
    kind.browseTitle = "Browse Folders";
    kind.grantedTimeout = "Second-180";
    kind.upperCaseSsdp = true;
    return kind;
}

ServerKind rygelKind()
{
    ServerKind kind;
    kind.name = "rygel";
    kind.port = 8300;
    // The constructor puts the server's UDN in place of {udn}, so each server of this kind has a
    // description path of its own.
    kind.descriptionPath = "/{udn}.xml";
    kind.originalUdn = "ef751887-e2a9-4eac-883b-14970a783375";
    kind.originalName = "Lab rygel";
    kind.udnPrefix = "ef751887-e2a9-4eac-883b-";
    kind.serverHeader = "Linux/6.18.44-fc-v5701 UPnP/1.0 GUPnP/1.6.3";
    kind.deviceType = "urn:schemas-upnp-org:device:MediaServer:3";
    kind.serviceTypes = {"urn:schemas-upnp-org:service:ContentDirectory:3",
                         "urn:schemas-upnp-org:service:ConnectionManager:2",
                         "urn:microsoft-com:service:X_MS_MediaReceiverRegistrar:1"};
    kind.controlPath = "/Control/MediaExport/RygelContentDirectory";
    // Escaped twice, as DIDL-Lite text is when it travels as a string inside a SOAP reply; it has
    // to match the bytes of the reply file.
    kind.browseTitle = "Files &amp;amp; Folders";
    kind.grantedTimeout = "Second-300";
    kind.upperCaseSsdp = false;
    return kind;
}

bool loadKind(const std::string& dataDir, const KindFiles& files, ServerKind& kind, std::string& error)
{
    auto load = [&](const char* name, std::string& out) {
        if (readFile(dataDir + "/" + name, out)) return true;
        error = "cannot read " + dataDir + "/" + name;
        return false;
    };
    if (!load(files.description, kind.description) || !load(files.browse, kind.browseReply)) return false;
    for (const auto& [path, name] : files.files)
        if (!load(name, kind.files[path])) return false;
    for (const auto& [path, name] : files.events) {
        // The entry is made even when there is no body file: handle accepts a SUBSCRIBE only for
        // paths found in this map, and an empty body means that the subscription is granted but
        // sends no events.
        std::string& body = kind.eventBodies[path];
        if (*name && !load(name, body)) return false;
    }
    return true;
}

std::string twelveHexDigits(int index)
{
    char text[16];
    // Completes udnPrefix to a full UUID: index 11 gives "20100000000b". The eight padded digits
    // keep the length at twelve for every index.
    std::snprintf(text, sizeof text, "2010%08x", static_cast<unsigned>(index));
    return text;
}

// White space and line breaks around the texts that identify the device and its services, as
// pretty-printed descriptions have them.
void prettyPrint(std::string& xml)
{
    for (const char* name : {"UDN", "SCPDURL", "controlURL", "eventSubURL", "URLBase"}) {
        replaceAll(xml, "<" + std::string(name) + ">", "<" + std::string(name) + ">\n        ");
        replaceAll(xml, "</" + std::string(name) + ">", "\n      </" + std::string(name) + ">");
    }
    // The closing bracket in the pattern keeps <serviceType> and <serviceList> from matching.
    replaceAll(xml, "<service>", "\n    <service>\n      ");
}

// kManyServices services more in the description's service list.
void addManyServices(std::string& xml)
{
    // Collected first and inserted once, so that the rest of the description is moved a single
    // time. The filler paths are not in the kind's maps: a GET of "/filler/0.xml" gets 404 and a
    // SUBSCRIBE to "/evt/filler/0" gets 412.
    std::string services;
    for (int i = 0; i < kManyServices; ++i) {
        const std::string n = std::to_string(i);
        services += "<service><serviceType>urn:schemas-upnp-org:service:X_Filler" + n +
                    ":1</serviceType><serviceId>urn:upnp-org:serviceId:X_Filler" + n + "</serviceId><SCPDURL>/filler/" +
                    n + ".xml</SCPDURL><controlURL>/ctl/filler/" + n + "</controlURL><eventSubURL>/evt/filler/" + n +
                    "</eventSubURL></service>";
    }
    const std::size_t end = xml.find("</serviceList>");
    if (end != std::string::npos) xml.insert(end, services);
}

std::string plainPath(std::string_view target)
{
    return std::string(target.substr(0, target.find('?')));
}

}  // namespace

bool LoadServerKinds(const std::string& dataDir, std::vector<ServerKind>& kinds, std::string& error)
{
    ServerKind minidlna = minidlnaKind();
    const KindFiles minidlnaFiles{"minidlna-desc.xml",
                                  {{"/ContentDir.xml", "minidlna-cds-scpd.xml"},
                                   {"/ConnectionMgr.xml", "minidlna-cms-scpd.xml"},
                                   {"/X_MS_MediaReceiverRegistrar.xml", "minidlna-xms-scpd.xml"}},
                                  "minidlna-browse.xml",
                                  {{"/evt/ContentDir", "notify-cds.xml"},
                                   {"/evt/ConnectionMgr", "notify-cms.xml"},
                                   {"/evt/X_MS_MediaReceiverRegistrar", ""}}};
    ServerKind rygel = rygelKind();
    const KindFiles rygelFiles{"rygel-desc.xml",
                               {{"/xml/ContentDirectory.xml", "rygel-cds-scpd.xml"},
                                {"/xml/ConnectionManager.xml", "rygel-cms-scpd.xml"},
                                {"/xml/X_MS_MediaReceiverRegistrar1.xml", "rygel-xms-scpd.xml"}},
                               "rygel-browse.xml",
                               {{"/Event/MediaExport/RygelContentDirectory", "notify-cds.xml"},
                                {"/Event/MediaExport/RygelSourceConnectionManager", "notify-cms.xml"},
                                {"/Event/MediaExport/RygelMediaReceiverRegistrar", ""}}};
    if (!loadKind(dataDir, minidlnaFiles, minidlna, error) || !loadKind(dataDir, rygelFiles, rygel, error))
        return false;
    // Reached only when both kinds have loaded, so a failure leaves the caller's list as it was.
    // The order counts: minidlna is at 0, rygel at 1.
    kinds.clear();
    kinds.push_back(std::move(minidlna));
    kinds.push_back(std::move(rygel));
    return true;
}

MediaServer::MediaServer(const ServerKind& kind, int index, uint32_t address, Hostility hostility)
    : kind_(kind), index_(index), hostility_(hostility), address_(address)
{
    udn_ = kind.udnPrefix + twelveHexDigits(index);
    // A byte that starts no UTF-8 sequence, in place of the first digit.
    if (hostility == Hostility::BadUtf8) udn_[kind.udnPrefix.size()] = '\xff';
    friendlyName_ = "Swarm " + kind.name + " " + std::to_string(index);
    description_ = kind.description;
    // Replaces the UDN wherever it occurs, not just in the UDN element.
    replaceAll(description_, kind.originalUdn, udn_);
    replaceAll(description_, kind.originalName, friendlyName_);
    if (hostility == Hostility::Pretty) prettyPrint(description_);
    if (hostility == Hostility::ManyServices) addManyServices(description_);
    descriptionPath_ = kind.descriptionPath;
    replaceAll(descriptionPath_, "{udn}", udn_);
    location_ = "http://" + DottedQuad(address_) + ":" + std::to_string(kind.port) + descriptionPath_;
}

void MediaServer::move()
{
    // Built from descriptionPath_, so a second move gives the same path again, such as
    // "/moved/rootDesc.xml". The UDN stays, which makes this the same device at a new location,
    // and handle goes on serving the old path too.
    movedPath_ = "/moved" + descriptionPath_;
    location_ = "http://" + DottedQuad(address_) + ":" + std::to_string(kind_.port) + movedPath_;
    state_ = State::Alive;
}

std::string MediaServer::usnFor(std::string_view nt) const
{
    // The USN for the device's own UUID is that UUID alone; for anything else the type follows, as
    // in "uuid:...::upnp:rootdevice".
    const std::string uuid = "uuid:" + udn_;
    return nt == uuid ? uuid : uuid + "::" + std::string(nt);
}

// The two kinds differ in the case of header names, in the space after the colon and in the order
// of the headers, so a listener has to cope with both. A byebye carries neither location nor
// max-age, as the device is going.
std::string MediaServer::notifyText(std::string_view nt, bool alive) const
{
    const std::string usn = usnFor(nt);
    const std::string age = "max-age=" + std::to_string(maxAge_);
    std::string text = "NOTIFY * HTTP/1.1\r\n";
    if (kind_.upperCaseSsdp) {
        text += "HOST:239.255.255.250:1900\r\n";
        if (alive)
            text += "CACHE-CONTROL:" + age + "\r\nLOCATION:" + location_ + "\r\nSERVER: " + kind_.serverHeader + "\r\n";
        text += "NT:" + std::string(nt) + "\r\nUSN:" + usn + "\r\nNTS:" + (alive ? "ssdp:alive" : "ssdp:byebye") +
                "\r\n\r\n";
    } else {
        text += "Host: 239.255.255.250:1900\r\n";
        if (alive)
            text +=
                "Cache-Control: " + age + "\r\nLocation: " + location_ + "\r\nServer: " + kind_.serverHeader + "\r\n";
        text += std::string("NTS: ") + (alive ? "ssdp:alive" : "ssdp:byebye") + "\r\nNT: " + std::string(nt) +
                "\r\nUSN: " + usn + "\r\n\r\n";
    }
    return text;
}

std::vector<std::string> MediaServer::aliveNotifies() const
{
    // One text each for the root device, the UUID and the device type, then one for each service
    // type: six for either kind. The services of addManyServices are not announced.
    std::vector<std::string> texts{notifyText("upnp:rootdevice", true), notifyText("uuid:" + udn_, true),
                                   notifyText(kind_.deviceType, true)};
    for (const std::string& type : kind_.serviceTypes) texts.push_back(notifyText(type, true));
    return texts;
}

std::vector<std::string> MediaServer::byebyeNotifies() const
{
    // Has to name the same types as aliveNotifies, so that everything announced is also withdrawn.
    std::vector<std::string> texts{notifyText("upnp:rootdevice", false), notifyText("uuid:" + udn_, false),
                                   notifyText(kind_.deviceType, false)};
    for (const std::string& type : kind_.serviceTypes) texts.push_back(notifyText(type, false));
    return texts;
}

std::vector<std::string> MediaServer::updateNotifies() const
{
    std::vector<std::string> texts;
    // Two texts for each of the three names, six in all: first an ssdp:update, then a NOTIFY that
    // lacks NTS but has a max-age. Both carry the current location_, so after a move they name the
    // new one.
    for (const std::string& nt : {std::string("upnp:rootdevice"), "uuid:" + udn_, kind_.deviceType}) {
        const std::string usn = usnFor(nt);
        texts.push_back("NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nLOCATION: " + location_ + "\r\nNT: " + nt +
                        "\r\nNTS: ssdp:update\r\nUSN: " + usn +
                        "\r\nBOOTID.UPNP.ORG: 1\r\nCONFIGID.UPNP.ORG: 1\r\nNEXTBOOTID.UPNP.ORG: 2\r\n\r\n");
        texts.push_back("NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nCACHE-CONTROL: max-age=" +
                        std::to_string(maxAge_) + "\r\nLOCATION: " + location_ + "\r\nNT: " + nt + "\r\nUSN: " + usn +
                        "\r\nSERVER: " + kind_.serverHeader + "\r\n\r\n");
    }
    return texts;
}

std::optional<std::string> MediaServer::searchReply(std::string_view st) const
{
    // A server that is not alive stays silent, which the caller sees as nullopt, the same as for a
    // search that does not concern it. Searches for service types are not answered either.
    if (state_ != State::Alive) return std::nullopt;
    const std::string deviceFamily = "urn:schemas-upnp-org:device:MediaServer:";
    std::string answered;
    if (st == "ssdp:all" || st == "upnp:rootdevice" || st == "uuid:" + udn_) {
        answered = std::string(st);
    } else if (st.starts_with(deviceFamily) && st.size() > deviceFamily.size()) {
        // A device answers a search for its type at its own version or an earlier one.
        const int asked = std::atoi(std::string(st.substr(deviceFamily.size())).c_str());
        // Takes the last character as the version, which holds while versions have one digit. With
        // an own version of 3, searches for 1 to 3 are answered with the version asked for; text
        // that is no number becomes 0 and is dropped.
        const int own = kind_.deviceType.back() - '0';
        if (asked < 1 || asked > own) return std::nullopt;
        answered = std::string(st);
    } else {
        return std::nullopt;
    }
    // ssdp:all names no type that could stand in a USN, so the device type takes its place.
    const std::string usn = usnFor(answered == "ssdp:all" ? kind_.deviceType : answered);
    const std::string age = "max-age=" + std::to_string(maxAge_);
    if (kind_.upperCaseSsdp)
        return "HTTP/1.1 200 OK\r\nCACHE-CONTROL: " + age +
               "\r\nDATE: Tue, 22 Dec 2026 17:09:31 GMT\r\nST: " + answered + "\r\nUSN: " + usn +
               "\r\nEXT:\r\nSERVER: " + kind_.serverHeader + "\r\nLOCATION: " + location_ +
               "\r\nContent-Length: 0\r\n\r\n";
    return "HTTP/1.1 200 OK\r\nLocation: " + location_ + "\r\nExt:\r\nUSN: " + usn +
           "\r\nServer: " + kind_.serverHeader + "\r\nCache-Control: " + age + "\r\nST: " + answered +
           "\r\nDate: Tue, 22 Dec 2026 17:09:31 GMT\r\nContent-Length: 0\r\n\r\n";
}

std::string MediaServer::reply(int status, std::string_view reason, std::vector<std::string> headers,
                               std::string_view body, std::string_view contentType)
{
    // Every HTTP answer of the server passes through here, so this one line counts all refusals.
    if (status >= 400) ++counters_.refused;
    if (!contentType.empty()) headers.insert(headers.begin(), "Content-Type: " + std::string(contentType));
    headers.push_back("Server: " + kind_.serverHeader);
    return BuildReply(status, reason, headers, body);
}

HttpOutcome MediaServer::handle(const HttpRequest& request)
{
    constexpr char kXml[] = "text/xml; charset=\"utf-8\"";
    const std::string path = plainPath(request.target);
    // The query has been cut off before the comparison. movedPath_ is empty until the first move;
    // from then on both paths lead to the same description.
    if (request.method == "GET" && (path == descriptionPath_ || (!movedPath_.empty() && path == movedPath_))) {
        ++counters_.descriptions;
        return {reply(200, "OK", {}, description_, kXml), std::nullopt};
    }
    if (request.method == "GET") {
        if (auto file = kind_.files.find(path); file != kind_.files.end()) {
            ++counters_.scpds;
            return {reply(200, "OK", {}, file->second, kXml), std::nullopt};
        }
        return {reply(404, "Not Found"), std::nullopt};
    }
    if (request.method == "POST" && path == kind_.controlPath) {
        if (request.header("SOAPACTION").find("#Browse") == std::string::npos)
            return {reply(500, "Internal Server Error"), std::nullopt};
        ++counters_.browses;
        // Works on a copy, as the kind's text must keep its title for the next request. The new
        // title holds the index, so a reader can tell which server answered.
        std::string body = kind_.browseReply;
        replaceAll(body, kind_.browseTitle, "Folders of server " + std::to_string(index_));
        return {reply(200, "OK", {"EXT:"}, body, kXml), std::nullopt};
    }
    // This check also guarantees that eventFor finds the path when it calls at(), which throws for
    // an unknown one.
    if (request.method == "SUBSCRIBE" && kind_.eventBodies.count(path)) return subscribe(request);
    // The SID alone decides, whatever the path. erase returns 0 for an unknown or absent SID, and
    // the request falls through to the 412 below.
    if (request.method == "UNSUBSCRIBE" && subscriptions_.erase(request.header("SID")))
        return {reply(200, "OK"), std::nullopt};
    // Also reached by a SUBSCRIBE to a path without events, which gets 412; other methods and a
    // POST to another path get 404.
    return {reply(request.method == "SUBSCRIBE" || request.method == "UNSUBSCRIBE" ? 412 : 404, "Failed"),
            std::nullopt};
}

namespace {

// "<http://a.b.c.d:port/path>" -> address, port, path.
bool parseCallback(std::string_view value, uint32_t& host, uint16_t& port, std::string& path)
{
    // Uses only the first URL of the header. Without a slash the path becomes "/", without a colon
    // the port is 80, and port 0 is refused. The results may be partly written when this returns
    // false, so they count only on true.
    const std::size_t open = value.find("<http://");
    const std::size_t close = value.find('>', open);
    if (open == std::string_view::npos || close == std::string_view::npos) return false;
    std::string_view url = value.substr(open + 8, close - open - 8);
    const std::size_t slash = url.find('/');
    path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
    std::string_view authority = url.substr(0, slash);
    const std::size_t colon = authority.find(':');
    const auto address = ParseDottedQuad(authority.substr(0, colon));
    if (!address) return false;
    host = *address;
    port = colon == std::string_view::npos
               ? 80
               : static_cast<uint16_t>(std::atoi(std::string(authority.substr(colon + 1)).c_str()));
    return port != 0;
}

}  // namespace

HttpOutcome MediaServer::subscribe(const HttpRequest& request)
{
    const std::string path = plainPath(request.target);
    // A grantedSeconds_ above 0 overrides the timeout of the kind, for new subscriptions and
    // renewals alike.
    const std::vector<std::string> granted{
        "Timeout: " + (grantedSeconds_ > 0 ? "Second-" + std::to_string(grantedSeconds_) : kind_.grantedTimeout)};
    if (request.has("SID")) {
        const std::string sid = request.header("SID");
        auto known = subscriptions_.find(sid);
        // A renewal must name a known SID on the path it was made for, and nothing that belongs to
        // a new subscription: SID together with CALLBACK or NT is refused. It sends no event and
        // leaves the sequence number alone.
        if (known == subscriptions_.end() || known->second.path != path || request.has("CALLBACK") || request.has("NT"))
            return {reply(412, "Precondition Failed"), std::nullopt};
        ++counters_.renewals;
        std::vector<std::string> headers = granted;
        headers.push_back("SID: " + sid);
        return {reply(200, "OK", headers), std::nullopt};
    }
    Subscription subscription;
    subscription.path = path;
    if (!IEquals(request.header("NT"), "upnp:event") ||
        !parseCallback(request.header("CALLBACK"), subscription.host, subscription.port, subscription.callbackPath))
        return {reply(412, "Precondition Failed"), std::nullopt};
    ++counters_.subscribes;
    // Unique across the swarm: the control point tells its subscriptions apart by SID alone.
    // Made of the index rather than the UDN, which may not be UTF-8.
    const std::string sid = "uuid:swarm-" + std::to_string(index_) + "-" + std::to_string(++sidCounter_);
    // The reference leads to the stored entry, because eventFor advances its sequence number; on
    // the local copy that step would be lost and the next event would repeat the number.
    Subscription& stored = subscriptions_[sid] = subscription;
    std::vector<std::string> headers = granted;
    headers.push_back("SID: " + sid);
    HttpOutcome outcome{reply(200, "OK", headers), std::nullopt};
    // The first event goes out with the reply, not inside it: the caller gets both and sends the
    // event on its own connection to the callback. It is absent for a path without a body.
    outcome.notify = eventFor(sid, stored, systemUpdateId());
    return outcome;
}

std::optional<OutgoingNotify> MediaServer::eventFor(const std::string& sid, Subscription& subscription,
                                                    uint32_t updateId) const
{
    std::string body = kind_.eventBodies.at(subscription.path);
    // Returns before the sequence number is used, so no number is skipped for an event that is not
    // sent.
    if (body.empty()) return std::nullopt;
    // Must come before the request is put together, since the number of digits changes
    // CONTENT-LENGTH. A body without this element goes out as it is.
    replaceElementText(body, "SystemUpdateID", std::to_string(updateId));
    OutgoingNotify notify;
    notify.host = subscription.host;
    notify.port = subscription.port;
    // The event carries the sequence number as it was and leaves the next one in the subscription,
    // so each call must lead to one sent event, in the order of the calls.
    notify.request = "NOTIFY " + subscription.callbackPath + " HTTP/1.1\r\nHOST: " + DottedQuad(subscription.host) +
                     ":" + std::to_string(subscription.port) +
                     "\r\nCONTENT-TYPE: text/xml; charset=\"utf-8\"\r\nCONTENT-LENGTH: " + std::to_string(body.size()) +
                     "\r\nNT: upnp:event\r\nNTS: upnp:propchange\r\nSID: " + sid +
                     "\r\nSEQ: " + std::to_string(subscription.sequence++) + "\r\n\r\n" + body;
    return notify;
}

std::vector<OutgoingNotify> MediaServer::contentChanged()
{
    std::vector<OutgoingNotify> events;
    for (auto& [sid, subscription] : subscriptions_) {
        // Picks the ContentDirectory subscriptions by path: "/evt/ContentDir" and
        // "/Event/MediaExport/RygelContentDirectory" hold "Content", while the paths of the
        // connection managers and registrars do not. A new kind's event paths have to keep to
        // this.
        if (subscription.path.find("Content") == std::string::npos) continue;
        if (auto notify = eventFor(sid, subscription, changedSystemUpdateId())) events.push_back(std::move(*notify));
    }
    return events;
}

}  // namespace kvx::swarm
