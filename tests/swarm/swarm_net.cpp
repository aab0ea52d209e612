/*
 * Wraps IPv4 socket calls so that callers work with host-order addresses and owned descriptors.
 * Conversion to network order happens here, in SocketAddress and the text helpers. Each opener
 * puts its new socket in a UniqueFd at once, so an early return of {} also closes a
 * half-configured socket. Callers test valid() instead of handling errors.
 */
#include "swarm/swarm_net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace kvx::swarm {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept
{
    // Without this test, self-assignment would close the descriptor and then keep -1.
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

// Hands ownership to the caller, who must close the descriptor; the object is left invalid.
int UniqueFd::release()
{
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void UniqueFd::reset()
{
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::string DottedQuad(uint32_t hostOrder)
{
    in_addr address{};
    address.s_addr = htonl(hostOrder);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

std::optional<uint32_t> ParseDottedQuad(std::string_view text)
{
    // inet_pton needs a terminated string, which a string_view does not promise.
    const std::string copy(text);
    in_addr address{};
    if (inet_pton(AF_INET, copy.c_str(), &address) != 1) return std::nullopt;
    return ntohl(address.s_addr);
}

sockaddr_in SocketAddress(uint32_t hostOrder, uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(hostOrder);
    return address;
}

bool SetNonBlocking(int fd)
{
    // Reads the flags first so that the others already set on the descriptor survive.
    const int flags = fcntl(fd, F_GETFL, 0);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

namespace {

bool bindTo(int fd, uint32_t address, uint16_t port)
{
    const sockaddr_in local = SocketAddress(address, port);
    return bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
}

bool setInt(int fd, int level, int name, int value)
{
    return setsockopt(fd, level, name, &value, sizeof value) == 0;
}

}  // namespace

UniqueFd OpenSsdpSender(uint32_t address)
{
    UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid() || !bindTo(fd.get(), address, 0)) return {};
    in_addr interface {};
    interface.s_addr = htonl(address);
    // Binding sets only the source address; this option picks the interface that multicast leaves
    // by.
    if (setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof interface) != 0) return {};
    if (!setInt(fd.get(), IPPROTO_IP, IP_MULTICAST_TTL, 4) || !setInt(fd.get(), IPPROTO_IP, IP_MULTICAST_LOOP, 0))
        return {};
    return fd;
}

UniqueFd OpenSsdpListener(unsigned ifindex)
{
    UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    // Must precede the bind, so that several listeners can share the port.
    if (!fd.valid() || !setInt(fd.get(), SOL_SOCKET, SO_REUSEADDR, 1)) return {};
    // A burst of searches from several interfaces must not overflow the default buffer.
    setInt(fd.get(), SOL_SOCKET, SO_RCVBUF, 1 << 20);
    // Bound to any address because searches are addressed to the group, not to a server; the
    // membership below ties it to one interface.
    if (!bindTo(fd.get(), INADDR_ANY, kSsdpPort)) return {};
    ip_mreqn membership{};
    inet_pton(AF_INET, kSsdpGroup, &membership.imr_multiaddr);
    membership.imr_ifindex = static_cast<int>(ifindex);
    if (setsockopt(fd.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0) return {};
    return fd;
}

UniqueFd OpenTcpListener(uint32_t address, uint16_t port)
{
    constexpr int kBacklog = 64;
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid() || !setInt(fd.get(), SOL_SOCKET, SO_REUSEADDR, 1)) return {};
    if (!bindTo(fd.get(), address, port) || listen(fd.get(), kBacklog) != 0) return {};
    return fd;
}

UniqueFd StartTcpConnect(uint32_t local, uint32_t remote, uint16_t port)
{
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid() || !bindTo(fd.get(), local, 0)) return {};
    const sockaddr_in peer = SocketAddress(remote, port);
    // EINPROGRESS is the normal result for a non-blocking socket; the outcome is known only once
    // the socket becomes writable.
    if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0 && errno != EINPROGRESS)
        return {};
    return fd;
}

int RunQuiet(const std::string& command)
{
    const std::string quiet = command + " >/dev/null 2>&1";
    const int status = std::system(quiet.c_str());
    // An exit code of 1 arrives as wait status 256 and is returned as 1; a shell ended by a signal
    // gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace kvx::swarm
