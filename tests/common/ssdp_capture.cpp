/*
 * Collects multicast datagrams on one non-blocking UDP socket that the constructor binds and
 * receive() polls until a deadline. After a failed socket or bind call fd_ is -1; poll ignores a
 * negative descriptor, so receive() then waits out its window and returns nothing.
 */
#include "common/ssdp_capture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kvx::test {

SsdpCapture::SsdpCapture(const std::vector<std::string>& interfaces, uint16_t port)
{
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) return;
    int on = 1;
    // Reuse has to be set before bind, or a port already held by another listener would be
    // refused.
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(port);
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
        close(fd_);
        fd_ = -1;
        return;
    }
    for (const std::string& address : interfaces) {
        // Membership belongs to an interface, so each address needs a join of its own.
        ip_mreq group{};
        group.imr_multiaddr.s_addr = inet_addr("239.255.255.250");
        group.imr_interface.s_addr = inet_addr(address.c_str());
        setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group);
    }
}

SsdpCapture::~SsdpCapture()
{
    if (fd_ >= 0) close(fd_);
}

std::vector<Datagram> SsdpCapture::receive(std::chrono::milliseconds window, std::size_t atLeast)
{
    std::vector<Datagram> received;
    const auto deadline = std::chrono::steady_clock::now() + window;
    while (received.size() < atLeast) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Stops below one whole millisecond; a negative timeout would make poll wait without end.
        if (left.count() <= 0) break;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[4096];
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t n = recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        // Readiness can prove false, for instance after a bad checksum; the non-blocking read then
        // fails instead of hanging past the deadline.
        if (n < 0) continue;
        // inet_ntoa reuses a static buffer, so its text is copied at once.
        received.push_back({std::string(buffer, static_cast<std::size_t>(n)), inet_ntoa(from.sin_addr)});
    }
    return received;
}

}  // namespace kvx::test
