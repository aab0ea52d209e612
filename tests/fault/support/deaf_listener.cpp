#include "fault/support/deaf_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace kvx::test {
namespace {

// How long the filler connections may take to land in the accept queue.
constexpr int kFillTimeoutMs = 2000;

}  // namespace

DeafListener::DeafListener()
{
    platform::UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener) return;
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof bound;
    // A backlog of 0: the accept queue is full with one connection that is never accepted.
    if (bind(listener.get(), reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0 ||
        listen(listener.get(), 0) != 0 ||
        getsockname(listener.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0)
        return;
    port_ = ntohs(bound.sin_port);
    listener_ = std::move(listener);
    // The first filler is queued; the second stays half-open, so the queue stays full.
    for (auto& filler : fillers_) {
        filler.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!filler) return;
        if (connect(filler.get(), reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0 && errno != EINPROGRESS)
            return;
    }
    pollfd first{fillers_[0].get(), POLLOUT, 0};
    ok_ = poll(&first, 1, kFillTimeoutMs) == 1 && (first.revents & POLLOUT) != 0;
}

std::string DeafListener::url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace kvx::test
