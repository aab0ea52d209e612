#include "fault/support/misbehaving_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>

namespace kvx::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRequestReadTimeoutMs = 3000;
constexpr std::size_t kMaxRequestBytes = 1u << 20;
// A stalled connection is let go after this long even if the client never closes: longer than
// the longest documented wait of a client (60 s for an action).
constexpr int kMaxHoldMs = 150'000;
// The longest wait for the client to take more bytes of a streamed reply.
constexpr int kMaxSendWaitMs = 150'000;
constexpr std::size_t kStreamBlockBytes = 64 * 1024;
// An endless chunk-size line ends here all the same, so the server cannot run for ever.
constexpr uint64_t kMaxEndlessBytes = 200ull * 1024 * 1024;

std::string lower(std::string text)
{
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Waits for `events` on `fd` or for the stop pipe; the fd's revents, or 0 when stopped or timed out.
short waitFor(int fd, short events, int stopFd, int timeoutMs)
{
    pollfd fds[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
    if (poll(fds, 2, timeoutMs) <= 0 || fds[1].revents != 0) return 0;
    return fds[0].revents;
}

// Reads one request: the head, then a Content-Length body if any. Bounded in time and size.
std::string readRequest(int fd, int stopFd)
{
    std::string data;
    std::size_t needed = std::string::npos;
    const auto end = Clock::now() + std::chrono::milliseconds(kRequestReadTimeoutMs);
    while (data.size() < kMaxRequestBytes && Clock::now() < end) {
        if (needed == std::string::npos) {
            const std::size_t headEnd = data.find("\r\n\r\n");
            if (headEnd != std::string::npos) {
                const std::string head = lower(data.substr(0, headEnd));
                const std::size_t at = head.find("content-length:");
                const std::size_t length =
                    at == std::string::npos ? 0 : std::strtoul(head.c_str() + at + 15, nullptr, 10);
                needed = headEnd + 4 + std::min(length, kMaxRequestBytes);
            }
        }
        if (needed != std::string::npos && data.size() >= needed) break;
        if ((waitFor(fd, POLLIN, stopFd, kRequestReadTimeoutMs) & (POLLIN | POLLHUP | POLLERR)) == 0) break;
        char buffer[16 * 1024];
        const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0) break;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    return data;
}

// Sends everything unless the client goes away or the server stops.
bool sendAll(int fd, int stopFd, const char* data, std::size_t size)
{
    std::size_t sent = 0;
    while (sent < size) {
        const ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
        if ((waitFor(fd, POLLOUT, stopFd, kMaxSendWaitMs) & POLLOUT) == 0) return false;
    }
    return true;
}

bool sendAll(int fd, int stopFd, const std::string& bytes)
{
    return sendAll(fd, stopFd, bytes.data(), bytes.size());
}

// Keeps the connection open without a word until the client closes it, the server stops, or
// kMaxHoldMs pass. Nothing is read, so the client's bytes are never drained either.
void hold(int fd, int stopFd)
{
    waitFor(fd, POLLRDHUP, stopFd, kMaxHoldMs);
}

// Streams `total` bytes made by `fill` (offset, block) in blocks; the count of whole blocks sent.
template <class Fill>
uint64_t stream(int fd, int stopFd, uint64_t total, Fill fill)
{
    std::string block(kStreamBlockBytes, '\0');
    uint64_t offset = 0;
    while (offset < total) {
        const std::size_t size = static_cast<std::size_t>(std::min<uint64_t>(kStreamBlockBytes, total - offset));
        block.resize(size);
        fill(offset, block);
        if (!sendAll(fd, stopFd, block)) break;
        offset += size;
    }
    return offset;
}

std::string hex(std::size_t value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%zx", value);
    return text;
}

void resetConnection(int fd)
{
    const linger abort{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
}

}  // namespace

const std::vector<Fault>& AllFaults()
{
    static const std::vector<Fault> faults = {Fault::Silent,     Fault::HalfHead,    Fault::CloseMidBody,
                                              Fault::LongerBody, Fault::ShorterBody, Fault::EndlessChunkLine,
                                              Fault::Reset,      Fault::Huge};
    return faults;
}

const char* FaultName(Fault fault)
{
    switch (fault) {
        case Fault::Good:
            return "good";
        case Fault::Silent:
            return "accepts and never answers";
        case Fault::HalfHead:
            return "half a head, then stalls";
        case Fault::CloseMidBody:
            return "closes mid-body";
        case Fault::LongerBody:
            return "body longer than its Content-Length";
        case Fault::ShorterBody:
            return "body shorter than its Content-Length, then close";
        case Fault::EndlessChunkLine:
            return "a chunk-size line that never ends";
        case Fault::Reset:
            return "resets the connection";
        case Fault::Huge:
            return "100 MB body";
    }
    return "?";
}

const char* FaultId(Fault fault)
{
    switch (fault) {
        case Fault::Good:
            return "Good";
        case Fault::Silent:
            return "Silent";
        case Fault::HalfHead:
            return "HalfHead";
        case Fault::CloseMidBody:
            return "CloseMidBody";
        case Fault::LongerBody:
            return "LongerBody";
        case Fault::ShorterBody:
            return "ShorterBody";
        case Fault::EndlessChunkLine:
            return "EndlessChunkLine";
        case Fault::Reset:
            return "Reset";
        case Fault::Huge:
            return "Huge";
    }
    return "Unknown";
}

bool EndsByItself(Fault fault)
{
    return fault != Fault::Silent && fault != Fault::HalfHead;
}

std::vector<Fault> SelfEndingFaults()
{
    std::vector<Fault> faults;
    for (Fault fault : AllFaults())
        if (EndsByItself(fault)) faults.push_back(fault);
    return faults;
}

char HugeBodyByte(uint64_t offset)
{
    return static_cast<char>('a' + offset % 26);
}

MisbehavingServer::MisbehavingServer(std::string body, std::string headers)
    : body_(std::move(body)), headers_(std::move(headers))
{
    int stop[2];
    if (pipe2(stop, O_CLOEXEC) != 0) return;
    stopRead_.reset(stop[0]);
    stopWrite_.reset(stop[1]);
    platform::UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener) return;
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof bound;
    if (bind(listener.get(), reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0 ||
        listen(listener.get(), 64) != 0 ||
        getsockname(listener.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0)
        return;
    port_ = ntohs(bound.sin_port);
    listener_ = std::move(listener);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

MisbehavingServer::~MisbehavingServer()
{
    if (stopWrite_) (void)!write(stopWrite_.get(), "x", 1);
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> connections;
    {
        std::lock_guard lock(lock_);
        connections.swap(connections_);
    }
    for (auto& thread : connections) thread.join();
}

std::string MisbehavingServer::url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void MisbehavingServer::setFault(Fault fault)
{
    std::lock_guard lock(lock_);
    fault_ = fault;
}

void MisbehavingServer::queue(std::vector<Fault> faults)
{
    std::lock_guard lock(lock_);
    queue_.insert(queue_.end(), faults.begin(), faults.end());
}

void MisbehavingServer::setBody(const std::string& path, std::string body)
{
    std::lock_guard lock(lock_);
    bodies_[path] = std::move(body);
}

std::size_t MisbehavingServer::accepted() const
{
    std::lock_guard lock(lock_);
    return accepted_;
}

bool MisbehavingServer::waitIdle(std::chrono::milliseconds limit) const
{
    std::unique_lock lock(lock_);
    return idle_.wait_for(lock, limit, [&] { return active_ == 0; });
}

uint64_t MisbehavingServer::hugeBytesSent() const
{
    std::lock_guard lock(lock_);
    return hugeBytesSent_;
}

std::vector<std::string> MisbehavingServer::requests() const
{
    std::lock_guard lock(lock_);
    return requests_;
}

Fault MisbehavingServer::nextFault()
{
    std::lock_guard lock(lock_);
    if (queue_.empty()) return fault_;
    const Fault fault = queue_.front();
    queue_.pop_front();
    return fault;
}

MisbehavingServer::Reply MisbehavingServer::replyFor(Fault fault, const std::string& request) const
{
    // The request target: the text between the first two spaces of the request line.
    const std::size_t from = request.find(' ');
    const std::size_t to = from == std::string::npos ? from : request.find(' ', from + 1);
    const std::string path = to == std::string::npos ? "" : request.substr(from + 1, to - from - 1);
    std::lock_guard lock(lock_);
    const auto found = bodies_.find(path);
    Reply reply{"", found == bodies_.end() ? body_ : found->second};
    const std::string status = "HTTP/1.1 200 OK\r\n" + headers_;
    switch (fault) {
        case Fault::CloseMidBody:
        case Fault::EndlessChunkLine:
            reply.head = status + "Transfer-Encoding: chunked\r\n\r\n";
            break;
        case Fault::Huge:
            reply.head = status + "Content-Length: " + std::to_string(kHugeBodyBytes) + "\r\n\r\n";
            break;
        default:
            reply.head = status + "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n";
            break;
    }
    return reply;
}

void MisbehavingServer::acceptLoop()
{
    for (;;) {
        if ((waitFor(listener_.get(), POLLIN, stopRead_.get(), -1) & POLLIN) == 0) return;
        platform::UniqueFd client(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client) continue;
        const Fault fault = nextFault();
        std::lock_guard lock(lock_);
        ++accepted_;
        ++active_;
        connections_.emplace_back([this, fd = client.release(), fault] { serve(platform::UniqueFd(fd), fault); });
    }
}

void MisbehavingServer::serve(platform::UniqueFd client, Fault fault)
{
    const int fd = client.get();
    const int stop = stopRead_.get();
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string request;
    if (fault != Fault::Silent) {
        request = readRequest(fd, stop);
        std::lock_guard lock(lock_);
        requests_.push_back(request);
    }
    const Reply reply = replyFor(fault, request);
    const std::string& body = reply.body;
    const std::size_t half = body.size() / 2;
    switch (fault) {
        case Fault::Good:
            sendAll(fd, stop, reply.head + body);
            break;
        case Fault::Silent:
            hold(fd, stop);
            break;
        case Fault::HalfHead:
            if (sendAll(fd, stop, reply.head.substr(0, reply.head.size() / 2))) hold(fd, stop);
            break;
        case Fault::CloseMidBody:
            sendAll(fd, stop, reply.head + hex(body.size()) + "\r\n" + body.substr(0, half));
            break;
        case Fault::LongerBody:
            if (sendAll(fd, stop, reply.head + body + std::string(body.size() + 4096, 'J'))) hold(fd, stop);
            break;
        case Fault::ShorterBody:
            sendAll(fd, stop, reply.head + body.substr(0, half));
            break;
        case Fault::EndlessChunkLine:
            if (sendAll(fd, stop, reply.head))
                stream(fd, stop, kMaxEndlessBytes,
                       [](uint64_t, std::string& block) { block.assign(block.size(), '0'); });
            break;
        case Fault::Reset:
            sendAll(fd, stop, reply.head + body.substr(0, half));
            resetConnection(fd);
            break;
        case Fault::Huge:
            if (sendAll(fd, stop, reply.head)) {
                const uint64_t sent = stream(fd, stop, kHugeBodyBytes, [](uint64_t offset, std::string& block) {
                    for (std::size_t i = 0; i < block.size(); ++i) block[i] = HugeBodyByte(offset + i);
                });
                std::lock_guard lock(lock_);
                hugeBytesSent_ += sent;
            }
            break;
    }
    client.reset();
    std::lock_guard lock(lock_);
    --active_;
    idle_.notify_all();
}

}  // namespace kvx::test
