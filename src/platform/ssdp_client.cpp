#include "platform/ssdp_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "platform/net_addresses.h"
#include "platform/text.h"

namespace kvx::platform {
namespace {

// Datagrams read per wake-up of one socket, so that a flood on one socket cannot starve the
// rest of the loop; what is left is read on the next turn.
constexpr int kMaxDatagramsPerWake = 64;
constexpr int kMinStatus = 100;
constexpr int kMaxStatus = 599;

// Takes the next line off `rest`: up to LF, without the LF and one CR before it.
std::string_view takeLine(std::string_view& rest)
{
    const std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

bool isHttp1Version(std::string_view v)
{
    return v == "HTTP/1.0" || v == "HTTP/1.1";
}

// Fills kind and status from the start line; false when it is not one of the three forms.
bool parseStartLine(std::string_view line, SsdpPacket& packet)
{
    const auto parts = split(line, " ");
    if (parts.size() < 2) return false;
    if (isHttp1Version(parts[0])) {  // the reason phrase may be missing
        const auto status = parseDecimal<int>(parts[1]);
        if (parts[1].size() != 3 || !status || *status < kMinStatus || *status > kMaxStatus) return false;
        packet.kind = SsdpPacket::Kind::Response;
        packet.status = *status;
        return true;
    }
    if (parts.size() != 3 || parts[1] != "*" || !isHttp1Version(parts[2])) return false;
    if (parts[0] == "NOTIFY") {
        packet.kind = SsdpPacket::Kind::Notify;
        return true;
    }
    if (parts[0] == "M-SEARCH") {
        packet.kind = SsdpPacket::Kind::Search;
        return true;
    }
    return false;
}

bool isUsableTarget(std::string_view target)
{
    return !target.empty() && std::none_of(target.begin(), target.end(),
                                           [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

sockaddr_in makeAddress(uint32_t address, uint16_t port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = address;
    sa.sin_port = htons(port);
    return sa;
}

bool setFlag(int fd, int level, int option)
{
    const int on = 1;
    return ::setsockopt(fd, level, option, &on, sizeof on) == 0;
}

UniqueFd openUdpSocket()
{
    return UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
}

}  // namespace

uint32_t ssdpMulticastGroup()
{
    return htonl(0xEFFFFFFAu);
}

std::optional<std::string_view> SsdpPacket::header(std::string_view name) const
{
    for (const auto& [n, v] : headers) {
        if (iequals(n, name)) return std::string_view(v);
    }
    return std::nullopt;
}

std::optional<SsdpPacket> parseSsdpPacket(std::string_view datagram)
{
    if (datagram.size() > kMaxSsdpDatagramBytes) return std::nullopt;
    SsdpPacket packet;
    std::string_view rest = datagram;
    if (!parseStartLine(takeLine(rest), packet)) return std::nullopt;
    while (!rest.empty()) {
        const std::string_view line = takeLine(rest);
        if (line.empty()) break;  // end of the head; a body, if any, is of no interest
        if (line.front() == ' ' || line.front() == '\t') continue;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view name = trim(line.substr(0, colon));
        if (name.empty()) continue;
        if (packet.headers.size() == kMaxSsdpHeaders) return std::nullopt;
        packet.headers.emplace_back(std::string(name), std::string(trim(line.substr(colon + 1))));
    }
    return packet;
}

std::unique_ptr<SsdpClient> SsdpClient::create(EventLoop& loop, Options options, Callback callback)
{
    if (!isUsableTarget(options.searchTarget) || !loop.ok()) return nullptr;
    std::unique_ptr<SsdpClient> client(new SsdpClient(loop, std::move(options), std::move(callback)));
    if (!client->openNotifySocket()) return nullptr;
    client->search();
    return client;
}

SsdpClient::SsdpClient(EventLoop& loop, Options options, Callback callback)
    : loop_(loop), options_(std::move(options)), callback_(std::move(callback))
{
    if (!options_.addresses) options_.addresses = localIPv4Addresses;
    searchMessage_ = "M-SEARCH * HTTP/1.1\r\nMX: 3\r\nST: " + options_.searchTarget +
                     "\r\nHOST: " + ipv4ToString(options_.group) + ":" + std::to_string(options_.port) +
                     "\r\nMAN: \"ssdp:discover\"\r\n\r\n";
}

SsdpClient::~SsdpClient()
{
    for (const auto& s : searchSockets_) loop_.unwatch(s->fd.get());
    if (notify_) loop_.unwatch(notify_.get());
}

bool SsdpClient::openNotifySocket()
{
    UniqueFd fd = openUdpSocket();
    if (!fd) return false;
    // Other SSDP programs on this machine listen on the same port; all of them must get the
    // multicast announcements.
    if (!setFlag(fd.get(), SOL_SOCKET, SO_REUSEADDR) || !setFlag(fd.get(), SOL_SOCKET, SO_REUSEPORT)) return false;
    const sockaddr_in local = makeAddress(htonl(INADDR_ANY), options_.listenPort);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return false;
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0) return false;
    const int raw = fd.get();
    if (!loop_.watch(raw, kReadable, [this, raw](uint32_t) { receive(raw); })) return false;
    listenPort_ = ntohs(bound.sin_port);
    notify_ = std::move(fd);
    return true;
}

void SsdpClient::joinGroup(uint32_t address)
{
    ip_mreq request{};
    request.imr_multiaddr.s_addr = options_.group;
    request.imr_interface.s_addr = address;
    // EADDRINUSE: joined already on that interface. Other failures (an address that went away
    // meanwhile, an interface without multicast) only cost this address its announcements.
    ::setsockopt(notify_.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request);
}

std::unique_ptr<SsdpClient::SearchSocket> SsdpClient::openSearchSocket(uint32_t address)
{
    UniqueFd fd = openUdpSocket();
    if (!fd) return nullptr;
    const sockaddr_in local = makeAddress(address, 0);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return nullptr;
    in_addr interface {};
    interface.s_addr = address;
    if (::setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof interface) != 0) return nullptr;
    const int raw = fd.get();
    if (!loop_.watch(raw, kReadable, [this, raw](uint32_t) { receive(raw); })) return nullptr;
    return std::make_unique<SearchSocket>(SearchSocket{address, std::move(fd)});
}

void SsdpClient::closeSocket(int fd)
{
    loop_.unwatch(fd);
    ++generation_;
}

void SsdpClient::refreshSearchSockets(const std::vector<uint32_t>& addresses)
{
    std::vector<std::unique_ptr<SearchSocket>> next;
    for (const uint32_t address : addresses) {
        const auto same = [address](const auto& s) { return s && s->address == address; };
        if (std::any_of(next.begin(), next.end(), same)) continue;  // listed twice
        const auto old = std::find_if(searchSockets_.begin(), searchSockets_.end(), same);
        if (old != searchSockets_.end()) {
            next.push_back(std::move(*old));
        } else if (auto opened = openSearchSocket(address)) {
            next.push_back(std::move(opened));
        }
    }
    // What is left belongs to addresses that went away.
    for (const auto& s : searchSockets_) {
        if (s) closeSocket(s->fd.get());
    }
    searchSockets_ = std::move(next);
}

void SsdpClient::search()
{
    const std::vector<uint32_t> addresses = options_.addresses();
    refreshSearchSockets(addresses);
    for (const uint32_t address : addresses) joinGroup(address);
    const sockaddr_in group = makeAddress(options_.group, options_.port);
    for (const auto& s : searchSockets_) {
        // A failed send (no route on that interface, a full buffer) loses only this search on
        // this address; the periodic search repeats it.
        ::sendto(s->fd.get(), searchMessage_.data(), searchMessage_.size(), MSG_DONTWAIT,
                 reinterpret_cast<const sockaddr*>(&group), sizeof group);
    }
}

std::vector<uint32_t> SsdpClient::searchAddresses() const
{
    std::vector<uint32_t> addresses;
    for (const auto& s : searchSockets_) addresses.push_back(s->address);
    return addresses;
}

void SsdpClient::receive(int fd)
{
    const uint64_t generation = generation_;
    char buffer[kMaxSsdpDatagramBytes];
    for (int i = 0; i < kMaxDatagramsPerWake; ++i) {
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        // MSG_TRUNC makes the result the datagram's real size, so an oversized one is seen as such.
        const ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, MSG_DONTWAIT | MSG_TRUNC,
                                     reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // drained, or an error that the next read reports no more
        }
        if (static_cast<std::size_t>(n) > kMaxSsdpDatagramBytes || from.sin_family != AF_INET) continue;
        std::optional<SsdpPacket> packet = parseSsdpPacket(std::string_view(buffer, static_cast<std::size_t>(n)));
        if (!packet) continue;
        packet->source = from.sin_addr.s_addr;
        packet->sourcePort = ntohs(from.sin_port);
        if (callback_) callback_(*packet);
        if (generation_ != generation) return;  // the callback searched and closed sockets
    }
}

}  // namespace kvx::platform
