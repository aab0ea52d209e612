#include "http/support/scripted_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>

namespace kvx::test {
namespace {

constexpr int kRequestReadTimeoutMs = 3000;
constexpr std::size_t kMaxRequestBytes = 64u << 20;
// A held connection is let go after this long even if the test never ends it.
constexpr int kMaxHoldMs = 20'000;

std::string lower(std::string text)
{
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Reads one request: the head, then a Content-Length body if any. Bounded in time and size.
std::string readRequest(int fd)
{
    std::string data;
    std::size_t needed = std::string::npos;
    while (data.size() < kMaxRequestBytes) {
        if (needed == std::string::npos) {
            const std::size_t end = data.find("\r\n\r\n");
            if (end != std::string::npos) {
                const std::string head = lower(data.substr(0, end));
                const std::size_t at = head.find("content-length:");
                const std::size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 15));
                needed = end + 4 + length;
            }
        }
        if (needed != std::string::npos && data.size() >= needed) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, kRequestReadTimeoutMs) <= 0) break;
        char buffer[65536];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    return data;
}

bool sendAll(int fd, const std::string& bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

ScriptedServer::Script ScriptedServer::Whole(std::string reply)
{
    Script script;
    script.parts.push_back({std::move(reply), std::chrono::milliseconds(0)});
    return script;
}

ScriptedServer::Script ScriptedServer::Split(const std::string& reply, const std::vector<std::size_t>& cuts,
                                             std::chrono::milliseconds pause)
{
    Script script;
    std::size_t from = 0;
    for (const std::size_t cut : cuts) {
        if (cut <= from || cut >= reply.size()) continue;
        script.parts.push_back({reply.substr(from, cut - from), from == 0 ? std::chrono::milliseconds(0) : pause});
        from = cut;
    }
    script.parts.push_back({reply.substr(from), from == 0 ? std::chrono::milliseconds(0) : pause});
    return script;
}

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
    if (pipe2(stopPipe_, O_CLOEXEC) != 0) stopPipe_[0] = stopPipe_[1] = -1;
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

void ScriptedServer::setScript(Script script)
{
    std::lock_guard lock(lock_);
    script_ = std::move(script);
}

std::vector<std::string> ScriptedServer::requests() const
{
    std::lock_guard lock(lock_);
    return requests_;
}

bool ScriptedServer::waitServed(std::size_t count, std::chrono::milliseconds limit) const
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        {
            std::lock_guard lock(lock_);
            if (served_ >= count) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

void ScriptedServer::hold(int client, bool watchClient)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kMaxHoldMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        // A server that never reads must not drain the client's bytes either: it only waits.
        pollfd fds[2] = {{stopPipe_[0], POLLIN, 0}, {client, static_cast<short>(watchClient ? POLLIN : 0), 0}};
        if (poll(fds, 2, static_cast<int>(left.count())) <= 0) return;
        if (fds[0].revents) return;
        if (fds[1].revents) {
            char buffer[4096];
            if (recv(client, buffer, sizeof buffer, 0) <= 0) return;  // the client closed
        }
    }
}

bool ScriptedServer::pauseFor(std::chrono::milliseconds pause)
{
    pollfd p{stopPipe_[0], POLLIN, 0};
    return poll(&p, 1, static_cast<int>(pause.count())) == 0;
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
            script = script_;
        }
        serve(client, script);
        std::lock_guard lock(lock_);
        ++served_;
    }
}

void ScriptedServer::serve(int client, const Script& script)
{
    const int one = 1;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (script.readRequest) {
        std::string request = readRequest(client);
        std::lock_guard lock(lock_);
        requests_.push_back(std::move(request));
    }
    bool stopping = false;
    for (const Part& part : script.parts) {
        if (part.pauseBefore.count() > 0 && !pauseFor(part.pauseBefore)) {
            stopping = true;
            break;
        }
        if (!sendAll(client, part.bytes)) break;
    }
    if (script.ending == Ending::Hold && !stopping) hold(client, script.readRequest);
    if (script.ending == Ending::Reset) {
        const linger abort{1, 0};
        setsockopt(client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    close(client);
}

}  // namespace kvx::test
