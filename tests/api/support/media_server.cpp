#include "media_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <regex>

namespace kvx::test {
namespace {

constexpr int kRequestReadTimeoutMs = 3000;
constexpr std::size_t kMaxRequestBytes = 64u << 20;

std::string lower(std::string text)
{
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// One request, whole: its head and a Content-Length body. What arrived when the peer stopped.
std::string readRequest(int fd)
{
    std::string data;
    std::size_t needed = std::string::npos;
    while (data.size() < kMaxRequestBytes) {
        if (needed == std::string::npos) {
            const std::size_t end = data.find("\r\n\r\n");
            if (end != std::string::npos) {
                const std::string head = lower(data.substr(0, end));
                const std::size_t at = head.find("content-length:");
                needed = end + 4 + (at == std::string::npos ? 0 : std::stoul(head.substr(at + 15)));
            }
        }
        if (needed != std::string::npos && data.size() >= needed) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, kRequestReadTimeoutMs) <= 0) break;
        char buffer[65536];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    return data;
}

HttpRequest parse(const std::string& whole)
{
    HttpRequest request;
    request.whole = whole;
    const std::string line = whole.substr(0, whole.find("\r\n"));
    const std::size_t space = line.find(' ');
    request.method = line.substr(0, space);
    if (space != std::string::npos) request.target = line.substr(space + 1, line.find(' ', space + 1) - space - 1);
    const std::size_t end = whole.find("\r\n\r\n");
    if (end != std::string::npos) request.body = whole.substr(end + 4);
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
    const std::size_t start = open + name.size() + 2;
    return request.substr(start, request.find("</" + name + ">", start) - start);
}

MediaServer::MediaServer(std::string address, std::string udn, std::string name, Handler handler)
    : address_(std::move(address)), udn_(std::move(udn)), name_(std::move(name)), handler_(std::move(handler))
{
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_addr.s_addr = inet_addr(address_.c_str());
    (void)bind(listener_, reinterpret_cast<sockaddr*>(&bound), sizeof bound);
    (void)listen(listener_, 16);
    socklen_t length = sizeof bound;
    (void)getsockname(listener_, reinterpret_cast<sockaddr*>(&bound), &length);
    port_ = ntohs(bound.sin_port);
    if (pipe(stopPipe_) != 0) stopPipe_[0] = stopPipe_[1] = -1;
    thread_ = std::thread([this] { run(); });
    ssdp_ = std::make_unique<FakeSsdpDevice>(address_, udn_, url("/desc.xml"));
    ssdp_->notifyAlive();  // a control point that searched already hears of it at once
}

MediaServer::~MediaServer()
{
    ssdp_->notifyByebye();
    ssdp_.reset();
    if (stopPipe_[1] >= 0) (void)!write(stopPipe_[1], "x", 1);
    thread_.join();
    for (const int fd : {listener_, stopPipe_[0], stopPipe_[1]}) close(fd);
}

std::string MediaServer::url(const std::string& path) const
{
    return "http://" + address_ + ":" + std::to_string(port_) + path;
}

std::vector<HttpRequest> MediaServer::soapRequests() const
{
    std::lock_guard lock(lock_);
    std::vector<HttpRequest> soap;
    for (const HttpRequest& r : requests_)
        if (!r.action.empty()) soap.push_back(r);
    return soap;
}

std::vector<HttpRequest> MediaServer::requests() const
{
    std::lock_guard lock(lock_);
    return requests_;
}

std::string MediaServer::description() const
{
    std::string services;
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
    {
        std::lock_guard lock(lock_);
        requests_.push_back(request);
    }
    if (request.method == "GET" && request.target == "/desc.xml") return ServerReply(200, "OK", description());
    if (request.method == "GET" && (request.target == "/cd.xml" || request.target == "/cm.xml"))
        return ServerReply(200, "OK", "<scpd xmlns=\"urn:schemas-upnp-org:service-1-0\"/>");
    if (request.method == "SUBSCRIBE" || request.method == "UNSUBSCRIBE")
        return ServerReply(412, "Precondition Failed", "");
    return handler_(request);
}

void MediaServer::run()
{
    for (;;) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents) return;
        const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        const std::string reply = answer(parse(readRequest(client)));
        for (std::size_t sent = 0; sent < reply.size();) {
            const ssize_t n = send(client, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        close(client);
    }
}

}  // namespace kvx::test
