/*
 * Plays the far end of loopback TCP connections for tests, as server or as client, without threads
 * of its own. The server works only inside step(): it accepts, reads into requests_, lets act()
 * turn a complete request into pending output, and has flush() write as much of that as the socket
 * takes. pumpUntil() and pumpTurns() alternate an optional step with turns of the event loop, so
 * both ends make progress on one thread. The client connects in its constructor, then sends and
 * polls on demand, keeping the bytes it read and how the stream ended.
 */
#include "platform/support/http_fakes.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

namespace kvx::platform::fakes {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

std::string lowerCopy(std::string_view text)
{
    std::string out(text);
    // The cast to unsigned char keeps std::tolower defined for bytes above 0x7f, which are
    // negative where char is signed.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Whether `bytes` hold a whole request: its head and its Content-Length body, if any.
bool requestComplete(const std::string& bytes)
{
    const std::size_t headEnd = bytes.find("\r\n\r\n");
    if (headEnd == std::string::npos) return false;
    const std::string head = lowerCopy(std::string_view(bytes).substr(0, headEnd));
    // The leading CRLF ties the match to the start of a header line, so X-Content-Length does not
    // match. The pattern has 17 characters, hence at + 17 below; std::stoul then skips blanks and
    // stops at the first non-digit.
    const std::size_t at = head.find("\r\ncontent-length:");
    if (at == std::string::npos) return true;
    const std::size_t length = std::stoul(head.substr(at + 17));
    // For "POST / HTTP/1.1" with "Content-Length: 5" the head ends at 34, so 34 + 4 + 5 = 43 bytes
    // are needed.
    return bytes.size() >= headEnd + 4 + length;
}

}  // namespace

uint32_t loopbackAddress()
{
    return htonl(INADDR_LOOPBACK);
}

bool pumpUntil(EventLoop& loop, const std::function<bool()>& done, const std::function<void()>& step,
               std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        // Checked before the turn, so a condition that already holds costs no turn.
        if (done()) return true;
        loop.runOnce(Duration{2});
        if (step) step();
    }
    // The last turn may have met the condition just as the time ran out.
    return done();
}

void pumpTurns(EventLoop& loop, int turns, const std::function<void()>& step)
{
    for (int i = 0; i < turns; ++i) {
        loop.runOnce(Duration{1});
        if (step) step();
    }
}

struct FakeHttpServer::Connection {
    UniqueFd fd;
    std::size_t index = 0;  // into requests_
    bool answered = false;
    std::string out;
    std::size_t outSent = 0;
    bool closeWhenFlushed = false;
    bool resetWhenFlushed = false;
};

FakeHttpServer::FakeHttpServer(FakeScript script, uint32_t listenAddress) : script_(std::move(script))
{
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = listenAddress;
    ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_.get(), 128);
    // The zeroed address asked for port 0, which lets the system choose; the chosen port is read
    // back here.
    socklen_t length = sizeof address;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
}

// Defined here because destroying the unique_ptrs needs the complete Connection type, which the
// header only declares.
FakeHttpServer::~FakeHttpServer() = default;

void FakeHttpServer::step()
{
    for (int i = 0; i < 16; ++i) {
        const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) break;
        auto connection = std::make_unique<Connection>();
        connection->fd.reset(fd);
        // An index rather than a reference: requests_ may reallocate as it grows, and its entries
        // outlive their connections.
        connection->index = requests_.size();
        requests_.emplace_back();
        connections_.push_back(std::move(connection));
    }
    for (auto it = connections_.begin(); it != connections_.end();) {
        Connection& c = **it;
        bool peerClosed = false;
        bool broken = false;
        char buffer[kReadChunk];
        // Reads until the socket is empty, the peer closes or an error occurs. EINTR merely ends
        // the reading for this step.
        while (true) {
            const ssize_t n = ::recv(c.fd.get(), buffer, sizeof buffer, 0);
            if (n > 0) {
                requests_[c.index].append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            if (n == 0) peerClosed = true;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) broken = true;
            break;
        }
        if (!broken && !c.answered && requestComplete(requests_[c.index])) act(c);
        bool keep = !broken && flush(c);
        // A peer that only shut down its writing side still gets the whole reply, as the
        // connection stays until out is sent. A stalled connection has an empty out, so it goes
        // once the peer closes.
        if (peerClosed && c.outSent >= c.out.size()) keep = false;
        it = keep ? std::next(it) : connections_.erase(it);
    }
}

void FakeHttpServer::act(Connection& c)
{
    // Set whatever the action, so later bytes on this connection are recorded but not answered
    // again.
    c.answered = true;
    switch (script_.action) {
        case FakeScript::Action::Stall:
            return;
        case FakeScript::Action::Reply:
            c.out = script_.reply;
            c.closeWhenFlushed = script_.closeAfterReply;
            return;
        case FakeScript::Action::Reset:
            c.out = script_.reply;
            c.resetWhenFlushed = true;
            return;
    }
}

// Returns false when the connection is to be dropped (closed or reset).
bool FakeHttpServer::flush(Connection& c)
{
    while (c.outSent < c.out.size()) {
        const ssize_t n = ::send(c.fd.get(), c.out.data() + c.outSent, c.out.size() - c.outSent, MSG_NOSIGNAL);
        if (n < 0) {
            // The send buffer is full; outSent keeps the place for the next step().
            if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
            return false;
        }
        c.outSent += static_cast<std::size_t>(n);
    }
    if (c.resetWhenFlushed) {
        // Linger switched on with zero seconds makes the close that follows send RST instead of
        // FIN.
        const linger abort{1, 0};
        ::setsockopt(c.fd.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        return false;
    }
    return !c.closeWhenFlushed;
}

TestPeer::TestPeer(uint16_t port)
{
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = loopbackAddress();
    address.sin_port = htons(port);
    // Bounded: a server whose backlog drops the handshake fails the peer instead of stalling the test.
    const timeval limit{2, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    // On failure fd_ is never filled, so connected() stays false.
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    const int flags = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &flags, sizeof flags);
    fd_ = std::move(fd);
}

bool TestPeer::send(std::string_view bytes)
{
    while (!bytes.empty() && fd_) {
        pollfd p{fd_.get(), POLLOUT, 0};
        // The 2000 ms limit applies to each wait for room, not to the whole send.
        if (::poll(&p, 1, 2000) <= 0) return false;
        const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return bytes.empty();
}

void TestPeer::poll()
{
    char buffer[kReadChunk];
    while (fd_ && !eof_ && !reset_) {
        const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            received_.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            eof_ = true;
        } else {
            // Other errors, such as EAGAIN when nothing has arrived yet, leave both flags unset,
            // so the next poll() tries again.
            if (errno == ECONNRESET) reset_ = true;
            return;
        }
    }
}

void TestPeer::shutdownWrite()
{
    // Ends the outgoing stream but leaves the reading side open, so poll() can still collect a
    // reply.
    if (fd_) ::shutdown(fd_.get(), SHUT_WR);
}

}  // namespace kvx::platform::fakes
