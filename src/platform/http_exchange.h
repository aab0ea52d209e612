// A blocking HTTP/1.1 exchange on the calling thread: connect, send one request, read the whole
// reply. It carries the SOAP requests of the action workers, which run on the client's thread
// under the component's action lock.
//
// Bounds: every step is bounded, because a server that accepts and then never answers would
// otherwise hold the action lock, and with it every other action of the component, for ever.
// The connection must be up within connectTimeout; while sending or receiving, no wait for the
// peer may exceed idleTimeout; and the whole exchange ends within totalTimeout, so a server
// that trickles one byte at a time cannot stretch it either. The defaults are far beyond
// anything a healthy server on a home network comes near (replies of megabytes arrive in well
// under a second) and are the one place where these bounds are named.
//
// Framing: the reply ends at its Content-Length, at the end of its chunked body, or, without
// either, when the server closes. The connection is closed after one reply in every case, so a
// server that keeps it open (rygel does) is not waited on. Interim 1xx replies are skipped.
//
// Failures are codes, never exceptions. On any failure the socket is closed and nothing of a
// partial reply is handed out.
#ifndef KVXCPS_PLATFORM_HTTP_EXCHANGE_H
#define KVXCPS_PLATFORM_HTTP_EXCHANGE_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/http_message.h"

namespace kvx::platform {

inline constexpr Duration kExchangeConnectTimeout{10'000};
inline constexpr Duration kExchangeIdleTimeout{60'000};
inline constexpr Duration kExchangeTotalTimeout{300'000};
inline constexpr std::size_t kExchangeMaxHeadBytes = 16 * 1024;
inline constexpr std::size_t kExchangeMaxHeaderCount = 100;
// Browse replies of several megabytes are ordinary for a big library; this leaves room for
// servers that do not cap theirs while bounding what a hostile one can make us hold.
inline constexpr std::size_t kExchangeMaxBodyBytes = 64 * 1024 * 1024;
// Receive block: large enough that a reply of megabytes takes few system calls.
inline constexpr std::size_t kExchangeReadBlockBytes = 64 * 1024;

struct HttpExchangeLimits {
    Duration connectTimeout = kExchangeConnectTimeout;
    Duration idleTimeout = kExchangeIdleTimeout;
    Duration totalTimeout = kExchangeTotalTimeout;
    std::size_t maxHeadBytes = kExchangeMaxHeadBytes;
    std::size_t maxHeaderCount = kExchangeMaxHeaderCount;
    std::size_t maxBodyBytes = kExchangeMaxBodyBytes;
};

enum class HttpExchangeError {
    None,
    BadRequest,      // the header text holds an empty or broken line; nothing was sent
    SocketFailed,    // no socket could be made
    ConnectFailed,   // refused, unreachable, or reset while connecting
    ConnectTimeout,  // not connected within connectTimeout
    SendFailed,      // the connection broke while the request was written
    Timeout,         // idleTimeout passed without progress, or totalTimeout passed
    ReceiveFailed,   // the connection broke (reset) while the reply was read
    Malformed,       // the reply is not HTTP or its framing is broken
    HeadTooLarge,
    BodyTooLarge,
    Truncated,  // the server closed before the reply was complete (or sent none)
    OutOfMemory,
};

const char* toString(HttpExchangeError error);

struct HttpExchangeRequest {
    std::string_view method = "POST";
    uint32_t address = 0;  // IPv4, network byte order
    uint16_t port = 80;
    // The request target, as a URL path ("/" when empty), encoded by appendRequestTarget
    // (platform/text.h), so a path taken from a device description can never break the
    // request line or add header lines.
    std::string_view target;
    // Header lines, each ended by CR LF, sent as given and in order after the request line.
    // Empty lines at its end are dropped (a header text may end in several CR LF pairs); an
    // empty line before the end, or a CR or LF that ends no line, refuses the request
    // (BadRequest). A Host line ("Host: <address>:<port>") is added first when the text has
    // none, and a Content-Length line last when it has none.
    std::string_view headerText;
    std::string_view body;
};

struct HttpExchangeResult {
    HttpExchangeError error = HttpExchangeError::None;
    HttpHead head;        // of the final reply; set only on success
    std::string body;     // decoded from its transfer coding; set only on success
    int systemError = 0;  // the errno value of a failed connect (ECONNREFUSED...); 0 otherwise

    bool ok() const { return error == HttpExchangeError::None; }
    int status() const { return head.status; }
};

// The request bytes that httpExchange sends for `request`; nullopt when its header text is
// refused (see HttpExchangeRequest::headerText).
std::optional<std::string> composeHttpRequest(const HttpExchangeRequest& request);

// Runs one exchange on the calling thread, bounded as `limits` says. Any HTTP status counts as
// a reply: the caller judges the status.
HttpExchangeResult httpExchange(const HttpExchangeRequest& request, const HttpExchangeLimits& limits = {}) noexcept;

}  // namespace kvx::platform

#endif  // KVXCPS_PLATFORM_HTTP_EXCHANGE_H
