/*
 * Plays up to four small HTTP servers whose progress depends entirely on the caller. The
 * constructor binds every listener to one shared port; after that pump() moves connections from
 * the kernel's queues into each server's deque and collects bytes until a request head is whole.
 * answer() takes the oldest whole request out of that deque, so a request has to be pumped in
 * before it can be answered. reset() empties the deques but keeps the listeners, the port and the
 * running serial.
 */
#include "support/loopback_devices.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace kvx::fuzz {
namespace {

constexpr const char* kAddresses[kLoopbackServers] = {"127.77.0.11", "127.77.0.12", "127.77.0.13", "127.77.0.14"};
constexpr int kPortAttempts = 20;
// A request head bigger than this is not one the control point sends: the connection is
// answered as it is, its bytes no longer kept.
constexpr std::size_t kMaxRequestBytes = 16 * 1024;

// Returns an empty descriptor on failure; the early returns close the socket through its owner.
// Port 0 lets the kernel choose, and boundPort() then tells which port it was.
platform::UniqueFd listenOn(uint32_t address, uint16_t port)
{
    platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return {};
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = address;
    local.sin_port = htons(port);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return {};
    if (::listen(fd.get(), 1024) != 0) return {};
    return fd;
}

uint16_t boundPort(int fd)
{
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
    return ntohs(local.sin_port);
}

// The method and the path of a request line "METHOD path HTTP/1.1".
void readRequestLine(LoopbackRequest& request)
{
    // "GET /a.xml HTTP/1.1" gives method "GET" and path "/a.xml". Without a space both stay empty;
    // without a second space the path runs to the end of the line.
    const std::string_view bytes = request.bytes;
    const std::string_view line = bytes.substr(0, bytes.find("\r\n"));
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) return;
    request.method = std::string(line.substr(0, space));
    const std::string_view rest = line.substr(space + 1);
    request.path = std::string(rest.substr(0, rest.find(' ')));
}

}  // namespace

LoopbackDevices& LoopbackDevices::Instance()
{
    static LoopbackDevices* devices = new LoopbackDevices;  // lives with the process
    return *devices;
}

LoopbackDevices::LoopbackDevices()
{
    // The first server gets a port from the kernel and the others must bind that same number,
    // which may be taken on their addresses. A failed attempt starts over, with the old first
    // listener still open while the next port is chosen, so the kernel picks a different one.
    for (int attempt = 0; attempt < kPortAttempts && port_ == 0; ++attempt) {
        platform::UniqueFd first = listenOn(address(0), 0);
        if (!first) break;
        const uint16_t port = boundPort(first.get());
        servers_[0].listener = std::move(first);
        bool all = port != 0;
        for (std::size_t i = 1; i < kLoopbackServers && all; ++i) {
            servers_[i].listener = listenOn(address(i), port);
            all = servers_[i].listener.valid();
        }
        if (all) port_ = port;
    }
    if (port_ == 0) {
        std::fprintf(stderr, "loopback devices: cannot listen on 127.77.0.x\n");
        std::abort();
    }
}

uint32_t LoopbackDevices::address(std::size_t server) const
{
    return inet_addr(kAddresses[server]);
}

std::string LoopbackDevices::dotted(std::size_t server) const
{
    return kAddresses[server];
}

std::string LoopbackDevices::url(std::size_t server, std::string_view path) const
{
    return "http://" + dotted(server) + ":" + std::to_string(port_) + std::string(path);
}

bool LoopbackDevices::acceptAll(Server& server)
{
    bool changed = false;
    for (;;) {
        // The listener is non-blocking, so an empty queue ends the loop with an invalid
        // descriptor; so does any other accept error.
        platform::UniqueFd fd(::accept4(server.listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd) return changed;
        LoopbackRequest request;
        request.serial = ++accepted_;
        request.fd = std::move(fd);
        server.requests.push_back(std::move(request));
        changed = true;
    }
}

bool LoopbackDevices::readSome(LoopbackRequest& request)
{
    bool changed = false;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(request.fd.get(), buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        // An end of stream or a hard error marks the request gone even if its head is complete, so
        // a client that only shuts down its sending side is dropped too.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
            request.gone = true;
            return true;
        }
        if (n < 0) break;
        changed = true;
        // The limit is tested before appending, so the kept bytes can pass it by almost one
        // buffer: 16383 held plus 4096 read makes 20479. Later bytes are still drained from the
        // socket.
        if (request.bytes.size() < kMaxRequestBytes) request.bytes.append(buffer, static_cast<std::size_t>(n));
    }
    if (request.complete) return changed;
    if (changed && request.bytes.find("\r\n\r\n") != std::string::npos) {
        request.complete = true;
        readRequestLine(request);
    }
    return changed;
}

bool LoopbackDevices::pump()
{
    bool changed = false;
    for (Server& server : servers_) {
        // The call stands left of || so that it runs even when changed is already true; swapped,
        // later servers would be skipped.
        changed = acceptAll(server) || changed;
        for (LoopbackRequest& request : server.requests) changed = readSome(request) || changed;
        std::erase_if(server.requests, [](const LoopbackRequest& request) { return request.gone; });
    }
    return changed;
}

std::size_t LoopbackDevices::openTotal() const
{
    std::size_t total = 0;
    for (const Server& server : servers_) total += server.requests.size();
    return total;
}

bool LoopbackDevices::answer(std::size_t server, std::string_view bytes, bool reset)
{
    auto& requests = servers_[server].requests;
    for (auto it = requests.begin(); it != requests.end(); ++it) {
        if (!it->complete) continue;
        const int fd = it->fd.get();
        if (reset) {
            // Linger on with a zero timeout makes the close below send a reset instead of an
            // orderly end.
            const linger abort{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        } else {
            // Loopback buffers take a whole reply of the sizes a script can make; what does not
            // fit is cut, which the client sees as a truncated reply.
            while (!bytes.empty()) {
                const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                bytes.remove_prefix(static_cast<std::size_t>(n));
            }
            ::shutdown(fd, SHUT_WR);
        }
        // Erasing destroys the descriptor's owner, which closes the connection; the iterator is
        // invalid afterwards, hence the immediate return.
        requests.erase(it);
        return true;
    }
    return false;
}

void LoopbackDevices::reset()
{
    for (Server& server : servers_) {
        // Connections still waiting in the kernel's queue are accepted first, so that clearing
        // closes them too and none shows up in the next input.
        acceptAll(server);
        server.requests.clear();
    }
}

}  // namespace kvx::fuzz
