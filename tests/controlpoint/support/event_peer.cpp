/*
 * A blocking loopback TCP client that shares one thread with the event loop of the server it talks
 * to. Connecting, sending and closing each turn the loop afterwards with a zero timeout, so that
 * the server's side gets to run. Replies gather in one buffer that is not cleared between calls,
 * so a later receive() has to count the earlier replies too. After a failed connect the descriptor
 * is -1: nothing is sent and receive() returns an empty string at once.
 */
#include "controlpoint/support/event_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kvx::test {
namespace {

using namespace std::chrono_literals;

// Turns of the loop after each piece: one to accept or read, the rest for what that causes.
constexpr int kTurnsPerPiece = 3;

std::size_t countHeads(const std::string& data)
{
    std::size_t count = 0;
    // Resuming four bytes on steps past the terminator just counted: two complete heads give 2,
    // and a head whose last byte is still missing adds nothing.
    for (std::size_t at = data.find("\r\n\r\n"); at != std::string::npos; at = data.find("\r\n\r\n", at + 4)) ++count;
    return count;
}

}  // namespace

EventPeer::EventPeer(platform::EventLoop& loop, uint16_t port, const char* source) : loop_(loop)
{
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    // Otherwise the kernel could hold a small piece back until the one before is acknowledged, and
    // the server might read both together.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = inet_addr(source);
    bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The kernel completes the handshake for a listening socket, so this can return before the
    // server, on this same thread, has accepted.
    if (connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close(fd_);
        fd_ = -1;
        return;
    }
    for (int i = 0; i < kTurnsPerPiece; ++i) loop_.runOnce(0ms);
}

EventPeer::~EventPeer()
{
    if (fd_ < 0) return;
    close(fd_);
    for (int i = 0; i < kTurnsPerPiece; ++i) loop_.runOnce(0ms);  // the server sees the close
}

void EventPeer::send(std::string_view bytes)
{
    std::size_t sent = 0;
    while (fd_ >= 0 && sent < bytes.size()) {
        const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    for (int i = 0; i < kTurnsPerPiece; ++i) loop_.runOnce(0ms);
}

void EventPeer::readAvailable()
{
    char buffer[4096];
    for (;;) {
        const ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            received_.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        // A negative result, such as nothing to read yet, ends the pass without marking the
        // connection closed.
        if (n == 0) closed_ = true;
        return;
    }
}

std::string EventPeer::receive(std::size_t replies, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (fd_ >= 0) {
        // Reading comes before the checks, so bytes that arrived during the last turn are returned
        // even when the limit has passed.
        readAvailable();
        if (closed_ || countHeads(received_) >= replies || std::chrono::steady_clock::now() > end) break;
        loop_.runOnce(2ms);
    }
    return received_;
}

std::string Exchange(platform::EventLoop& loop, uint16_t port, std::string_view request,
                     const std::vector<std::size_t>& cuts)
{
    EventPeer peer(loop, port);
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
        // Cuts are offsets into the whole request, not lengths: {4, 10} on 15 bytes sends 4, then
        // 6, then the remaining 5 below.
        peer.send(request.substr(from, cut - from));
        from = cut;
    }
    peer.send(request.substr(from));
    return peer.receive();
}

}  // namespace kvx::test
