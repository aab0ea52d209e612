#include "support/stream_server.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "platform/text.h"

namespace kvx::fuzz {
namespace {

// Bounds of the server's waits. None is reached while a client does its part; they only keep a
// broken input from holding the process until libFuzzer's own time-out.
constexpr int kAcceptWaitMs = 10'000;
constexpr int kRequestWaitMs = 2'000;
constexpr int kSendWaitMs = 2'000;
constexpr auto kTakenWait = std::chrono::milliseconds(2'000);
// The requests of the targets are a few kilobytes; more is not read.
constexpr std::size_t kMaxRequestBytes = 256 * 1024;
constexpr std::size_t kReadBlockBytes = 16 * 1024;
// How far past the accepted descriptor the client's descriptor is looked for.
constexpr int kClientFdScan = 64;

bool sameEndpoint(const sockaddr_in& a, const sockaddr_in& b)
{
    return a.sin_family == b.sin_family && a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

bool localOf(int fd, sockaddr_in& out)
{
    socklen_t length = sizeof out;
    return ::getsockname(fd, reinterpret_cast<sockaddr*>(&out), &length) == 0 && length == sizeof out &&
           out.sin_family == AF_INET;
}

bool peerOf(int fd, sockaddr_in& out)
{
    socklen_t length = sizeof out;
    return ::getpeername(fd, reinterpret_cast<sockaddr*>(&out), &length) == 0 && length == sizeof out &&
           out.sin_family == AF_INET;
}

// Where the request's head ends and how long its body is; false while the head is incomplete.
bool requestLength(std::string_view received, std::size_t& total)
{
    const std::size_t headEnd = received.find("\r\n\r\n");
    if (headEnd == std::string_view::npos) return false;
    const std::string_view head = received.substr(0, headEnd + 2);
    std::size_t body = 0;
    const std::size_t at = platform::ifind(head, "\r\ncontent-length:");
    if (at != std::string_view::npos) {
        std::size_t pos = at + 17;
        while (pos < head.size() && head[pos] == ' ') ++pos;
        for (; pos < head.size() && head[pos] >= '0' && head[pos] <= '9' && body <= kMaxRequestBytes; ++pos)
            body = body * 10 + static_cast<std::size_t>(head[pos] - '0');
    }
    total = headEnd + 4 + body;
    return true;
}

}  // namespace

StreamReplyServer& StreamReplyServer::Instance()
{
    static StreamReplyServer server;
    return server;
}

StreamReplyServer::StreamReplyServer()
{
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    wake_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int on = 1;
    if (!listener_ || !wake_ || ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.get(), 16) != 0 || !localOf(listener_.get(), address)) {
        std::perror("stream server: cannot listen on 127.0.0.1");
        std::abort();
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
}

StreamReplyServer::~StreamReplyServer()
{
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    cancel_ = true;
    const uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
    changed_.notify_all();
    thread_.join();
}

std::string StreamReplyServer::url(std::string_view path) const
{
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void StreamReplyServer::arm(const std::vector<std::string_view>& pieces)
{
    std::lock_guard guard(lock_);
    pieces_.assign(pieces.begin(), pieces.end());
    cancel_ = false;
    armed_ = true;
    changed_.notify_all();
}

void StreamReplyServer::finish()
{
    cancel_ = true;
    const uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
    std::unique_lock guard(lock_);
    changed_.wait(guard, [this] { return !armed_ && !busy_; });
    uint64_t count = 0;
    (void)!::read(wake_.get(), &count, sizeof count);  // ready for the next reply
}

void StreamReplyServer::run()
{
    for (;;) {
        std::vector<std::string> pieces;
        {
            std::unique_lock guard(lock_);
            changed_.wait(guard, [this] { return armed_ || stopping_; });
            if (stopping_) return;
            pieces.swap(pieces_);
            armed_ = false;
            busy_ = true;
        }
        serveOne(pieces);
        closeBacklog();
        // Freed before the reply counts as finished: libFuzzer counts every allocation of an
        // input, and one freed after the input would look like a leak to it.
        std::vector<std::string>().swap(pieces);
        {
            std::lock_guard guard(lock_);
            busy_ = false;
        }
        changed_.notify_all();
    }
}

void StreamReplyServer::serveOne(const std::vector<std::string>& pieces)
{
    platform::UniqueFd conn(acceptOne());
    if (!conn) return;
    const int on = 1;
    ::setsockopt(conn.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const int clientFd = findClientFd(conn.get());
    if (!readRequest(conn.get())) return;
    uint64_t sent = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (!sendPiece(conn.get(), pieces[i])) return;
        sent += pieces[i].size();
        if (i + 1 < pieces.size()) waitTaken(conn.get(), clientFd, sent);
    }
    ::shutdown(conn.get(), SHUT_WR);
    // Whatever the client still sent is read, so that the close does not turn into a reset.
    char sink[kReadBlockBytes];
    while (::recv(conn.get(), sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
}

int StreamReplyServer::acceptOne()
{
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    for (;;) {
        if (cancel_) return -1;
        const int n = ::poll(fds, 2, kAcceptWaitMs);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || cancel_ || (fds[1].revents & POLLIN)) return -1;
        const int conn = ::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (conn >= 0) return conn;
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) return -1;
    }
}

// Connections that came after the one served (or when none was) belong to no input: closed.
void StreamReplyServer::closeBacklog()
{
    for (;;) {
        const int conn = ::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (conn < 0) return;
        ::close(conn);
    }
}

bool StreamReplyServer::waitReady(int fd, short events, int limitMs)
{
    pollfd fds[2] = {{fd, events, 0}, {wake_.get(), POLLIN, 0}};
    for (;;) {
        if (cancel_) return false;
        const int n = ::poll(fds, 2, limitMs);
        if (n < 0 && errno == EINTR) continue;
        return n > 0 && !cancel_ && !(fds[1].revents & POLLIN);
    }
}

bool StreamReplyServer::readRequest(int conn)
{
    std::string received;
    char block[kReadBlockBytes];
    std::size_t total = 0;
    while (!requestLength(received, total) || received.size() < total) {
        if (received.size() >= kMaxRequestBytes) return true;  // answer anyway
        const ssize_t n = ::recv(conn, block, sizeof block, 0);
        if (n > 0) {
            received.append(block, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) return true;  // the client stopped sending: answer what it asked
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        if (!waitReady(conn, POLLIN, kRequestWaitMs)) return false;
    }
    return true;
}

bool StreamReplyServer::sendPiece(int conn, std::string_view piece)
{
    while (!piece.empty()) {
        const ssize_t n = ::send(conn, piece.data(), piece.size(), MSG_NOSIGNAL);
        if (n > 0) {
            piece.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
        if (!waitReady(conn, POLLOUT, kSendWaitMs)) return false;
    }
    return true;
}

// Waits until the client's socket has received `sentTotal` bytes and its reader has taken all
// of them, so that the next piece arrives on its own. Gives up (and goes on unsynchronised) when
// the client's socket is gone or the bound passes.
void StreamReplyServer::waitTaken(int conn, int clientFd, uint64_t sentTotal)
{
    if (clientFd < 0) return;
    const auto end = std::chrono::steady_clock::now() + kTakenWait;
    while (!cancel_) {
        tcp_info info{};
        socklen_t length = sizeof info;
        int unread = 0;
        if (::getsockopt(clientFd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return;
        if (::ioctl(clientFd, SIOCINQ, &unread) != 0) return;
        if (info.tcpi_bytes_received >= sentTotal && unread == 0) return;
        if (std::chrono::steady_clock::now() > end) return;
        // The peer may have closed; nothing will take the bytes then.
        pollfd p{conn, POLLRDHUP, 0};
        if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return;
        sched_yield();
    }
}

// The descriptor of the client's end of `conn`, in this same process: the socket whose local
// end is `conn`'s peer and whose peer is this server. -1 when there is none (already closed).
int StreamReplyServer::findClientFd(int conn) const
{
    sockaddr_in clientEnd{};
    sockaddr_in serverEnd{};
    if (!peerOf(conn, clientEnd) || !localOf(conn, serverEnd)) return -1;
    const auto matches = [&](int fd) {
        sockaddr_in local{};
        sockaddr_in peer{};
        return fd != conn && localOf(fd, local) && sameEndpoint(local, clientEnd) && peerOf(fd, peer) &&
               sameEndpoint(peer, serverEnd);
    };
    for (int fd = conn - 1; fd >= 0; --fd)
        if (matches(fd)) return fd;
    for (int fd = conn + 1; fd <= conn + kClientFdScan; ++fd)
        if (matches(fd)) return fd;
    return -1;
}

ServedReply::ServedReply(StreamReplyServer& server, const std::vector<std::string_view>& pieces) : server_(server)
{
    server_.arm(pieces);
}

ServedReply::~ServedReply()
{
    finish();
}

void ServedReply::finish()
{
    if (finished_) return;
    finished_ = true;
    server_.finish();
}

}  // namespace kvx::fuzz
