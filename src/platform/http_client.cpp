#include "platform/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/fd.h"
#include "platform/net_addresses.h"
#include "platform/text.h"

namespace kvx::platform {
namespace {

constexpr std::size_t kReadChunkBytes = 64 * 1024;
// Reads per readiness report; the loop is level-triggered and comes back for the rest, so one
// fast server cannot hold the loop.
constexpr int kMaxReadsPerEvent = 16;

HttpClientError fromParseError(HttpParseError error)
{
    switch (error) {
        case HttpParseError::HeadTooLarge:
        case HttpParseError::TooManyHeaders:
            return HttpClientError::HeadTooLarge;
        case HttpParseError::BodyTooLarge:
            return HttpClientError::BodyTooLarge;
        case HttpParseError::Truncated:
            return HttpClientError::Truncated;
        default:
            return HttpClientError::Malformed;
    }
}

bool isInterim(const HttpHead& head)
{
    return head.status >= 100 && head.status < 200 && head.status != 101;
}

// One request from queue() to its callback.
struct Request {
    using Token = HttpClient::Token;

    Request(Token token, uint32_t address, std::string host, uint16_t port, std::string bytes,
            HttpClient::Callback callback, const HttpLimits& limits)
        : token(token),
          address(address),
          host(std::move(host)),
          port(port),
          bytes(std::move(bytes)),
          callback(std::move(callback)),
          parser(HttpMessageParser::Mode::Reply, limits)
    {}

    Token token;
    uint64_t sequence = 0;  // the order in which the loop took it in
    uint32_t address;       // 0 while a name is looked up
    // The host as queued: a dotted address or a name; empty when queued by address.
    std::string host;
    bool named = false;        // `host` is a name, looked up before the request can wait for a connection
    bool resolveOnly = false;  // answered with the address found, nothing sent
    uint16_t port;
    std::string bytes;
    HttpClient::Callback callback;
    HttpMessageParser parser;
    UniqueFd fd;
    bool watched = false;
    bool connected = false;
    std::size_t sent = 0;
    uint32_t localAddress = 0;
    TimerId resolveTimer = 0;
    TimerId connectTimer = 0;
    TimerId requestTimer = 0;
};

using RequestPtr = std::unique_ptr<Request>;

}  // namespace

const char* toString(HttpClientError error)
{
    switch (error) {
        case HttpClientError::None:
            return "none";
        case HttpClientError::SocketFailed:
            return "socket failed";
        case HttpClientError::ConnectFailed:
            return "connect failed";
        case HttpClientError::ConnectTimeout:
            return "connect timeout";
        case HttpClientError::Timeout:
            return "timeout";
        case HttpClientError::SendFailed:
            return "send failed";
        case HttpClientError::ReceiveFailed:
            return "receive failed";
        case HttpClientError::Malformed:
            return "malformed reply";
        case HttpClientError::HeadTooLarge:
            return "reply head too large";
        case HttpClientError::BodyTooLarge:
            return "reply body too large";
        case HttpClientError::Truncated:
            return "reply truncated";
        case HttpClientError::ResolveFailed:
            return "host name not resolved";
        case HttpClientError::Interrupted:
            return "interrupted";
    }
    return "unknown";
}

// Shared so that tasks posted to the loop can tell, through a weak pointer, that the client is
// gone. Timers and watches capture `this`: the destructor cancels them all.
struct HttpClient::Impl : std::enable_shared_from_this<HttpClient::Impl> {
    Impl(EventLoop& loop, const Options& options, LookupFunction lookup)
        : loop(loop), options(options), lookup(std::move(lookup))
    {}

    EventLoop& loop;
    const Options options;
    const LookupFunction lookup;

    // What the lookup threads share with the client: they post their answers to the loop
    // through it while the client lives; shutdown() closes it, so a lookup that ends later
    // touches nothing else. The loop outlives the client, so it is there while `loop` is set.
    struct Handoff {
        std::mutex mutex;
        EventLoop* loop = nullptr;
        std::weak_ptr<Impl> client;
    };
    std::shared_ptr<Handoff> handoff = std::make_shared<Handoff>();

    std::mutex mutex;  // guards inbox, nextToken and startPosted (queue() runs on any thread)
    std::vector<RequestPtr> inbox;
    Token nextToken = 1;
    bool startPosted = false;

    // Requests to one address that wait for a connection, and the connections open to it. An
    // entry lives while it has either.
    struct Peer {
        std::deque<RequestPtr> waiting;  // in the order queued
        std::size_t open = 0;
    };
    using ActiveMap = std::unordered_map<Token, RequestPtr>;

    // Loop thread only.
    ActiveMap active;     // started: each holds a connection (or is about to fail without one)
    ActiveMap resolving;  // queued by a name whose lookup runs
    std::unordered_map<uint32_t, Peer> peers;
    std::size_t waitingCount = 0;
    uint64_t nextSequence = 0;
    std::vector<RequestPtr> interrupted;
    bool drainPosted = false;
    bool pumpPosted = false;
    bool closed = false;

    HttpLimits limits() const { return {options.maxHeadBytes, options.maxHeaderCount, options.maxBodyBytes}; }

    void startQueued();
    Token queueByHost(std::string_view host, uint16_t port, std::string bytes, Callback callback, bool resolveOnly);
    void answerDotted(RequestPtr request);
    void enqueue(RequestPtr request);
    void lookUp(RequestPtr request);
    void onResolved(Token token, std::optional<uint32_t> address);
    RequestPtr removeResolving(Token token);
    template <class Match>
    void dropMatching(Match matches);
    bool totalFull() const { return options.maxConnections != 0 && active.size() >= options.maxConnections; }
    bool peerFull(const Peer& peer) const
    {
        return options.maxConnectionsPerPeer != 0 && peer.open >= options.maxConnectionsPerPeer;
    }
    void pump();
    void schedulePump();
    RequestPtr removeActive(ActiveMap::iterator found);
    RequestPtr removeWaiting(Token token);
    void start(RequestPtr request);
    void onReady(Token token, uint32_t ready);
    bool onConnected(Request& request);
    bool writeSome(Request& request);
    void readSome(Token token, Request& request);
    bool feedReply(Request& request, std::string_view data);
    void fail(Token token, HttpClientError error);
    void succeed(Token token);
    RequestPtr take(Token token);
    void release(Request& request);
    void deliver(RequestPtr request, const HttpClientReply& reply);
    void interrupt(RequestPtr request);
    void drainInterrupted();
    void shutdown();
};

void HttpClient::Impl::startQueued()
{
    std::vector<RequestPtr> batch;
    {
        std::lock_guard lock(mutex);
        batch.swap(inbox);
        startPosted = false;
    }
    for (auto& request : batch) {
        if (request->named) {
            lookUp(std::move(request));
        } else if (request->resolveOnly) {
            answerDotted(std::move(request));
        } else {
            enqueue(std::move(request));
        }
        if (closed) return;  // a failed lookup's callback destroyed the client
    }
    pump();
}

HttpClient::Token HttpClient::Impl::queueByHost(std::string_view host, uint16_t port, std::string bytes,
                                                Callback callback, bool resolveOnly)
{
    // A dotted address goes the way of an address: no lookup, no thread, no wait.
    const std::optional<uint32_t> dotted = parseIPv4(host);
    Token token;
    bool post = false;
    {
        std::lock_guard lock(mutex);
        token = nextToken++;
        auto queued = std::make_unique<Request>(token, dotted.value_or(0), std::string(host), port, std::move(bytes),
                                                std::move(callback), limits());
        queued->named = !dotted;
        queued->resolveOnly = resolveOnly;
        inbox.push_back(std::move(queued));
        post = !startPosted;
        startPosted = true;
    }
    if (post) {
        loop.post([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->startQueued();
        });
    }
    return token;
}

// A lookup that needed no lookup: its dotted address, answered from the loop.
void HttpClient::Impl::answerDotted(RequestPtr request)
{
    HttpClientReply reply;
    reply.peerAddress = request->address;
    deliver(std::move(request), reply);
}

// A request with its address waits for a connection, behind those taken in before it.
void HttpClient::Impl::enqueue(RequestPtr request)
{
    request->sequence = nextSequence++;
    peers[request->address].waiting.push_back(std::move(request));
    ++waitingCount;
}

// Starts the lookup of a request's name; it waits in `resolving` for the answer. The answer
// comes to the loop as a posted task that finds the client through a weak pointer, and that
// finds nothing when the request went meanwhile (cancelled, dropped, timed out).
void HttpClient::Impl::lookUp(RequestPtr owned)
{
    Request& request = *owned;
    const Token token = request.token;
    resolving.emplace(token, std::move(owned));
    const bool started = startLookup(
        request.host,
        [handoff = handoff, token](std::optional<uint32_t> address) {
            const std::lock_guard lock(handoff->mutex);
            if (!handoff->loop) return;
            handoff->loop->post([client = handoff->client, token, address] {
                if (auto self = client.lock()) self->onResolved(token, address);
            });
        },
        lookup);
    if (!started) return onResolved(token, std::nullopt);
    request.resolveTimer = loop.addTimer(std::min(options.resolveTimeout, options.requestTimeout),
                                         [this, token] { onResolved(token, std::nullopt); });
}

void HttpClient::Impl::onResolved(Token token, std::optional<uint32_t> address)
{
    RequestPtr request = removeResolving(token);
    if (!request) return;
    if (request->resolveTimer) loop.cancelTimer(request->resolveTimer);
    request->resolveTimer = 0;
    if (!address || *address == 0) {
        HttpClientReply reply;
        reply.error = HttpClientError::ResolveFailed;
        return deliver(std::move(request), reply);
    }
    request->address = *address;
    if (request->resolveOnly) {
        HttpClientReply reply;
        reply.peerAddress = request->address;
        return deliver(std::move(request), reply);
    }
    enqueue(std::move(request));
    pump();
}

RequestPtr HttpClient::Impl::removeResolving(Token token)
{
    auto found = resolving.find(token);
    if (found == resolving.end()) return nullptr;
    RequestPtr request = std::move(found->second);
    resolving.erase(found);
    return request;
}

// Starts waiting requests, oldest first, while the bounds allow. A start may call back (a
// socket that cannot be made), and the callback may do anything to the client: the state is
// looked at afresh for every request.
void HttpClient::Impl::pump()
{
    while (!closed && waitingCount > 0 && !totalFull()) {
        Peer* next = nullptr;
        for (auto& [address, peer] : peers) {
            if (peer.waiting.empty() || peerFull(peer)) continue;
            if (!next || peer.waiting.front()->sequence < next->waiting.front()->sequence) next = &peer;
        }
        if (!next) return;
        RequestPtr request = std::move(next->waiting.front());
        next->waiting.pop_front();
        --waitingCount;
        start(std::move(request));
    }
}

// A connection ended: waiting requests may start, from the loop, outside whatever call ended it.
void HttpClient::Impl::schedulePump()
{
    if (waitingCount == 0 || pumpPosted || closed) return;
    pumpPosted = true;
    loop.post([weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->pumpPosted = false;
            self->pump();
        }
    });
}

RequestPtr HttpClient::Impl::removeActive(ActiveMap::iterator found)
{
    RequestPtr request = std::move(found->second);
    active.erase(found);
    if (auto peer = peers.find(request->address); peer != peers.end()) {
        --peer->second.open;
        if (peer->second.open == 0 && peer->second.waiting.empty()) peers.erase(peer);
    }
    schedulePump();
    return request;
}

// The waiting request `token`, taken out of its queue; null when none waits.
RequestPtr HttpClient::Impl::removeWaiting(Token token)
{
    for (auto peer = peers.begin(); peer != peers.end(); ++peer) {
        auto& waiting = peer->second.waiting;
        auto found =
            std::find_if(waiting.begin(), waiting.end(), [token](const RequestPtr& r) { return r->token == token; });
        if (found == waiting.end()) continue;
        RequestPtr request = std::move(*found);
        waiting.erase(found);
        --waitingCount;
        if (peer->second.open == 0 && waiting.empty()) peers.erase(peer);
        return request;
    }
    return nullptr;
}

void HttpClient::Impl::start(RequestPtr owned)
{
    Request& request = *owned;
    const Token token = request.token;
    if (request.bytes.rfind("HEAD ", 0) == 0) request.parser.setReplyToHead(true);
    ++peers[request.address].open;
    active.emplace(token, std::move(owned));

    request.fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!request.fd) return fail(token, HttpClientError::SocketFailed);
    request.requestTimer =
        loop.addTimer(options.requestTimeout, [this, token] { fail(token, HttpClientError::Timeout); });
    request.connectTimer =
        loop.addTimer(options.connectTimeout, [this, token] { fail(token, HttpClientError::ConnectTimeout); });

    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = request.address;
    peer.sin_port = htons(request.port);
    const int rc = ::connect(request.fd.get(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
    if (rc != 0 && errno != EINPROGRESS) return fail(token, HttpClientError::ConnectFailed);
    request.watched =
        loop.watch(request.fd.get(), kReadable | kWritable, [this, token](uint32_t ready) { onReady(token, ready); });
    if (!request.watched) return fail(token, HttpClientError::SocketFailed);
}

void HttpClient::Impl::onReady(Token token, uint32_t ready)
{
    const auto keepAlive = shared_from_this();  // a callback below may destroy the client
    auto found = active.find(token);
    if (found == active.end()) return;
    Request& request = *found->second;
    if (!request.connected) {
        if (!(ready & (kWritable | kHangup))) return;
        if (!onConnected(request)) return fail(token, HttpClientError::ConnectFailed);
    }
    if ((ready & kWritable) && request.sent < request.bytes.size()) {
        if (!writeSome(request)) return fail(token, HttpClientError::SendFailed);
    }
    if (ready & (kReadable | kHangup)) readSome(token, request);
}

bool HttpClient::Impl::onConnected(Request& request)
{
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(request.fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return false;
    sockaddr_in local{};
    socklen_t localLength = sizeof local;
    if (::getsockname(request.fd.get(), reinterpret_cast<sockaddr*>(&local), &localLength) != 0) return false;
    request.connected = true;
    request.localAddress = local.sin_addr.s_addr;
    loop.cancelTimer(request.connectTimer);
    request.connectTimer = 0;
    return true;
}

// Returns false when the connection broke.
bool HttpClient::Impl::writeSome(Request& request)
{
    while (request.sent < request.bytes.size()) {
        const ssize_t n = ::send(request.fd.get(), request.bytes.data() + request.sent,
                                 request.bytes.size() - request.sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        request.sent += static_cast<std::size_t>(n);
    }
    loop.modify(request.fd.get(), kReadable);
    return true;
}

void HttpClient::Impl::readSome(Token token, Request& request)
{
    char buffer[kReadChunkBytes];
    for (int i = 0; i < kMaxReadsPerEvent; ++i) {
        const ssize_t n = ::recv(request.fd.get(), buffer, sizeof buffer, 0);
        if (n > 0) {
            if (feedReply(request, std::string_view(buffer, static_cast<std::size_t>(n)))) return succeed(token);
            if (request.parser.failed()) return fail(token, fromParseError(request.parser.error()));
            continue;
        }
        if (n == 0) {
            request.parser.finishInput();
            if (request.parser.complete()) return succeed(token);
            // A server that closes without a byte of reply has sent no reply at all.
            return fail(token,
                        request.parser.failed() ? fromParseError(request.parser.error()) : HttpClientError::Truncated);
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        return fail(token, request.connected ? HttpClientError::ReceiveFailed : HttpClientError::ConnectFailed);
    }
}

// Returns true when the final reply is complete. Interim replies are dropped and the parser
// goes on with the bytes after them.
bool HttpClient::Impl::feedReply(Request& request, std::string_view data)
{
    HttpMessageParser& parser = request.parser;
    while (!data.empty()) {
        const std::size_t used = parser.feed(data);
        data.remove_prefix(used);
        if (parser.failed()) return false;
        if (parser.complete()) {
            if (!isInterim(parser.head())) return true;
            const bool replyToHead = request.bytes.rfind("HEAD ", 0) == 0;
            parser.reset();
            parser.setReplyToHead(replyToHead);
        } else if (used == 0) {
            return false;
        }
    }
    return false;
}

RequestPtr HttpClient::Impl::take(Token token)
{
    auto found = active.find(token);
    if (found == active.end()) return nullptr;
    RequestPtr request = removeActive(found);
    release(*request);
    return request;
}

// Gives back the loop resources of a request: timers, watch, descriptor.
void HttpClient::Impl::release(Request& request)
{
    if (request.resolveTimer) loop.cancelTimer(request.resolveTimer);
    request.resolveTimer = 0;
    if (request.connectTimer) loop.cancelTimer(request.connectTimer);
    if (request.requestTimer) loop.cancelTimer(request.requestTimer);
    request.connectTimer = request.requestTimer = 0;
    if (request.watched) loop.unwatch(request.fd.get());
    request.watched = false;
    request.fd.reset();
}

void HttpClient::Impl::fail(Token token, HttpClientError error)
{
    RequestPtr request = take(token);
    if (!request) return;
    HttpClientReply reply;
    reply.localAddress = request->localAddress;
    reply.peerAddress = request->address;
    reply.error = error;
    deliver(std::move(request), reply);
}

void HttpClient::Impl::succeed(Token token)
{
    RequestPtr request = take(token);
    if (!request) return;
    HttpClientReply reply;
    reply.head = &request->parser.head();
    reply.body = request->parser.body();
    reply.localAddress = request->localAddress;
    reply.peerAddress = request->address;
    deliver(std::move(request), reply);
}

// The request is out of every table before its callback runs, so the callback may do anything
// to the client, including destroying it.
void HttpClient::Impl::deliver(RequestPtr request, const HttpClientReply& reply)
{
    const auto keepAlive = shared_from_this();
    if (request->callback) request->callback(reply);
}

void HttpClient::Impl::interrupt(RequestPtr request)
{
    release(*request);
    interrupted.push_back(std::move(request));
    if (drainPosted) return;
    drainPosted = true;
    loop.post([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->drainInterrupted();
    });
}

void HttpClient::Impl::drainInterrupted()
{
    drainPosted = false;
    std::vector<RequestPtr> batch;
    batch.swap(interrupted);
    for (auto& request : batch) {
        if (closed) return;
        HttpClientReply reply;
        reply.peerAddress = request->address;
        reply.interrupted = true;
        reply.error = HttpClientError::Interrupted;
        deliver(std::move(request), reply);
    }
}

void HttpClient::Impl::shutdown()
{
    closed = true;
    {
        const std::lock_guard lock(handoff->mutex);
        handoff->loop = nullptr;
    }
    for (auto& [token, request] : active) release(*request);
    active.clear();
    for (auto& [token, request] : resolving) release(*request);
    resolving.clear();
    peers.clear();
    waitingCount = 0;
    interrupted.clear();
    std::lock_guard lock(mutex);
    inbox.clear();
}

HttpClient::HttpClient(EventLoop& loop, Options options, LookupFunction lookup)
    : impl_(std::make_shared<Impl>(loop, options, std::move(lookup)))
{
    impl_->handoff->loop = &loop;
    impl_->handoff->client = impl_;
}

HttpClient::~HttpClient()
{
    impl_->shutdown();
}

HttpClient::Token HttpClient::queue(uint32_t ipv4, uint16_t port, std::string request, Callback callback)
{
    Token token;
    bool post = false;
    {
        std::lock_guard lock(impl_->mutex);
        token = impl_->nextToken++;
        impl_->inbox.push_back(std::make_unique<Request>(token, ipv4, std::string(), port, std::move(request),
                                                         std::move(callback), impl_->limits()));
        post = !impl_->startPosted;
        impl_->startPosted = true;
    }
    if (post) {
        impl_->loop.post([weak = std::weak_ptr<Impl>(impl_)] {
            if (auto self = weak.lock()) self->startQueued();
        });
    }
    return token;
}

HttpClient::Token HttpClient::queue(std::string_view host, uint16_t port, std::string request, Callback callback)
{
    return impl_->queueByHost(host, port, std::move(request), std::move(callback), false);
}

HttpClient::Token HttpClient::resolve(std::string_view host, uint16_t port, Callback callback)
{
    return impl_->queueByHost(host, port, std::string(), std::move(callback), true);
}

void HttpClient::cancel(Token token)
{
    if (RequestPtr resolving = impl_->removeResolving(token)) {
        impl_->interrupt(std::move(resolving));
        return;
    }
    if (auto found = impl_->active.find(token); found != impl_->active.end()) {
        impl_->interrupt(impl_->removeActive(found));
        return;
    }
    if (RequestPtr waiting = impl_->removeWaiting(token)) {
        impl_->interrupt(std::move(waiting));
        return;
    }
    RequestPtr waiting;
    {
        std::lock_guard lock(impl_->mutex);
        auto& inbox = impl_->inbox;
        auto found =
            std::find_if(inbox.begin(), inbox.end(), [token](const RequestPtr& r) { return r->token == token; });
        if (found == inbox.end()) return;
        waiting = std::move(*found);
        inbox.erase(found);
    }
    impl_->interrupt(std::move(waiting));
}

// Interrupts every request, in any stage, that `matches`.
template <class Match>
void HttpClient::Impl::dropMatching(Match matches)
{
    std::vector<RequestPtr> dropped;
    for (auto it = resolving.begin(); it != resolving.end();) {
        if (matches(*it->second)) {
            dropped.push_back(std::move(it->second));
            it = resolving.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = active.begin(); it != active.end();) {
        const auto next = std::next(it);
        if (matches(*it->second)) dropped.push_back(removeActive(it));
        it = next;
    }
    for (auto peer = peers.begin(); peer != peers.end();) {
        auto& waiting = peer->second.waiting;
        for (auto it = waiting.begin(); it != waiting.end();) {
            if (matches(**it)) {
                dropped.push_back(std::move(*it));
                it = waiting.erase(it);
                --waitingCount;
            } else {
                ++it;
            }
        }
        if (peer->second.open == 0 && waiting.empty()) {
            peer = peers.erase(peer);
        } else {
            ++peer;
        }
    }
    {
        std::lock_guard lock(mutex);
        for (auto it = inbox.begin(); it != inbox.end();) {
            if (matches(**it)) {
                dropped.push_back(std::move(*it));
                it = inbox.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& request : dropped) interrupt(std::move(request));
}

void HttpClient::dropAll(uint32_t ipv4, uint16_t port)
{
    impl_->dropMatching([ipv4, port](const Request& r) { return r.address == ipv4 && r.port == port; });
}

void HttpClient::dropAll(std::string_view host, uint16_t port)
{
    if (const std::optional<uint32_t> dotted = parseIPv4(host)) return dropAll(*dotted, port);
    impl_->dropMatching([host, port](const Request& r) { return r.named && r.port == port && iequals(r.host, host); });
}

std::size_t HttpClient::pendingRequests() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->inbox.size() + impl_->resolving.size() + impl_->active.size() + impl_->waitingCount +
           impl_->interrupted.size();
}

std::size_t HttpClient::openConnections() const
{
    return impl_->active.size();
}

std::size_t HttpClient::openConnections(uint32_t ipv4) const
{
    const auto peer = impl_->peers.find(ipv4);
    return peer == impl_->peers.end() ? 0 : peer->second.open;
}

}  // namespace kvx::platform
