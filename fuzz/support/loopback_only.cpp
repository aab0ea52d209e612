/*
 * Puts a filter in front of the system's connect and offers a self-test that proves the filter is
 * the one being called.
 */
#include "support/loopback_only.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fd.h"
#include "support/memory_check.h"

namespace {

bool onLoopback(const sockaddr* address, socklen_t length)
{
    if (!address || length < sizeof(sockaddr_in) || address->sa_family != AF_INET) return false;
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
}

}  // namespace

extern "C" int connect(int fd, const sockaddr* address, socklen_t length)
{
    if (!onLoopback(address, length)) {
        errno = ENETUNREACH;
        return -1;
    }
    // Enters the kernel directly, since calling connect() here would recurse.
    return static_cast<int>(::syscall(SYS_connect, fd, address, length));
}

namespace kvx::fuzz {

void LoopbackOnly()
{
    kvx::platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    Check(fd.valid(), "a socket is made");
    sockaddr_in away{};
    away.sin_family = AF_INET;
    away.sin_addr.s_addr = inet_addr("192.0.2.1");
    away.sin_port = htons(80);
    const int rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&away), sizeof away);
    Check(rc != 0 && errno == ENETUNREACH, "connections off this machine are refused");
}

}  // namespace kvx::fuzz
