// Sockets and small network helpers of the simulated media servers. The swarm is a peer of the
// library, so it uses nothing of the library's own network code: a fault shared by both sides
// would hide itself.
#ifndef KVXCPS_TESTS_SWARM_SWARM_NET_H
#define KVXCPS_TESTS_SWARM_SWARM_NET_H

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kvx::swarm {

// Owns one file descriptor.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release();
    void reset();

private:
    int fd_ = -1;
};

inline constexpr char kSsdpGroup[] = "239.255.255.250";
inline constexpr uint16_t kSsdpPort = 1900;

// Host-order IPv4 <-> dotted text.
std::string DottedQuad(uint32_t hostOrder);
std::optional<uint32_t> ParseDottedQuad(std::string_view text);
sockaddr_in SocketAddress(uint32_t hostOrder, uint16_t port);

// A UDP socket bound to `address` (ephemeral port) that sends multicast out of that address's
// interface, without looping its own datagrams back. Invalid on failure.
UniqueFd OpenSsdpSender(uint32_t address);
// The UDP socket on port 1900 that hears the M-SEARCHes sent to the group on `ifindex`.
UniqueFd OpenSsdpListener(unsigned ifindex);
// A non-blocking TCP listener on `address`:`port`.
UniqueFd OpenTcpListener(uint32_t address, uint16_t port);
// A non-blocking TCP connection from `local` to `remote`:`port`, under way. Invalid when it
// failed at once.
UniqueFd StartTcpConnect(uint32_t local, uint32_t remote, uint16_t port);

bool SetNonBlocking(int fd);

// Runs a shell command quietly; its exit status, or -1. Only our own constant texts go in.
int RunQuiet(const std::string& command);

}  // namespace kvx::swarm

#endif  // KVXCPS_TESTS_SWARM_SWARM_NET_H
