// A small HTTP/1.x server on an EventLoop, for the event notifications that media servers send
// to a control point.
//
// For each accepted connection the ConnectionHook is called once and returns the connection's
// Handler (an empty Handler refuses the connection). The handler is called for each request:
// - once with complete = false right after the head, when a body is still to come (a request
//   with Content-Length above 0 or a chunked body), so that it can answer
//   "Expect: 100-continue" before the body arrives;
// - once with complete = true and the whole body.
// After a head-only call the complete call may never come (the body broke its framing or its
// cap, or the peer went away). A connection may carry further requests (keep-alive) until the
// peer closes it or the handler calls close().
//
// The server answers some requests itself, without the handler, and then closes:
// a head over maxHeadBytes with "HTTP/1.1 413 Request Too Big (MaxHeader=<maxHeadBytes>)"; an
// HTTP/1.1 request without a Host line with "HTTP/1.1 400 Bad Request (Missing Host Field)"
// (both exactly so, each followed by an empty line and nothing else); a body over maxBodyBytes
// with a 413; any other malformed request with a 400.
//
// Bounds: at most maxConnections at a time (further peers wait in the listen backlog until one
// closes). A connection that has not completed a request within idleTimeout of being accepted
// or of its previous request is closed, so a peer that sends half a request, or trickles one,
// cannot hold a slot for ever; the timer runs on the loop's clock. Nothing blocks the loop.
//
// Threads and lifetimes: everything on the loop thread. The loop must outlive the server. The
// HttpConnection given to the hook and the handler stays valid until its connection is closed;
// keep it no longer than the handler call unless the hook's handler owns the connection's
// state. A handler must not destroy the server.
#ifndef KVXCPS_PLATFORM_HTTP_SERVER_H
#define KVXCPS_PLATFORM_HTTP_SERVER_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/event_loop.h"
#include "platform/http_message.h"

namespace kvx::platform {

struct HttpServerOptions {
    uint32_t bindAddress = 0;  // network order; 0 is INADDR_ANY
    uint16_t port = 0;         // 0: chosen by the system
    std::size_t maxConnections = 5;
    std::size_t maxHeadBytes = 3072;
    std::size_t maxBodyBytes = 256 * 1024;
    std::size_t maxHeaderCount = 100;
    Duration idleTimeout{10'000};
};

// One accepted connection, as the handler sees it.
class HttpConnection {
public:
    virtual ~HttpConnection() = default;
    // Queues bytes for the peer; written without blocking, in order. Ignored after close().
    virtual void send(std::string_view bytes) = 0;
    // Closes the connection once every byte sent so far is written. No further handler calls.
    virtual void close() = 0;
    // Network order.
    virtual uint32_t peerAddress() const = 0;
    virtual uint16_t peerPort() const = 0;
    virtual uint32_t localAddress() const = 0;
};

class HttpServer {
public:
    using Handler =
        std::function<void(HttpConnection& connection, const HttpHead& head, std::string_view body, bool complete)>;
    using ConnectionHook = std::function<Handler(HttpConnection& connection)>;
    using Options = HttpServerOptions;

    // Binds and listens at once; see ok().
    HttpServer(EventLoop& loop, Options options, ConnectionHook hook);
    // Closes the listener and every connection; no handler is called.
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // False when the socket could not be made, bound or watched; such a server does nothing.
    bool ok() const;
    // Why it is not: the errno of the step that failed (0 when ok()).
    int openError() const;
    // The bound port (host order); 0 when not ok().
    uint16_t port() const;
    // Open connections, including those being closed, for tests.
    std::size_t connectionCount() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kvx::platform

#endif  // KVXCPS_PLATFORM_HTTP_SERVER_H
