// An asynchronous HTTP/1.x client on an EventLoop, for the short exchanges of a control point:
// description and service description GETs, SUBSCRIBE and its renewals.
//
// Each queued request is sent as given over a connection of its own and answered by exactly one
// callback call, on the loop thread, with done = true:
// - a complete reply: `head` set, the whole body (ended by Content-Length, the chunked end, or
//   the server closing), and the local address of the connection;
// - no reply (`head` null, `error` says why): connect refused or failed, a timeout, a reset,
//   a malformed reply, a head or body over its limit, a connection closed before the end;
// - interrupted (`head` null, `interrupted` true) after cancel() or dropAll(). That call is
//   made later, from the loop, never from inside cancel() or dropAll().
// Interim 1xx replies ("100 Continue") are skipped. The connection is closed after the reply.
//
// Threads: queue() may be called from any thread. Everything else, the constructor and the
// destructor included, belongs to the loop thread (or to times when the loop is not running).
// The loop must outlive the client, and callbacks come only while it runs. A callback may queue,
// cancel, drop, and destroy the client. queue() must not race with the destructor.
//
// Time: the connect and whole-request timeouts run on the loop's clock, so tests move them with
// a ManualClock.
//
// Host names: queue() with a host (the text of a URL) takes a dotted address as it is, on the
// path above with no lookup. A name is looked up off the loop (platform/resolve.h: at most
// kMaxPendingLookups under way in the process), and the answer is handed back to the loop
// thread, where the request joins the others under the address found. The lookup is bounded by
// resolveTimeout on the loop's clock; a name not valid, not known, or not answered in time
// fails the request (ResolveFailed). A request whose lookup runs can be cancelled, dropped by
// its host and port, or dropped with the client: the late answer then finds nothing, and the
// lookup thread touches nothing but a hand-off that the client closes when it goes.
//
// Connections: at most maxConnections are open at once, and at most maxConnectionsPerPeer to
// one IPv4 address, so that no peer (a description listing thousands of services, thousands of
// announced devices) can make the client take the process's descriptors. A request past either
// bound waits without a connection until one of its own ends; waiting requests start in the
// order they were queued (a request to a peer at its bound does not hold back one to another
// peer), and their timeouts run from their start.
#ifndef KVXCPS_PLATFORM_HTTP_CLIENT_H
#define KVXCPS_PLATFORM_HTTP_CLIENT_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/event_loop.h"
#include "platform/http_message.h"
#include "platform/resolve.h"

namespace kvx::platform {

struct HttpClientOptions {
    // Both run from the turn in which the loop starts the request.
    Duration connectTimeout{5'000};   // until the connection is up
    Duration requestTimeout{30'000};  // until the whole reply is in
    std::size_t maxBodyBytes = 1024 * 1024;
    std::size_t maxHeadBytes = 16 * 1024;
    std::size_t maxHeaderCount = 100;
    // Connections open at once, in all and to one address; 0 means no bound. The owner of the
    // client chooses them (the control point names its own).
    std::size_t maxConnections = 0;
    std::size_t maxConnectionsPerPeer = 0;
    // The wait for the address of a host name, from the turn in which the loop takes the request
    // in; the connect and request timeouts run after it, from the request's start.
    Duration resolveTimeout{kResolveWait};
};

enum class HttpClientError {
    None,
    SocketFailed,    // no socket could be made
    ConnectFailed,   // refused, unreachable, or reset while connecting
    ConnectTimeout,  // not connected within connectTimeout
    Timeout,         // no complete reply within requestTimeout
    SendFailed,      // the connection broke while the request was written
    ReceiveFailed,   // the connection broke (reset) while the reply was read
    Malformed,       // the reply is not HTTP or its framing is broken
    HeadTooLarge,
    BodyTooLarge,
    Truncated,      // the server closed before the reply was complete (or sent none)
    ResolveFailed,  // the host name is not valid, not known, or not answered in resolveTimeout
    Interrupted,
};

const char* toString(HttpClientError error);

struct HttpClientReply {
    const HttpHead* head = nullptr;  // null: no reply
    uint32_t localAddress = 0;       // network order; 0 when no connection was made
    uint32_t peerAddress = 0;        // network order: where the request went; 0 when a name was not found
    std::string_view body;
    bool done = true;
    bool interrupted = false;
    HttpClientError error = HttpClientError::None;
};

class HttpClient {
public:
    using Token = uint64_t;  // 0 is never a token
    // The reply and everything it points to are valid only during the call.
    using Callback = std::function<void(const HttpClientReply&)>;
    using Options = HttpClientOptions;

    // `lookup` looks names up on the lookup's thread; null means the system's resolver. Tests
    // replace it.
    explicit HttpClient(EventLoop& loop, Options options = Options{}, LookupFunction lookup = nullptr);
    // Cancels every request silently (no callbacks) and closes its connection.
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Sends `request` (raw bytes, as given) to `ipv4` (network order) and `port`. Any thread.
    Token queue(uint32_t ipv4, uint16_t port, std::string request, Callback callback);
    // Sends `request` to the host a URL names: a dotted address, or a name looked up first (see
    // above). Any thread.
    Token queue(std::string_view host, uint16_t port, std::string request, Callback callback);
    // Looks a host up as queue() would, without sending anything: one callback, on the loop
    // thread, with peerAddress set when the address was found (at once, from the loop, for a
    // dotted one), ResolveFailed when not, or interrupted. It counts as a request to `host` and
    // `port` for cancel() and dropAll(). Any thread.
    Token resolve(std::string_view host, uint16_t port, Callback callback);
    // Interrupts one request; nothing happens when it was already answered.
    void cancel(Token token);
    // Interrupts every request to this address and port (those queued by a name included, once
    // their lookup found this address).
    void dropAll(uint32_t ipv4, uint16_t port);
    // Interrupts every request queued with this host (as dotted address or name, the case of a
    // name aside) and port, whether its lookup still runs or not.
    void dropAll(std::string_view host, uint16_t port);

    // Requests queued and not yet answered (those whose lookup runs included), for leak checks
    // in tests. Loop thread.
    std::size_t pendingRequests() const;
    // Requests with a connection now, in all and to one address. Loop thread.
    std::size_t openConnections() const;
    std::size_t openConnections(uint32_t ipv4) const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace kvx::platform

#endif  // KVXCPS_PLATFORM_HTTP_CLIENT_H
