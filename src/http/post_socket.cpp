#include "http/post_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>

#include "http/failure.h"
#include "platform/resolve.h"

namespace kvx::http::detail {
namespace {

// How long the next wait may last: the idle bound, cut to what is left of the exchange; 0 when
// the exchange is over.
int waitLimitMs(const WaitBounds& bounds)
{
    const int64_t left = bounds.deadlineMs - SteadyNowMs();
    if (left <= 0) return 0;
    return static_cast<int>(std::min<int64_t>(left, std::max<int32_t>(bounds.idleMs, 1)));
}

enum class Wait { Ready, TimedOut, Failed };

// Waits until `socket` is ready for `events` within `limitMs`.
Wait waitFor(int socket, short events, int limitMs)
{
    if (limitMs <= 0) return Wait::TimedOut;
    const int64_t end = SteadyNowMs() + limitMs;
    for (;;) {
        pollfd p{socket, events, 0};
        const int64_t left = end - SteadyNowMs();
        if (left <= 0) return Wait::TimedOut;
        const int ready = ::poll(&p, 1, static_cast<int>(left));
        if (ready > 0) return Wait::Ready;  // errors and hang-ups show in the next call on the socket
        if (ready == 0) return Wait::TimedOut;
        if (errno != EINTR) return Wait::Failed;
    }
}

// "exchange with ADDRESS:PORT" of a connected socket; empty when the peer cannot be read.
std::string exchangeStep(int socket)
{
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    char address[INET_ADDRSTRLEN] = {};
    if (::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
        !::inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address))
        return {};
    return std::string("exchange with ") + address + ":" + std::to_string(ntohs(peer.sin_port));
}

// Waits for `events` within the exchange's bounds. When the wait runs out, the record says
// which bound ended it: the idle one, or the whole exchange's when less than an idle wait was
// left of it.
bool waitWithin(int socket, short events, const WaitBounds& bounds)
{
    const bool lastWait = bounds.deadlineMs - SteadyNowMs() <= bounds.idleMs;
    const Wait wait = waitFor(socket, events, waitLimitMs(bounds));
    if (wait == Wait::TimedOut) {
        try {
            NoteFailure(lastWait ? TotalTimeFailure(platform::Duration(bounds.totalMs))
                                 : SilenceFailure(platform::Duration(bounds.idleMs)),
                        exchangeStep(socket));
        } catch (...) {
            NoteFailure(OutOfMemoryFailure());
        }
    }
    return wait == Wait::Ready;
}

}  // namespace

int64_t SteadyNowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

platform::UniqueFd OpenStreamSocket()
{
    platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.get() == 0) {
        // Only when the process closed its standard input. Move the socket off descriptor 0.
        platform::UniqueFd moved(::fcntl(0, F_DUPFD_CLOEXEC, 1));
        fd = std::move(moved);
    }
    return fd;
}

// ConnectWithin, which may run out of memory for its record.
bool connectWithin(int socket, const std::string& host, int port, platform::Duration timeout)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    const std::string step = "connect to " + host + ":" + std::to_string(port);
    // A name costs at most kResolveWait before the connect's own bound; a dotted address nothing.
    const std::optional<uint32_t> resolved = platform::resolveIPv4(host);
    if (!resolved) {
        NoteFailure(ProtocolFailure("the host \"" + host + "\" is neither a dotted IPv4 address nor a name " +
                                    "known within " + std::to_string(platform::kResolveWait.count() / 1000) + " s"),
                    step);
        return false;
    }
    address.sin_addr.s_addr = *resolved;
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
    if (errno != EINPROGRESS && errno != EINTR) {
        NoteFailure(SystemFailure(errno), step);
        return false;
    }
    const auto limit = std::clamp<int64_t>(timeout.count(), 1, INT32_MAX);
    if (const Wait wait = waitFor(socket, POLLOUT, static_cast<int>(limit)); wait != Wait::Ready) {
        if (wait == Wait::TimedOut) NoteFailure(ConnectTimeoutFailure(platform::Duration(limit)), step);
        return false;
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error != 0) NoteFailure(SystemFailure(error), step);
    return error == 0;
}

bool ConnectWithin(int socket, const std::string& host, int port, platform::Duration timeout)
{
    try {
        return connectWithin(socket, host, port, timeout);
    } catch (...) {
        NoteFailure(OutOfMemoryFailure());
        return false;
    }
}

bool SendAll(int socket, const char* data, std::size_t size, const WaitBounds& bounds)
{
    std::size_t sent = 0;
    while (sent < size) {
        // MSG_NOSIGNAL: a server that closes early must fail the send, not kill the process.
        const ssize_t n = ::send(socket, data + sent, size - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitWithin(socket, POLLOUT, bounds)) return false;
            continue;
        }
        return false;
    }
    return true;
}

ssize_t ReceiveSome(int socket, char* into, std::size_t size, const WaitBounds& bounds)
{
    for (;;) {
        const ssize_t n = ::recv(socket, into, size, 0);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        if (!waitWithin(socket, POLLIN, bounds)) return -1;
    }
}

}  // namespace kvx::http::detail
