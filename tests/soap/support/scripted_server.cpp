#include "soap/support/scripted_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>

namespace kvx::test {
namespace {

constexpr int kReadTimeoutMs = 2000;
constexpr std::size_t kMaxRequestBytes = 16u << 20;
// How long a held connection stays open at most when the server is not stopped.
constexpr std::chrono::milliseconds kMaxHold{20'000};

std::string readRequest(int fd)
{
    std::string data;
    std::size_t needed = std::string::npos;
    while (data.size() < kMaxRequestBytes) {
        if (needed == std::string::npos) {
            const std::size_t end = data.find("\r\n\r\n");
            if (end != std::string::npos) {
                std::string lower = data.substr(0, end);
                for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                std::size_t length = 0;
                const std::size_t at = lower.find("\r\ncontent-length:");
                if (at != std::string::npos) length = std::stoul(lower.substr(at + 17));
                needed = end + 4 + length;
            }
        }
        if (needed != std::string::npos && data.size() >= needed) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, kReadTimeoutMs) <= 0) break;
        char buffer[8192];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    return data;
}

bool writeAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

ScriptedServer::ScriptedServer()
{
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&bound), sizeof bound);
    listen(listener_, 16);
    socklen_t length = sizeof bound;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&bound), &length);
    port_ = ntohs(bound.sin_port);
    if (pipe(stopPipe_) != 0) stopPipe_[0] = stopPipe_[1] = -1;
    thread_ = std::thread([this] { run(); });
}

ScriptedServer::~ScriptedServer()
{
    if (stopPipe_[1] >= 0) (void)!write(stopPipe_[1], "x", 1);
    thread_.join();
    close(listener_);
    close(stopPipe_[0]);
    close(stopPipe_[1]);
}

std::string ScriptedServer::url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void ScriptedServer::push(Script script)
{
    std::lock_guard lock(lock_);
    scripts_.push_back(std::move(script));
}

void ScriptedServer::reply(std::string bytes, std::size_t pieceBytes, std::chrono::milliseconds pause)
{
    Script script;
    script.reply = std::move(bytes);
    script.pieceBytes = pieceBytes;
    script.pause = pause;
    push(std::move(script));
}

std::vector<std::string> ScriptedServer::requests() const
{
    std::lock_guard lock(lock_);
    return requests_;
}

std::size_t ScriptedServer::connections() const
{
    std::lock_guard lock(lock_);
    return connections_;
}

bool ScriptedServer::stopping(std::chrono::milliseconds wait) const
{
    pollfd p{stopPipe_[0], POLLIN, 0};
    return poll(&p, 1, static_cast<int>(wait.count())) > 0;
}

void ScriptedServer::run()
{
    for (;;) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents) return;
        const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        Script script;
        {
            std::lock_guard lock(lock_);
            ++connections_;
            if (!scripts_.empty()) {
                script = scripts_.front();
                if (scripts_.size() > 1) scripts_.pop_front();
            }
        }
        serve(client, script);
        close(client);
    }
}

void ScriptedServer::serve(int client, const Script& script)
{
    if (script.mode == Script::Mode::NoRead) {
        stopping(kMaxHold);
        return;
    }
    const std::string request = readRequest(client);
    {
        std::lock_guard lock(lock_);
        requests_.push_back(request);
    }
    switch (script.mode) {
        case Script::Mode::CloseNow:
            return;
        case Script::Mode::Silent:
            stopping(kMaxHold);
            return;
        default:
            break;
    }
    const int one = 1;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const std::size_t piece = script.pieceBytes ? script.pieceBytes : script.reply.size();
    for (std::size_t at = 0; at < script.reply.size(); at += piece) {
        if (at > 0 && script.pause.count() > 0 && stopping(script.pause)) return;
        if (!writeAll(client, script.reply.data() + at, std::min(piece, script.reply.size() - at))) return;
    }
    if (script.keepOpen) stopping(kMaxHold);
}

std::string httpReply(int status, const std::string& reason, const std::string& body, const std::string& extraHeaders)
{
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n" + extraHeaders +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string chunkedReply(const std::string& body, std::size_t chunkBytes)
{
    std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (std::size_t at = 0; at < body.size(); at += chunkBytes) {
        const std::size_t n = std::min(chunkBytes, body.size() - at);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", n);
        out += size;
        out.append(body, at, n);
        out += "\r\n";
    }
    out += "0\r\n\r\n";
    return out;
}

}  // namespace kvx::test
