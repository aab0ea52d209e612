#include "controlpoint/support/fake_gena_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string_view>

namespace kvx::test {
namespace {

constexpr int kReadTimeoutMs = 2000;
constexpr std::size_t kMaxMessageBytes = 1 << 20;
// A held reply waits at most this long for release(), so that a test that forgets to release
// cannot hang.
constexpr auto kMaxHold = std::chrono::seconds(30);

std::string lower(std::string text)
{
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The length of a whole message in `data` (head and Content-Length body), or npos while it is
// not all there.
std::size_t messageLength(const std::string& data)
{
    const std::size_t end = data.find("\r\n\r\n");
    if (end == std::string::npos) return std::string::npos;
    const std::string length = HeaderValue(data.substr(0, end + 2), "Content-Length");
    const std::size_t body = length.empty() ? 0 : std::stoul(length);
    const std::size_t total = end + 4 + body;
    return data.size() >= total ? total : std::string::npos;
}

// Reads until a whole message is in, the peer closes, or the time is up. Bounded in size.
std::string readMessage(int fd, int limitMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    std::string data;
    while (data.size() < kMaxMessageBytes && messageLength(data) == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
        char buffer[4096];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    return data;
}

void sendAll(int fd, std::string_view bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

}  // namespace

FakeGenaServer::FakeGenaServer(const std::string& address) : address_(address)
{
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_addr.s_addr = inet_addr(address.c_str());
    bind(listener_, reinterpret_cast<sockaddr*>(&bound), sizeof bound);
    listen(listener_, 16);
    socklen_t length = sizeof bound;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&bound), &length);
    port_ = ntohs(bound.sin_port);
    if (pipe(stopPipe_) != 0) stopPipe_[0] = stopPipe_[1] = -1;
    thread_ = std::thread([this] { run(); });
}

FakeGenaServer::~FakeGenaServer()
{
    {
        std::lock_guard lock(lock_);
        stopping_ = true;
    }
    released_.notify_all();
    if (stopPipe_[1] >= 0) (void)!write(stopPipe_[1], "x", 1);
    thread_.join();
    close(listener_);
    close(stopPipe_[0]);
    close(stopPipe_[1]);
}

std::string FakeGenaServer::url(const std::string& path) const
{
    return "http://" + address_ + ":" + std::to_string(port_) + path;
}

void FakeGenaServer::setResponder(Responder responder)
{
    std::lock_guard lock(lock_);
    responder_ = std::move(responder);
}

void FakeGenaServer::setAfterReply(AfterReply afterReply)
{
    std::lock_guard lock(lock_);
    afterReply_ = std::move(afterReply);
}

void FakeGenaServer::hold()
{
    std::lock_guard lock(lock_);
    held_ = true;
}

void FakeGenaServer::release()
{
    {
        std::lock_guard lock(lock_);
        held_ = false;
    }
    released_.notify_all();
}

std::vector<std::string> FakeGenaServer::requests() const
{
    std::lock_guard lock(lock_);
    return requests_;
}

std::size_t FakeGenaServer::requestCount() const
{
    std::lock_guard lock(lock_);
    return requests_.size();
}

std::vector<std::string> FakeGenaServer::requestsFor(const std::string& path) const
{
    std::vector<std::string> matching;
    for (const std::string& request : requests())
        if (RequestPath(request) == path) matching.push_back(request);
    return matching;
}

std::string FakeGenaServer::Granted(const std::string& sid, const std::string& timeout)
{
    std::string reply = "HTTP/1.1 200 OK\r\nSERVER: Linux/6 UPnP/1.0 Fake/1.0\r\nCONTENT-LENGTH: 0\r\n";
    if (!sid.empty()) reply += "SID: " + sid + "\r\n";
    if (!timeout.empty()) reply += "TIMEOUT: " + timeout + "\r\n";
    return reply + "\r\n";
}

std::string FakeGenaServer::Status(int code, const std::string& reason)
{
    return "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\nContent-Length: 0\r\n\r\n";
}

void FakeGenaServer::run()
{
    for (;;) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents) return;
        const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        handle(client);
    }
}

void FakeGenaServer::handle(int client)
{
    const std::string request = readMessage(client, kReadTimeoutMs);
    Responder responder;
    AfterReply afterReply;
    {
        std::unique_lock lock(lock_);
        requests_.push_back(request);
        released_.wait_for(lock, kMaxHold, [this] { return !held_ || stopping_; });
        responder = responder_;
        afterReply = afterReply_;
    }
    const std::string reply = responder ? responder(request) : Status(412, "Precondition Failed");
    sendAll(client, reply);
    close(client);
    if (afterReply) afterReply(request);
}

std::string RequestPath(const std::string& request)
{
    const std::size_t space = request.find(' ');
    if (space == std::string::npos) return {};
    const std::size_t end = request.find(' ', space + 1);
    return request.substr(space + 1, end == std::string::npos ? std::string::npos : end - space - 1);
}

std::string HeaderValue(const std::string& message, const std::string& name)
{
    const std::string wanted = "\r\n" + lower(name) + ":";
    const std::size_t headEnd = message.find("\r\n\r\n");
    const std::string head = lower(message.substr(0, headEnd == std::string::npos ? headEnd : headEnd + 2));
    const std::size_t at = head.find(wanted);
    if (at == std::string::npos) return {};
    std::size_t start = at + wanted.size();
    const std::size_t end = message.find("\r\n", start);
    while (start < end && message[start] == ' ') ++start;
    return message.substr(start, end - start);
}

std::string SendRequest(const std::string& address, uint16_t port, const std::string& request, int limitMs)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = inet_addr(address.c_str());
    std::string reply;
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
        sendAll(fd, request);
        reply = readMessage(fd, limitMs);
    }
    close(fd);
    return reply;
}

}  // namespace kvx::test
