#include "platform/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <unordered_map>

#include "platform/fd.h"

namespace kvx::platform {
namespace {

constexpr std::size_t kReadChunkBytes = 16 * 1024;
// Reads and accepts per readiness report; the loop is level-triggered and comes back for the
// rest, so one busy peer cannot hold the loop.
constexpr int kMaxReadsPerEvent = 8;
constexpr int kMaxAcceptsPerEvent = 16;
// Peers beyond maxConnections wait in the backlog. A short one overflows when many servers
// send their events at once (a room full of servers after a library rescan): the kernel then
// drops handshakes and answers their data with resets, and those events are lost.
constexpr int kListenBacklog = SOMAXCONN;
// When the process is out of descriptors, accept() fails while the listener stays readable;
// the listener is set aside for this long instead of spinning on it.
constexpr Duration kAcceptRetryDelay{100};
// After our last reply, the write side is shut and whatever the peer still sends is read and
// dropped for at most this long (and this many bytes) before the socket is closed: closing a
// socket with unread input makes the kernel reset the connection, which can destroy the reply
// before the peer has read it.
constexpr Duration kLingerTime{2'000};
constexpr std::size_t kMaxLingerBytes = 64 * 1024;

constexpr std::string_view kMissingHost = "HTTP/1.1 400 Bad Request (Missing Host Field)\r\n\r\n";
constexpr std::string_view kBadRequest = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kBodyTooLarge =
    "HTTP/1.1 413 Request Entity Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

std::string headTooLarge(std::size_t maxHeadBytes)
{
    return "HTTP/1.1 413 Request Too Big (MaxHeader=" + std::to_string(maxHeadBytes) + ")\r\n\r\n";
}

bool needsHost(const HttpHead& head)
{
    return head.version != "HTTP/1.0" && !head.header("Host");
}

using ConnectionId = uint64_t;

// One accepted connection and its life:
//   Open: requests are read and handed to the handler; replies are written as sent.
//   Closing: close() was asked with bytes still to write; input is no longer read.
//   Lingering: everything is written and the write side is shut; input is read and dropped
//     until the peer closes or kLingerTime passes.
//   Dead: to be destroyed by the server at the end of the current event.
class Connection final : public HttpConnection {
public:
    enum class Phase { Open, Closing, Lingering, Dead };

    Connection(ConnectionId id, EventLoop& loop, UniqueFd fd, const sockaddr_in& peer, const HttpLimits& limits)
        : id_(id), loop_(loop), fd_(std::move(fd)), peer_(peer), parser_(HttpMessageParser::Mode::Request, limits)
    {
        sockaddr_in local{};
        socklen_t length = sizeof local;
        if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&local), &length) == 0) {
            localAddress_ = local.sin_addr.s_addr;
        }
    }

    ~Connection() override
    {
        cancelTimer(idleTimer_);
        cancelTimer(lingerTimer_);
        if (watched_) loop_.unwatch(fd_.get());
    }

    void send(std::string_view bytes) override
    {
        if (phase_ != Phase::Open) return;
        out_.append(bytes);
        flush();
    }

    void close() override
    {
        if (phase_ != Phase::Open) return;
        phase_ = Phase::Closing;
        flush();
    }

    uint32_t peerAddress() const override { return peer_.sin_addr.s_addr; }
    uint16_t peerPort() const override { return ntohs(peer_.sin_port); }
    uint32_t localAddress() const override { return localAddress_; }

    ConnectionId id() const { return id_; }
    int fd() const { return fd_.get(); }
    Phase phase() const { return phase_; }
    bool dead() const { return phase_ == Phase::Dead; }
    void kill() { phase_ = Phase::Dead; }
    HttpMessageParser& parser() { return parser_; }
    HttpServer::Handler& handler() { return handler_; }
    bool headHandled() const { return headHandled_; }
    void setHeadHandled(bool handled) { headHandled_ = handled; }

    bool watch(EventLoop::FdHandler onReady)
    {
        watched_ = loop_.watch(fd_.get(), kReadable, std::move(onReady));
        interest_ = kReadable;
        if (watched_) updateInterest();  // the hook may already have sent or closed
        return watched_;
    }

    void restartIdleTimer(Duration timeout, std::function<void()> onIdle)
    {
        cancelTimer(idleTimer_);
        idleTimer_ = loop_.addTimer(timeout, std::move(onIdle));
    }

    void setLingerCallback(std::function<void()> onLingerEnd) { onLingerEnd_ = std::move(onLingerEnd); }

    // Writes what it can; on a broken connection the connection dies.
    void flush()
    {
        while (outSent_ < out_.size()) {
            const ssize_t n = ::send(fd_.get(), out_.data() + outSent_, out_.size() - outSent_, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                phase_ = Phase::Dead;
                return;
            }
            outSent_ += static_cast<std::size_t>(n);
        }
        if (outSent_ == out_.size()) {
            out_.clear();
            outSent_ = 0;
            if (phase_ == Phase::Closing) startLinger();
        }
        updateInterest();
    }

    // Reads and drops input while lingering; the peer's end of stream ends the connection.
    void drain()
    {
        char buffer[kReadChunkBytes];
        for (int i = 0; i < kMaxReadsPerEvent && phase_ == Phase::Lingering; ++i) {
            const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (n <= 0) phase_ = Phase::Dead;
            lingerBytes_ += n > 0 ? static_cast<std::size_t>(n) : 0;
            if (lingerBytes_ > kMaxLingerBytes) phase_ = Phase::Dead;
        }
    }

private:
    void startLinger()
    {
        phase_ = Phase::Lingering;
        ::shutdown(fd_.get(), SHUT_WR);
        cancelTimer(idleTimer_);
        lingerTimer_ = loop_.addTimer(kLingerTime, [this] {
            lingerTimer_ = 0;
            phase_ = Phase::Dead;
            // A copy: the callback destroys this connection, and with it the member.
            const std::function<void()> onLingerEnd = onLingerEnd_;
            if (onLingerEnd) onLingerEnd();
        });
    }

    void updateInterest()
    {
        uint32_t wanted = 0;
        switch (phase_) {
            case Phase::Open:
                wanted = out_.empty() ? uint32_t{kReadable} : uint32_t{kReadable | kWritable};
                break;
            case Phase::Closing:
                wanted = kWritable;
                break;
            case Phase::Lingering:
                wanted = kReadable;
                break;
            case Phase::Dead:
                return;
        }
        if (watched_ && wanted != interest_) {
            loop_.modify(fd_.get(), wanted);
            interest_ = wanted;
        }
    }

    void cancelTimer(TimerId& id)
    {
        if (id) loop_.cancelTimer(id);
        id = 0;
    }

    const ConnectionId id_;
    EventLoop& loop_;
    UniqueFd fd_;
    sockaddr_in peer_;
    uint32_t localAddress_ = 0;
    HttpMessageParser parser_;
    HttpServer::Handler handler_;
    Phase phase_ = Phase::Open;
    bool watched_ = false;
    uint32_t interest_ = 0;
    bool headHandled_ = false;
    std::string out_;
    std::size_t outSent_ = 0;
    std::size_t lingerBytes_ = 0;
    TimerId idleTimer_ = 0;
    TimerId lingerTimer_ = 0;
    std::function<void()> onLingerEnd_;
};

}  // namespace

// Watches and timers capture `this` and a connection id; the destructor removes them all.
struct HttpServer::Impl {
    Impl(EventLoop& loop, const Options& options, ConnectionHook hook)
        : loop(loop), options(options), hook(std::move(hook))
    {}

    EventLoop& loop;
    const Options options;
    ConnectionHook hook;
    UniqueFd listener;
    uint16_t port = 0;
    int openError = 0;  // errno of the step of opening that failed
    bool listening = false;
    TimerId acceptRetry = 0;
    ConnectionId nextId = 1;
    std::unordered_map<ConnectionId, std::unique_ptr<Connection>> connections;

    HttpLimits limits() const { return {options.maxHeadBytes, options.maxHeaderCount, options.maxBodyBytes}; }

    bool open();
    void listen();
    void pause();
    void acceptSome();
    void accepted(UniqueFd fd, const sockaddr_in& peer);
    void armIdleTimer(Connection& connection);
    void onReady(ConnectionId id, uint32_t ready);
    void readSome(Connection& connection);
    void process(Connection& connection, std::string_view data);
    void refuse(Connection& connection, std::string_view reply);
    void onParseError(Connection& connection);
    void reap(ConnectionId id);
};

bool HttpServer::Impl::open()
{
    listener.reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!listener) return false;
    const int on = 1;
    ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = options.bindAddress;
    address.sin_port = htons(options.port);
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return false;
    if (::listen(listener.get(), kListenBacklog) != 0) return false;
    socklen_t length = sizeof address;
    if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return false;
    port = ntohs(address.sin_port);
    listen();
    return listening;
}

void HttpServer::Impl::listen()
{
    if (listening || acceptRetry || connections.size() >= options.maxConnections) return;
    listening = loop.watch(listener.get(), kReadable, [this](uint32_t) { acceptSome(); });
}

void HttpServer::Impl::pause()
{
    if (!listening) return;
    loop.unwatch(listener.get());
    listening = false;
}

void HttpServer::Impl::acceptSome()
{
    for (int i = 0; i < kMaxAcceptsPerEvent; ++i) {
        if (connections.size() >= options.maxConnections) return pause();
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        UniqueFd fd(
            ::accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (fd) {
            accepted(std::move(fd), peer);
            continue;
        }
        if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            pause();
            acceptRetry = loop.addTimer(kAcceptRetryDelay, [this] {
                acceptRetry = 0;
                listen();
            });
        }
        return;  // EAGAIN: nothing more to accept
    }
    if (connections.size() >= options.maxConnections) pause();
}

void HttpServer::Impl::accepted(UniqueFd fd, const sockaddr_in& peer)
{
    const ConnectionId id = nextId++;
    auto owned = std::make_unique<Connection>(id, loop, std::move(fd), peer, limits());
    Connection& connection = *owned;
    connections.emplace(id, std::move(owned));
    connection.handler() = hook ? hook(connection) : Handler();
    if (!connection.handler() || !connection.watch([this, id](uint32_t ready) { onReady(id, ready); })) {
        connection.kill();
        return reap(id);
    }
    connection.setLingerCallback([this, id] { reap(id); });
    armIdleTimer(connection);
    if (connection.dead()) reap(id);
}

// The idle timer runs from acceptance and again from each complete request.
void HttpServer::Impl::armIdleTimer(Connection& connection)
{
    connection.restartIdleTimer(options.idleTimeout, [this, id = connection.id()] {
        if (auto found = connections.find(id); found != connections.end()) found->second->kill();
        reap(id);
    });
}

void HttpServer::Impl::onReady(ConnectionId id, uint32_t ready)
{
    auto found = connections.find(id);
    if (found == connections.end()) return;
    Connection& connection = *found->second;
    if (ready & (kWritable | kHangup)) connection.flush();
    if (!connection.dead() && (ready & (kReadable | kHangup))) {
        if (connection.phase() == Connection::Phase::Lingering) {
            connection.drain();
        } else if (connection.phase() == Connection::Phase::Open) {
            readSome(connection);
        }
    }
    reap(id);
}

void HttpServer::Impl::readSome(Connection& connection)
{
    char buffer[kReadChunkBytes];
    for (int i = 0; i < kMaxReadsPerEvent && connection.phase() == Connection::Phase::Open; ++i) {
        const ssize_t n = ::recv(connection.fd(), buffer, sizeof buffer, 0);
        if (n > 0) {
            process(connection, std::string_view(buffer, static_cast<std::size_t>(n)));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n < 0) return connection.kill();
        // The peer closed its side: a request cut short is dropped; replies still owed are
        // written first.
        connection.close();
        if (connection.phase() == Connection::Phase::Lingering) connection.kill();
        return;
    }
}

// Feeds a received piece to the request parser, calling the handler at the head of a request
// with a body and at the end of each request. Stops when the connection stops being Open.
void HttpServer::Impl::process(Connection& connection, std::string_view data)
{
    HttpMessageParser& parser = connection.parser();
    while (!data.empty() && connection.phase() == Connection::Phase::Open) {
        data.remove_prefix(parser.feed(data));
        if (parser.failed()) return onParseError(connection);
        if (parser.headComplete() && !connection.headHandled()) {
            connection.setHeadHandled(true);
            if (needsHost(parser.head())) return refuse(connection, kMissingHost);
            if (parser.awaitingBody()) connection.handler()(connection, parser.head(), {}, false);
            if (connection.phase() != Connection::Phase::Open) return;
        }
        if (parser.complete()) {
            connection.handler()(connection, parser.head(), parser.body(), true);
            parser.reset();
            connection.setHeadHandled(false);
            if (connection.phase() == Connection::Phase::Open) armIdleTimer(connection);
        }
    }
}

void HttpServer::Impl::onParseError(Connection& connection)
{
    switch (connection.parser().error()) {
        case HttpParseError::HeadTooLarge:
            return refuse(connection, headTooLarge(options.maxHeadBytes));
        case HttpParseError::BodyTooLarge:
            return refuse(connection, kBodyTooLarge);
        default:
            return refuse(connection, kBadRequest);
    }
}

void HttpServer::Impl::refuse(Connection& connection, std::string_view reply)
{
    connection.send(reply);
    connection.close();
}

void HttpServer::Impl::reap(ConnectionId id)
{
    auto found = connections.find(id);
    if (found == connections.end() || !found->second->dead()) return;
    connections.erase(found);
    listen();  // a slot is free again
}

HttpServer::HttpServer(EventLoop& loop, Options options, ConnectionHook hook)
    : impl_(std::make_unique<Impl>(loop, options, std::move(hook)))
{
    if (!impl_->open()) {
        impl_->openError = errno;
        impl_->listener.reset();
        impl_->port = 0;
    }
}

HttpServer::~HttpServer()
{
    impl_->connections.clear();
    impl_->pause();
    if (impl_->acceptRetry) impl_->loop.cancelTimer(impl_->acceptRetry);
}

bool HttpServer::ok() const
{
    return impl_->listener.valid();
}

int HttpServer::openError() const
{
    return impl_->openError;
}

uint16_t HttpServer::port() const
{
    return impl_->port;
}

std::size_t HttpServer::connectionCount() const
{
    return impl_->connections.size();
}

}  // namespace kvx::platform
