/*
 * A TCP server whose behaviour on each connection is a handler given by the test. The acceptor
 * thread takes a client, asks the chooser for its handler and runs it directly, on a pool worker
 * or on a new thread, as the options say. Handlers act through PeerConnection, whose waits also
 * watch a stop pipe, so stop() can end them early. The request record, the counters and the pool's
 * queue are guarded by lock_, and changed_ signals both new work and finished connections.
 */
#include "common/scripted_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace kvx::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The longest wait for a client to take more bytes of a reply.
constexpr milliseconds kMaxSendWait{150'000};
constexpr std::size_t kMaxMessageBytes = 1u << 20;
constexpr std::size_t kReadBlockBytes = 16 * 1024;

std::string lower(std::string text)
{
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

milliseconds left(Clock::time_point end)
{
    // Clamped at zero because poll() takes a negative timeout as no limit at all.
    return std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(end - Clock::now()));
}

// The bytes of the whole message at the start of `data` (head and a Content-Length body of at
// most `maxBody`); npos while the head is not all there.
std::size_t messageSize(const std::string& data, std::size_t maxBody)
{
    const std::size_t end = data.find("\r\n\r\n");
    if (end == std::string::npos) return std::string::npos;
    const std::string length = HeaderValue(data.substr(0, end + 2), "Content-Length");
    // With no Content-Length the value is empty and counts as 0, so the head is the whole message.
    // For "POST / HTTP/1.1", "Content-Length: 5" and the body "hello", the blank line is found at
    // 34, giving 34 + 4 + 5 = 43 bytes.
    return end + 4 + std::min<std::size_t>(std::strtoul(length.c_str(), nullptr, 10), maxBody);
}

}  // namespace

std::string PeerConnection::readRequest()
{
    // Read before taking the lock, so a slow client does not hold up other connections or the
    // test's queries. Whatever came is recorded, even a partial or empty request.
    std::string request = peer_.read(fd(), peer_.options_.readLimit);
    std::lock_guard lock(peer_.lock_);
    peer_.requests_.push_back(request);
    return request;
}

bool PeerConnection::send(std::string_view bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // Never blocks in send() itself: a full socket buffer leads to waitFor() below, which
        // stop() can interrupt. MSG_NOSIGNAL turns a closed client into an error instead of a
        // SIGPIPE that would end the process.
        const ssize_t n = ::send(fd(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
        // The limit applies to each wait, so a client that keeps taking bytes slowly can stretch
        // the whole send beyond it.
        if ((peer_.waitFor(fd(), POLLOUT, kMaxSendWait) & POLLOUT) == 0) return false;
    }
    return true;
}

bool PeerConnection::pause(milliseconds pause) const
{
    pollfd p{peer_.stopRead_.get(), POLLIN, 0};
    // True when the full time passed, false when stop() cut it short.
    return poll(&p, 1, static_cast<int>(pause.count())) == 0;
}

bool PeerConnection::hold(bool watchClient, milliseconds limit) const
{
    // True means the client closed its side or the connection failed; reaching the limit or
    // stopping gives false.
    if (watchClient) return peer_.waitFor(fd(), POLLRDHUP, limit) != 0;
    pause(limit);
    return false;
}

void PeerConnection::resetOnClose() const
{
    // Lingering for zero seconds makes close() send a reset and discard unsent data, instead of
    // the normal orderly end.
    const linger abort{1, 0};
    setsockopt(fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
}

void PeerConnection::noDelay() const
{
    const int one = 1;
    setsockopt(fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

ScriptedPeer::ScriptedPeer(Handler handler, PeerOptions options)
    : ScriptedPeer([handler = std::move(handler)] { return handler; }, std::move(options))
{}

ScriptedPeer::ScriptedPeer(Chooser chooser, PeerOptions options)
    : options_(std::move(options)), chooser_(std::move(chooser))
{
    int stop[2];
    // Any failure from here on returns before a thread has started, so stop() then has nothing to
    // join.
    if (pipe2(stop, O_CLOEXEC) != 0) return;
    stopRead_.reset(stop[0]);
    stopWrite_.reset(stop[1]);
    platform::UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener) return;
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_addr.s_addr = inet_addr(options_.address.c_str());
    socklen_t length = sizeof bound;
    // The port was left zero for the system to choose; getsockname() writes the chosen one back
    // into `bound`.
    if (bind(listener.get(), reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0 ||
        listen(listener.get(), options_.backlog) != 0 ||
        getsockname(listener.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0)
        return;
    port_ = ntohs(bound.sin_port);
    // Must be in place before the acceptor starts, because acceptLoop() polls it.
    listener_ = std::move(listener);
    if (options_.threads == PeerOptions::Threads::Pool)
        for (int i = 0; i < options_.workers; ++i) threads_.emplace_back([this] { workLoop(); });
    acceptor_ = std::thread([this] { acceptLoop(); });
}

ScriptedPeer::~ScriptedPeer()
{
    stop();
}

void ScriptedPeer::stop()
{
    {
        // Set under the lock so that a worker between testing its condition and going to sleep
        // cannot miss the notification. Later calls, such as the destructor's after an explicit
        // stop(), return here.
        std::lock_guard lock(lock_);
        if (stopping_) return;
        stopping_ = true;
    }
    changed_.notify_all();
    // Nobody reads this byte, so the pipe stays readable and wakes every present and later wait,
    // not just one.
    if (stopWrite_) (void)!write(stopWrite_.get(), "x", 1);
    if (acceptor_.joinable()) acceptor_.join();
    // No thread is added once the acceptor is gone.
    for (auto& thread : threads_) thread.join();
    threads_.clear();
    // Drops the connections that no worker had taken; they count as accepted but never as served.
    queued_.clear();
}

ScriptedPeer::Handler ScriptedPeer::Answer(Responder responder)
{
    return [responder = std::move(responder)](PeerConnection& connection) {
        const std::string reply = responder(connection.readRequest());
        // An empty reply sends nothing: the client just sees its connection end.
        if (!reply.empty()) connection.send(reply);
    };
}

std::string ScriptedPeer::url(const std::string& path) const
{
    return "http://" + options_.address + ":" + std::to_string(port_) + path;
}

std::vector<std::string> ScriptedPeer::requests() const
{
    std::lock_guard lock(lock_);
    return requests_;
}

std::size_t ScriptedPeer::accepted() const
{
    std::lock_guard lock(lock_);
    return accepted_;
}

bool ScriptedPeer::waitIdle(milliseconds limit) const
{
    std::unique_lock lock(lock_);
    // Also true when nothing was accepted yet, so a client still in the listen backlog is missed;
    // waitServed() with a count covers that case.
    return changed_.wait_for(lock, limit, [&] { return served_ == accepted_; });
}

bool ScriptedPeer::waitServed(std::size_t count, milliseconds limit) const
{
    std::unique_lock lock(lock_);
    return changed_.wait_for(lock, limit, [&] { return served_ >= count; });
}

short ScriptedPeer::waitFor(int fd, short events, milliseconds limit) const
{
    pollfd fds[2] = {{fd, events, 0}, {stopRead_.get(), POLLIN, 0}};
    // A timeout, a poll error and a stop all give 0, and a stop wins even if `fd` is ready too.
    if (poll(fds, 2, static_cast<int>(limit.count())) <= 0 || fds[1].revents != 0) return 0;
    return fds[0].revents;
}

std::string ScriptedPeer::read(int fd, milliseconds limit) const
{
    const auto end = Clock::now() + limit;
    std::string data;
    // Checked between blocks, so the result can pass the maximum by up to one block. A timeout, a
    // closed client or a stop returns what has arrived so far.
    while (data.size() < options_.maxRequestBytes) {
        const std::size_t size = messageSize(data, options_.maxRequestBytes);
        if (size != std::string::npos && data.size() >= size) break;
        if ((waitFor(fd, POLLIN, left(end)) & (POLLIN | POLLHUP | POLLERR)) == 0) break;
        char buffer[kReadBlockBytes];
        const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0) break;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    return data;
}

void ScriptedPeer::acceptLoop()
{
    for (;;) {
        if ((waitFor(listener_.get(), POLLIN, milliseconds(-1)) & POLLIN) == 0) return;
        platform::UniqueFd client(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client) continue;
        {
            std::lock_guard lock(lock_);
            // Counted before the handler runs, so waitIdle() cannot take a connection being served
            // for an idle peer.
            ++accepted_;
        }
        // Runs on the acceptor thread alone, so choices are made one at a time in the order of
        // acceptance.
        Handler handler = chooser_();
        switch (options_.threads) {
            case PeerOptions::Threads::Serial:
                // The next client waits in the listen backlog until this handler returns.
                serve(std::move(client), handler);
                break;
            case PeerOptions::Threads::Pool: {
                std::lock_guard lock(lock_);
                queued_.emplace_back(std::move(client), std::move(handler));
                changed_.notify_all();
                break;
            }
            case PeerOptions::Threads::PerConnection:
                // Finished threads stay in threads_ until stop() joins them. After construction
                // only this thread adds to it, so it needs no lock.
                threads_.emplace_back([this, fd = client.release(), handler = std::move(handler)] {
                    serve(platform::UniqueFd(fd), handler);
                });
                break;
        }
    }
}

void ScriptedPeer::workLoop()
{
    for (;;) {
        std::pair<platform::UniqueFd, Handler> next;
        {
            std::unique_lock lock(lock_);
            changed_.wait(lock, [&] { return stopping_ || !queued_.empty(); });
            // Stopping comes before queued work, which stop() then discards.
            if (stopping_) return;
            next = std::move(queued_.front());
            queued_.pop_front();
        }
        serve(std::move(next.first), next.second);
    }
}

void ScriptedPeer::serve(platform::UniqueFd client, const Handler& handler)
{
    {
        // The inner scope destroys the connection before it is counted, so a test woken by
        // waitServed() finds the handler's work over.
        PeerConnection connection(*this, std::move(client));
        handler(connection);
    }
    std::lock_guard lock(lock_);
    ++served_;
    changed_.notify_all();
}

std::string HttpReply(int status, const std::string& reason, const std::string& body, const std::string& headers)
{
    // `headers` goes in as it stands, so each line in it must end with CRLF.
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n" + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string RequestPath(const std::string& request)
{
    const std::size_t space = request.find(' ');
    if (space == std::string::npos) return {};
    const std::size_t end = request.find(' ', space + 1);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, which gives the 2 characters from 4, "/a".
    // Without a second space the rest of the text is returned.
    return request.substr(space + 1, end == std::string::npos ? std::string::npos : end - space - 1);
}

std::string HeaderValue(const std::string& message, const std::string& name)
{
    // The leading CRLF ties the name to the start of a line, so "Length" does not match inside
    // "Content-Length" and the first line is never taken for a header.
    const std::string wanted = "\r\n" + lower(name) + ":";
    const std::size_t headEnd = message.find("\r\n\r\n");
    const std::string head = lower(message.substr(0, headEnd == std::string::npos ? headEnd : headEnd + 2));
    const std::size_t at = head.find(wanted);
    if (at == std::string::npos) return {};
    // Lowering keeps the length, so a position in `head` also fits `message`, and the value is
    // returned in its original case.
    std::size_t start = at + wanted.size();
    const std::size_t end = message.find("\r\n", start);
    while (start < end && message[start] == ' ') ++start;
    return message.substr(start, end - start);
}

std::string ReadMessage(int fd, milliseconds limit)
{
    const auto end = Clock::now() + limit;
    std::string data;
    while (data.size() < kMaxMessageBytes) {
        const std::size_t size = messageSize(data, kMaxMessageBytes);
        if (size != std::string::npos && data.size() >= size) break;
        pollfd p{fd, POLLIN, 0};
        // One deadline covers the whole message, so a sender trickling bytes cannot extend it;
        // what came by then is returned.
        if (left(end).count() <= 0 || poll(&p, 1, static_cast<int>(left(end).count())) <= 0) break;
        char buffer[kReadBlockBytes];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    return data;
}

bool SendAll(int fd, std::string_view bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // One send() may take just part of the bytes, hence the loop. Unlike
        // PeerConnection::send() this has no time limit or stop of its own.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace kvx::test
