/*
 * Answers HTTP requests as a small UPnP media server and sends its own event messages. The peer's
 * workers call answer, which picks a reply by method and path and hands actions and subscriptions
 * to their own methods; the replies are built as plain strings. A first ContentDirectory
 * subscription stores its callback and SID under lock_, and notifySystemUpdateId later copies the
 * pair and connects out to it, so a notification needs a subscription before it. The counters and
 * the action delay are atomics, which lets a test thread use them while workers run.
 */
#include "component/support/concurrency_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "common/markup.h"

namespace kvx::test {
namespace {

// Workers sleep through the action delay, so once four delayed actions are in progress, further
// requests wait too, including those for descriptions and subscriptions.
constexpr int kWorkers = 4;
constexpr int kBacklog = 64;
constexpr auto kReadLimit = std::chrono::milliseconds(2000);
constexpr auto kNotifyReplyLimit = std::chrono::milliseconds(3000);
constexpr char kUdnPrefix[] = "c0c0c0c0-0000-4000-8000-conc";

// `extra` goes in front of Content-Length as it stands, so it must be whole header lines, each
// with its own CRLF. The length is counted in bytes from `body`, and Connection: close matches the
// one reply given per connection.
std::string reply(int status, const std::string& reason, const std::string& body, const std::string& extra = "")
{
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\n" +
           extra + "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// `outputs` is inserted unescaped because it holds the argument elements themselves; a caller
// whose value contains markup must escape that value first.
std::string soapReply(const std::string& service, const std::string& action, const std::string& outputs)
{
    return reply(200, "OK",
                 "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                 "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
                     action + "Response xmlns:u=\"urn:schemas-upnp-org:service:" + service + ":1\">" + outputs +
                     "</u:" + action + "Response></s:Body></s:Envelope>");
}

std::string description(int index, const std::string& udn)
{
    std::string services;
    constexpr std::pair<const char*, const char*> kServices[] = {{"ContentDirectory", "cds"},
                                                                 {"ConnectionManager", "cms"}};
    // The short path gives three URLs per service, for example /cds.xml, /cds/ctl and /cds/evt.
    // The same literals are matched in answer and answerSubscribe, so a change here must be made
    // there as well.
    for (const auto& [kind, path] : kServices) {
        services += std::string("<service><serviceType>urn:schemas-upnp-org:service:") + kind +
                    ":1</serviceType><serviceId>urn:upnp-org:serviceId:" + kind + "</serviceId><SCPDURL>/" + path +
                    ".xml</SCPDURL><controlURL>/" + path + "/ctl</controlURL><eventSubURL>/" + path +
                    "/evt</eventSubURL></service>";
    }
    return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><specVersion><major>1</major>"
           "<minor>0</minor></specVersion><device><deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType>"
           "<friendlyName>Concurrency server " +
           std::to_string(index) +
           "</friendlyName><manufacturer>Test</manufacturer><modelName>Conc</modelName><UDN>uuid:" + udn +
           "</UDN><serviceList>" + services + "</serviceList></device></root>";
}

// "uuid:...#Browse" in the SOAPACTION header gives "Browse".
std::string actionName(const std::string& request)
{
    std::string value = HeaderValue(request, "SOAPACTION");
    const std::size_t hash = value.find('#');
    if (hash == std::string::npos) return {};
    value = value.substr(hash + 1);
    // A quoted header value leaves its closing quote behind the name: the part after '#' is
    // Browse", and this cuts it to Browse.
    if (!value.empty() && value.back() == '"') value.pop_back();
    return value;
}

std::string requestMethod(const std::string& request)
{
    // Without a space, find gives npos and the whole request is returned, which matches no method
    // in answer and ends as a 404.
    return request.substr(0, request.find(' '));
}

// A socket bound to `source`, connected to the host and port of `url` ("http://a.b.c.d:p/...");
// -1 when that fails. Also gives the URL's path and host header.
int connectTo(const std::string& source, const std::string& url, std::string& path, std::string& host)
{
    constexpr std::string_view scheme = "http://";
    if (url.rfind(scheme, 0) != 0) return -1;
    const std::size_t slash = url.find('/', scheme.size());
    host = url.substr(scheme.size(), slash == std::string::npos ? std::string::npos : slash - scheme.size());
    path = slash == std::string::npos ? "/" : url.substr(slash);
    const std::size_t colon = host.find(':');
    // The port must be written out, as no default is assumed; the address must be numeric, since
    // inet_addr resolves no names.
    if (colon == std::string::npos) return -1;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(std::strtoul(host.c_str() + colon + 1, nullptr, 10)));
    to.sin_addr.s_addr = inet_addr(host.substr(0, colon).c_str());
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the system picks a free one, while the bound address makes the
    // notification come from this server's own address rather than from one chosen by routing.
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = inet_addr(source.c_str());
    // On success the caller owns the descriptor and must close it; a failed bind or connect closes
    // it here.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

std::string ServerValues::Udn(int index)
{
    char tail[16];
    // Zero padding keeps the tail at eight digits, which IndexOf relies on: index 3 ends in
    // conc00000003.
    std::snprintf(tail, sizeof tail, "%08d", index);
    return std::string(kUdnPrefix) + tail;
}

int ServerValues::IndexOf(const std::string& udn)
{
    const std::string prefix = kUdnPrefix;
    if (udn.rfind(prefix, 0) != 0 || udn.size() != prefix.size() + 8) return -1;
    const std::string digits = udn.substr(prefix.size());
    // strtol alone would accept a sign or leading blanks and stop at the first other character, so
    // anything but digits is refused first. Eight digits reach at most 99999999, which fits an
    // int.
    if (digits.find_first_not_of("0123456789") != std::string::npos) return -1;
    return static_cast<int>(std::strtol(digits.c_str(), nullptr, 10));
}

std::string ServerValues::SourceProtocolInfo(int index)
{
    return "http-get:*:audio/x-conc-" + std::to_string(index) + ":*";
}

std::string ServerValues::BrowseResult(int index)
{
    return "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\"><container id=\"" +
           std::to_string(index) + "\"/></DIDL-Lite>";
}

// Members are built in the order of their declaration, not of this list. peer_ comes after all the
// state that answer uses, so the handler finds it ready, and before ssdp_, because location()
// needs the peer's URL.
ConcurrencyServer::ConcurrencyServer(int index, const std::string& address)
    : index_(index),
      address_(address),
      udn_(ServerValues::Udn(index)),
      peer_(ScriptedPeer::Answer([this](const std::string& request) { return answer(request); }),
            PeerOptions{.address = address,
                        .threads = PeerOptions::Threads::Pool,
                        .workers = kWorkers,
                        .backlog = kBacklog,
                        .readLimit = kReadLimit}),
      ssdp_(std::make_unique<FakeSsdpDevice>(address_, udn_, location()))
{}

ConcurrencyServer::~ConcurrencyServer()
{
    // The handler captures this, so the peer is stopped while all members still exist. Left to
    // member destruction, ssdp_ would go first, with the peer not yet stopped.
    peer_.stop();
}

bool ConcurrencyServer::ok() const
{
    return peer_.ok() && ssdp_->ok();
}

std::string ConcurrencyServer::location() const
{
    return peer_.url("/desc.xml");
}

std::string ConcurrencyServer::answer(const std::string& request)
{
    // An empty request gets an empty reply rather than a 404.
    if (request.empty()) return {};
    const std::string method = requestMethod(request);
    const std::string target = RequestPath(request);
    if (method == "GET" && target == "/desc.xml") return reply(200, "OK", description(index_, udn_));
    if (method == "GET" && (target == "/cds.xml" || target == "/cms.xml"))
        return reply(200, "OK", "<?xml version=\"1.0\"?><scpd xmlns=\"urn:schemas-upnp-org:service-1-0\"/>");
    if (method == "POST" && (target == "/cds/ctl" || target == "/cms/ctl")) return answerAction(request);
    if (method == "SUBSCRIBE" && (target == "/cds/evt" || target == "/cms/evt")) return answerSubscribe(request);
    if (method == "UNSUBSCRIBE") return reply(200, "OK", "");
    return reply(404, "Not Found", "");
}

std::string ConcurrencyServer::answerAction(const std::string& request)
{
    // The delay is loaded once, so the test and the sleep use the same value even if
    // setActionDelay runs in between.
    if (const int delay = actionDelayMs_.load(); delay > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    // Counted after the delay and before the action is looked at, so actions still held back are
    // not included, while unknown ones that end in a 500 are.
    ++actionsAnswered_;
    const std::string action = actionName(request);
    if (action == "Browse") {
        const std::string id = std::to_string(ServerValues::SystemUpdateId(index_));
        // The DIDL-Lite document travels as text inside Result, so its markup is escaped;
        // unescaped, it would become child elements of the SOAP reply. Server 3 answers with
        // container id 3 and UpdateID 7003.
        return soapReply("ContentDirectory", action,
                         "<Result>" + EscapeMarkup(ServerValues::BrowseResult(index_)) +
                             "</Result><NumberReturned>1</NumberReturned><TotalMatches>1</TotalMatches><UpdateID>" +
                             id + "</UpdateID>");
    }
    if (action == "GetSystemUpdateID")
        return soapReply("ContentDirectory", action,
                         "<Id>" + std::to_string(ServerValues::SystemUpdateId(index_)) + "</Id>");
    if (action == "GetProtocolInfo")
        return soapReply("ConnectionManager", action,
                         "<Source>" + ServerValues::SourceProtocolInfo(index_) + "</Source><Sink></Sink>");
    if (action == "GetCurrentConnectionIDs")
        return soapReply("ConnectionManager", action, "<ConnectionIDs>0</ConnectionIDs>");
    return reply(500, "Internal Server Error", "");
}

std::string ConcurrencyServer::answerSubscribe(const std::string& request)
{
    const std::string renewal = HeaderValue(request, "SID");
    // A request with a SID is a renewal: the same SID is echoed without a lookup, and neither the
    // stored callback nor the counters change.
    if (!renewal.empty()) return reply(200, "OK", "", "SID: " + renewal + "\r\nTIMEOUT: Second-180\r\n");
    std::string callback = HeaderValue(request, "CALLBACK");
    // The size is checked first, since front and back need a non-empty string and the brackets
    // taken off below need two characters.
    if (callback.size() < 2 || callback.front() != '<' || callback.back() != '>') return reply(412, "Failed", "");
    callback = callback.substr(1, callback.size() - 2);
    std::string sid;
    {
        std::lock_guard lock(lock_);
        // One counter numbers the subscriptions of both services, so no two SIDs of this server
        // are alike. Callback and SID are stored under the same lock so that a notification never
        // pairs one subscriber's URL with another's SID.
        sid = "uuid:" + udn_ + "-sub-" + std::to_string(++subscriptions_);
        if (RequestPath(request) == "/cds/evt") {
            callback_ = callback;
            sid_ = sid;
        }
    }
    // Raised before the reply is sent, so a test that sees the new count can't assume that the
    // subscriber already has its SID.
    ++subscriptionsGranted_;
    return reply(200, "OK", "", "SID: " + sid + "\r\nTIMEOUT: Second-180\r\n");
}

int ConcurrencyServer::notifySystemUpdateId(uint32_t value)
{
    std::string callback, sid;
    {
        // The pair is copied so that the lock is not held while connecting and waiting for the
        // reply, which would block new subscriptions.
        std::lock_guard lock(lock_);
        callback = callback_;
        sid = sid_;
    }
    if (callback.empty()) return 0;
    std::string path, host;
    const int fd = connectTo(address_, callback, path, host);
    if (fd < 0) return 0;
    const std::string body =
        "<?xml version=\"1.0\"?><e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\"><e:property>"
        "<SystemUpdateID>" +
        std::to_string(value) + "</SystemUpdateID></e:property></e:propertyset>";
    SendAll(fd, "NOTIFY " + path + " HTTP/1.1\r\nHOST: " + host +
                    "\r\nCONTENT-TYPE: text/xml; charset=\"utf-8\"\r\nNT: upnp:event\r\nNTS: upnp:propchange\r\nSID: " +
                    sid + "\r\nSEQ: 0\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n\r\n" + body);
    const std::string answer = ReadMessage(fd, kNotifyReplyLimit);
    close(fd);
    // The status code sits behind the nine characters of "HTTP/1.1 ", so twelve are needed to read
    // it: "HTTP/1.1 200 OK" gives 200.
    if (answer.rfind("HTTP/1.1 ", 0) != 0 || answer.size() < 12) return 0;
    return static_cast<int>(std::strtol(answer.substr(9, 3).c_str(), nullptr, 10));
}

}  // namespace kvx::test
