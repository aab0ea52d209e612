#include "common/fake_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace kvx::test {
namespace {

constexpr int kReadTimeoutMs = 2000;
constexpr std::size_t kMaxRequestBytes = 1 << 20;

// Reads one request: the head, then a Content-Length body if any. Bounded in time and size.
std::string readRequest(int fd)
{
    std::string data;
    std::size_t needed = std::string::npos;
    while (data.size() < kMaxRequestBytes) {
        if (needed == std::string::npos) {
            const std::size_t end = data.find("\r\n\r\n");
            if (end != std::string::npos) {
                std::size_t length = 0;
                std::string lower = data.substr(0, end);
                for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                const std::size_t at = lower.find("content-length:");
                if (at != std::string::npos) length = std::stoul(lower.substr(at + 15));
                needed = end + 4 + length;
            }
        }
        if (needed != std::string::npos && data.size() >= needed) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, kReadTimeoutMs) <= 0) break;
        char buffer[4096];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    return data;
}

}  // namespace

FakeHttpServer::FakeHttpServer(const std::string& address) : address_(address)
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

FakeHttpServer::~FakeHttpServer()
{
    if (stopPipe_[1] >= 0) (void)!write(stopPipe_[1], "x", 1);
    thread_.join();
    close(listener_);
    close(stopPipe_[0]);
    close(stopPipe_[1]);
}

std::string FakeHttpServer::url(const std::string& path) const
{
    return "http://" + address_ + ":" + std::to_string(port_) + path;
}

void FakeHttpServer::reply(const std::string& path, std::string bytes)
{
    std::lock_guard lock(lock_);
    replies_[path] = std::move(bytes);
}

void FakeHttpServer::serve(const std::string& path, const std::string& body, const std::string& type)
{
    reply(path, "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n\r\n" + body);
}

std::string FakeHttpServer::response(int status, const std::string& reason, const std::string& body)
{
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

std::vector<std::string> FakeHttpServer::requests() const
{
    std::lock_guard lock(lock_);
    return requests_;
}

std::size_t FakeHttpServer::requestCount(const std::string& path) const
{
    std::lock_guard lock(lock_);
    std::size_t count = 0;
    for (const auto& request : requests_)
        if (request.find(" " + path + " HTTP/1.1\r\n") != std::string::npos) ++count;
    return count;
}

void FakeHttpServer::run()
{
    for (;;) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents) return;
        const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        handle(client);
        close(client);
    }
}

void FakeHttpServer::handle(int client)
{
    const std::string request = readRequest(client);
    std::string target;
    const std::size_t space = request.find(' ');
    if (space != std::string::npos) target = request.substr(space + 1, request.find(' ', space + 1) - space - 1);
    std::string answer;
    {
        std::lock_guard lock(lock_);
        requests_.push_back(request);
        auto it = replies_.find(target);
        answer = it != replies_.end() ? it->second : response(404, "Not Found", "");
    }
    std::size_t sent = 0;
    while (sent < answer.size()) {
        const ssize_t n = send(client, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
}

}  // namespace kvx::test
