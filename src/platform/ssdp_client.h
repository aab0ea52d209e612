// The SSDP side of discovery: sends M-SEARCH on every local IPv4 address and hands every
// announcement, search reply and search that arrives (our own, looped back, included),
// parsed, to one callback. Deciding which packets matter is the caller's job.
//
// Sockets: one NOTIFY socket bound to INADDR_ANY:listenPort (address and port reuse on) that
// has joined the multicast group on each local address; and one search socket per local
// address, bound to that address with a system-chosen port and used as its multicast
// interface. Searches leave from the search sockets, so search replies, which are unicast to
// the sender, come back on them.
//
// Threads: loop thread only. The callback runs on the loop thread; it may call search(), but
// it must not destroy the client.
#ifndef KVXCPS_PLATFORM_SSDP_CLIENT_H
#define KVXCPS_PLATFORM_SSDP_CLIENT_H

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/event_loop.h"
#include "platform/fd.h"

namespace kvx::platform {

inline constexpr uint16_t kSsdpPort = 1900;
// Real announcements are well under 1 KiB; anything larger than this is not SSDP and is dropped.
inline constexpr std::size_t kMaxSsdpDatagramBytes = 8192;
// A packet with more header lines than this is dropped.
inline constexpr std::size_t kMaxSsdpHeaders = 64;

// 239.255.255.250 in network byte order.
uint32_t ssdpMulticastGroup();

struct SsdpPacket {
    enum class Kind { Notify, Response, Search };
    Kind kind = Kind::Notify;
    int status = 0;  // a Response's status code; 0 otherwise
    // In the order received; names as sent, values without surrounding spaces.
    std::vector<std::pair<std::string, std::string>> headers;
    uint32_t source = 0;  // sender's IPv4 address, network byte order
    uint16_t sourcePort = 0;

    // The first header of that name, compared without regard to case.
    std::optional<std::string_view> header(std::string_view name) const;
};

// Parses one datagram. The start line decides the kind: "NOTIFY * HTTP/1.x" a Notify,
// "HTTP/1.x <status> <reason>" a Response, "M-SEARCH * HTTP/1.x" a Search; any other start
// line, a datagram over kMaxSsdpDatagramBytes or more than kMaxSsdpHeaders headers give nullopt.
// Lines may end in CR LF or LF alone. A header line without a colon, with an empty name or
// starting with white space (a folded continuation) is skipped: announcements from small
// devices are sloppy, and one bad line should not hide the rest. Source fields stay 0.
std::optional<SsdpPacket> parseSsdpPacket(std::string_view datagram);

class SsdpClient {
public:
    using Callback = std::function<void(const SsdpPacket&)>;
    using AddressProvider = std::function<std::vector<uint32_t>()>;

    struct Options {
        std::string searchTarget;
        uint32_t group = ssdpMulticastGroup();  // where searches go (network byte order)
        uint16_t port = kSsdpPort;              // and to which port
        uint16_t listenPort = kSsdpPort;        // where NOTIFYs are received; 0: system-chosen
        AddressProvider addresses;              // empty: localIPv4Addresses()
    };

    // Opens the sockets and sends the first search. Null when the search target holds control
    // characters or is empty, or the NOTIFY socket cannot be opened, bound or watched; a search
    // socket that cannot be made for one address only leaves that address out.
    static std::unique_ptr<SsdpClient> create(EventLoop& loop, Options options, Callback callback);
    ~SsdpClient();
    SsdpClient(const SsdpClient&) = delete;
    SsdpClient& operator=(const SsdpClient&) = delete;

    // Re-reads the local addresses, opens search sockets for new ones and closes those of
    // vanished ones, joins the group on each address (again), and sends the search on each.
    void search();

    // The port the NOTIFY socket is bound to.
    uint16_t listenPort() const { return listenPort_; }
    // The addresses that currently have a search socket, in the provider's order.
    std::vector<uint32_t> searchAddresses() const;
    // The exact bytes of one search.
    const std::string& searchMessage() const { return searchMessage_; }

private:
    struct SearchSocket {
        uint32_t address;
        UniqueFd fd;
    };

    SsdpClient(EventLoop& loop, Options options, Callback callback);
    bool openNotifySocket();
    void joinGroup(uint32_t address);
    void refreshSearchSockets(const std::vector<uint32_t>& addresses);
    std::unique_ptr<SearchSocket> openSearchSocket(uint32_t address);
    void closeSocket(int fd);
    void receive(int fd);

    EventLoop& loop_;
    Options options_;
    Callback callback_;
    std::string searchMessage_;
    UniqueFd notify_;
    uint16_t listenPort_ = 0;
    std::vector<std::unique_ptr<SearchSocket>> searchSockets_;
    // Bumped whenever a socket is closed, so that a receive loop notices when the callback
    // rebuilt the sockets under it.
    uint64_t generation_ = 0;
};

}  // namespace kvx::platform

#endif  // KVXCPS_PLATFORM_SSDP_CLIENT_H
