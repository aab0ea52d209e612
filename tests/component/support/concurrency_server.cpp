#include "component/support/concurrency_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

namespace kvx::test {
namespace {

constexpr int kWorkers = 4;
constexpr int kReadLimitMs = 2000;
constexpr int kNotifyReplyLimitMs = 3000;
constexpr std::size_t kMaxRequestBytes = 1 << 20;
constexpr char kUdnPrefix[] = "c0c0c0c0-0000-4000-8000-conc";

std::string lower(std::string text)
{
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The value of header `name` in a message head, "" when absent.
std::string headerValue(const std::string& message, const std::string& name)
{
    const std::string head = message.substr(0, message.find("\r\n\r\n")) + "\r\n";
    const std::string key = "\r\n" + lower(name) + ":";
    const std::size_t at = lower(head).find(key);
    if (at == std::string::npos) return {};
    std::size_t from = at + key.size();
    const std::size_t end = head.find("\r\n", from);
    while (from < end && head[from] == ' ') ++from;
    return head.substr(from, end - from);
}

bool wholeMessage(const std::string& data)
{
    const std::size_t end = data.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    const std::string length = headerValue(data, "Content-Length");
    return data.size() >= end + 4 + std::strtoul(length.c_str(), nullptr, 10);
}

// Reads one message (head and Content-Length body); bounded in time and size.
std::string readMessage(int fd, int limitMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    std::string data;
    while (data.size() < kMaxRequestBytes && !wholeMessage(data)) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
        char buffer[4096];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    return data;
}

void sendAll(int fd, std::string_view bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

std::string reply(int status, const std::string& reason, const std::string& body, const std::string& extra = "")
{
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\n" +
           extra + "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::string soapReply(const std::string& service, const std::string& action, const std::string& outputs)
{
    return reply(200, "OK",
                 "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                 "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
                     action + "Response xmlns:u=\"urn:schemas-upnp-org:service:" + service + ":1\">" + outputs +
                     "</u:" + action + "Response></s:Body></s:Envelope>");
}

std::string escapeMarkup(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == '<') {
            out += "&lt;";
        } else if (c == '>') {
            out += "&gt;";
        } else if (c == '&') {
            out += "&amp;";
        } else if (c == '"') {
            out += "&quot;";
        } else {
            out += c;
        }
    }
    return out;
}

std::string description(int index, const std::string& udn)
{
    std::string services;
    constexpr std::pair<const char*, const char*> kServices[] = {{"ContentDirectory", "cds"},
                                                                 {"ConnectionManager", "cms"}};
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
    std::string value = headerValue(request, "SOAPACTION");
    const std::size_t hash = value.find('#');
    if (hash == std::string::npos) return {};
    value = value.substr(hash + 1);
    if (!value.empty() && value.back() == '"') value.pop_back();
    return value;
}

std::string requestTarget(const std::string& request)
{
    const std::size_t space = request.find(' ');
    if (space == std::string::npos) return {};
    return request.substr(space + 1, request.find(' ', space + 1) - space - 1);
}

std::string requestMethod(const std::string& request)
{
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
    if (colon == std::string::npos) return -1;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(std::strtoul(host.c_str() + colon + 1, nullptr, 10)));
    to.sin_addr.s_addr = inet_addr(host.substr(0, colon).c_str());
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = inet_addr(source.c_str());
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
    std::snprintf(tail, sizeof tail, "%08d", index);
    return std::string(kUdnPrefix) + tail;
}

int ServerValues::IndexOf(const std::string& udn)
{
    const std::string prefix = kUdnPrefix;
    if (udn.rfind(prefix, 0) != 0 || udn.size() != prefix.size() + 8) return -1;
    const std::string digits = udn.substr(prefix.size());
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

ConcurrencyServer::ConcurrencyServer(int index, const std::string& address)
    : index_(index), address_(address), udn_(ServerValues::Udn(index))
{
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_addr.s_addr = inet_addr(address.c_str());
    if (bind(listener_, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0 || listen(listener_, 64) != 0) {
        close(listener_);
        listener_ = -1;
    }
    socklen_t length = sizeof bound;
    if (listener_ >= 0) getsockname(listener_, reinterpret_cast<sockaddr*>(&bound), &length);
    port_ = ntohs(bound.sin_port);
    if (pipe(stopPipe_) != 0) stopPipe_[0] = stopPipe_[1] = -1;
    ssdp_ = std::make_unique<FakeSsdpDevice>(address_, udn_, location());
    acceptor_ = std::thread([this] { acceptLoop(); });
    for (int i = 0; i < kWorkers; ++i) workers_.emplace_back([this] { workLoop(); });
}

ConcurrencyServer::~ConcurrencyServer()
{
    {
        std::lock_guard lock(lock_);
        stopping_ = true;
    }
    queued_.notify_all();
    if (stopPipe_[1] >= 0) (void)!write(stopPipe_[1], "x", 1);
    acceptor_.join();
    for (auto& worker : workers_) worker.join();
    for (int fd : connections_) close(fd);
    ssdp_.reset();
    for (int fd : {listener_, stopPipe_[0], stopPipe_[1]})
        if (fd >= 0) close(fd);
}

bool ConcurrencyServer::ok() const
{
    return listener_ >= 0 && ssdp_->ok();
}

std::string ConcurrencyServer::location() const
{
    return "http://" + address_ + ":" + std::to_string(port_) + "/desc.xml";
}

void ConcurrencyServer::acceptLoop()
{
    for (;;) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents) return;
        const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        {
            std::lock_guard lock(lock_);
            connections_.push_back(client);
        }
        queued_.notify_one();
    }
}

void ConcurrencyServer::workLoop()
{
    for (;;) {
        int client = -1;
        {
            std::unique_lock lock(lock_);
            queued_.wait(lock, [&] { return stopping_ || !connections_.empty(); });
            if (stopping_) return;
            client = connections_.front();
            connections_.pop_front();
        }
        handle(client);
        close(client);
    }
}

void ConcurrencyServer::handle(int client)
{
    const std::string request = readMessage(client, kReadLimitMs);
    if (request.empty()) return;
    sendAll(client, answer(request));
}

std::string ConcurrencyServer::answer(const std::string& request)
{
    const std::string method = requestMethod(request);
    const std::string target = requestTarget(request);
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
    if (const int delay = actionDelayMs_.load(); delay > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    ++actionsAnswered_;
    const std::string action = actionName(request);
    if (action == "Browse") {
        const std::string id = std::to_string(ServerValues::SystemUpdateId(index_));
        return soapReply("ContentDirectory", action,
                         "<Result>" + escapeMarkup(ServerValues::BrowseResult(index_)) +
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
    const std::string renewal = headerValue(request, "SID");
    if (!renewal.empty()) return reply(200, "OK", "", "SID: " + renewal + "\r\nTIMEOUT: Second-180\r\n");
    std::string callback = headerValue(request, "CALLBACK");
    if (callback.size() < 2 || callback.front() != '<' || callback.back() != '>') return reply(412, "Failed", "");
    callback = callback.substr(1, callback.size() - 2);
    std::string sid;
    {
        std::lock_guard lock(lock_);
        sid = "uuid:" + udn_ + "-sub-" + std::to_string(++subscriptions_);
        if (requestTarget(request) == "/cds/evt") {
            callback_ = callback;
            sid_ = sid;
        }
    }
    ++subscriptionsGranted_;
    return reply(200, "OK", "", "SID: " + sid + "\r\nTIMEOUT: Second-180\r\n");
}

int ConcurrencyServer::notifySystemUpdateId(uint32_t value)
{
    std::string callback, sid;
    {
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
    sendAll(fd, "NOTIFY " + path + " HTTP/1.1\r\nHOST: " + host +
                    "\r\nCONTENT-TYPE: text/xml; charset=\"utf-8\"\r\nNT: upnp:event\r\nNTS: upnp:propchange\r\nSID: " +
                    sid + "\r\nSEQ: 0\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n\r\n" + body);
    const std::string answer = readMessage(fd, kNotifyReplyLimitMs);
    close(fd);
    if (answer.rfind("HTTP/1.1 ", 0) != 0 || answer.size() < 12) return 0;
    return static_cast<int>(std::strtol(answer.substr(9, 3).c_str(), nullptr, 10));
}

}  // namespace kvx::test
