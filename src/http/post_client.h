// A small blocking HTTP/1.1 POST client: one request on a fresh TCP connection, the reply body
// handed back piece by piece. The SOAP exchanges of Browse, Search and GetSearchCapabilities
// and the CreateObject request of an upload use it.
//
// Calling order: HttpPostSend once (it connects, sends the request and reads and checks the
// reply head); while HttpPostRead returns 1 with a non-zero count, use the piece; then, if the
// context still holds a socket, HttpPostClose on it; then zero-fill and free the context.
// HttpPostReset closes and zero-fills in one call (never after HttpPostClose on the same
// socket); freeing stays with the caller.
//
// Ownership: the caller allocates the context, zero-fills it before the first HttpPostSend and
// frees it; the client never allocates one. On the data path it allocates nothing: the host and
// path texts of HttpPostSend are its only allocations, and a request head too long for the
// context's own buffer its one exception. A context holds a pointer into itself and must not be
// copied while in use.
//
// Threads: no shared state; every call blocks its caller's thread in connect, send and
// receive, all bounded by the limits of HttpPostTimeouts. One context, one thread at a time.
//
// The client writes nothing to any log; callers report its codes.
#ifndef KVXCPS_HTTP_POST_CLIENT_H
#define KVXCPS_HTTP_POST_CLIENT_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/clock.h"
#include "platform/http_exchange.h"
#include "platform/owned_bytes.h"

namespace kvx::http {

inline constexpr std::size_t kReceiveBufferBytes = 5000;
inline constexpr std::size_t kHoldBufferBytes = 5000;
inline constexpr std::size_t kRequestHeadBytes = 1024;
// The most body bytes one HttpPostRead hands back; its buffer must hold one more.
inline constexpr std::size_t kPieceBytes = 1023;
inline constexpr std::size_t kReadBufferBytes = kPieceBytes + 1;

// Time bounds of one exchange. Without them a server that accepts and never answers would hold
// its caller (and the component's action lock with it) for ever. They are the bounds of the
// other SOAP transport (platform/http_exchange.h), named once there: the connection must be up
// within `connect`; no wait for the peer while sending or receiving may exceed `idle`; and
// from the start of HttpPostSend to the last body byte no more than `total` may pass, so that
// a server trickling a byte at a time cannot stretch the exchange either.
inline constexpr platform::Duration kConnectTimeout = platform::kExchangeConnectTimeout;
inline constexpr platform::Duration kIdleTimeout = platform::kExchangeIdleTimeout;
inline constexpr platform::Duration kTotalTimeout = platform::kExchangeTotalTimeout;

struct HttpPostTimeouts {
    platform::Duration connect = kConnectTimeout;
    platform::Duration idle = kIdleTimeout;
    platform::Duration total = kTotalTimeout;
};

// The state of one exchange, owned by the caller. Zero-filled is the idle state.
struct HttpPostContext {
    int32_t endOfChunks;    // 1 once the reader met the chunk of size zero
    int socket;             // the connection after a successful HttpPostSend; 0 when none
    int64_t contentLength;  // the Content-Length value when above 0, else -1
    uint64_t delivered;     // body bytes handed to the caller so far
    uint32_t heldCount;     // decoded body bytes waiting in holdBuffer
    int32_t chunked;        // 1 when the reply uses chunked transfer coding
    uint32_t freeSpace;     // bytes still free in receiveBuffer
    char* writePosition;    // where the next received bytes go in receiveBuffer
    int32_t inChunk;        // a chunk-size line was consumed; its data (or the CR LF after it) is due
    int32_t buffered;       // receiveBuffer holds bytes to process before the next receive
    int32_t active;         // 1 after a successful HttpPostSend
    int32_t chunkLeft;      // data bytes of the current chunk still to come
    char requestHead[kRequestHeadBytes];
    char receiveBuffer[kReceiveBufferBytes];
    char holdBuffer[kHoldBufferBytes];
    // The time bounds of the exchange, set by HttpPostSend for the reads that follow.
    int64_t deadlineMs;      // steady clock, milliseconds: the end of the whole exchange
    int32_t idleTimeoutMs;   // the longest wait for the peer
    int32_t totalTimeoutMs;  // the bound of the whole exchange, for the record of a time-out
};
static_assert(std::is_trivially_copyable_v<HttpPostContext>, "a context is zero-filled with memset");

// Results of HttpPostSend.
inline constexpr int kPostOk = 1;
inline constexpr int kPostNoUrlOrContext = -1;
inline constexpr int kPostNoHeaderOrBody = -2;  // missing, or a zero length given for either
inline constexpr int kPostUrlTooShort = -3;     // under 7 characters
inline constexpr int kPostNotHttp = -4;         // does not begin with "http://" (any case)
inline constexpr int kPostBadUrl = -5;          // no host, port 0, or no path
inline constexpr int kPostSocketFailed = -10;
inline constexpr int kPostConnectFailed = -11;   // refused, unreachable, no address for the host, timed out
inline constexpr int kPostSendFailed = -20;      // also a time-out, or memory that ran out on the way
inline constexpr int kPostReceiveFailed = -100;  // error or time-out before the head was complete
inline constexpr int kPostHeadTooLarge = -101;   // no end of head within kReceiveBufferBytes
inline constexpr int kPostNotHttpReply = -102;   // the reply does not begin with an HTTP version
inline constexpr int kPostBadStatus = -103;      // a status other than 200 and 206
inline constexpr int kPostBadFirstChunk = -160;  // the first chunk-size line gives no valid size

// Results of HttpPostRead besides kPostOk.
inline constexpr int kReadMissingArgument = -1;
inline constexpr int kReadNotActive = -2;
inline constexpr int kReadReceiveFailed = -100;  // error or time-out with nothing gathered

// Connects to the host of `url` (a dotted IPv4 address, or a name looked up within
// platform::kResolveWait), sends
//   POST <path> HTTP/1.1, User-Agent, Host: <host>:<port>, <extraHeader>, Content-Type,
//   Connection: close, Content-Length: <bodyLength>, the empty line, then the body,
// and reads the reply head. The path is sent percent-encoded where it holds bytes that are not
// visible ASCII (platform::appendRequestTarget). `extraHeader` is one header line without its line end, used up
// to its terminating zero; `extraHeaderLength` must only be non-zero. Returns kPostOk with the
// context active and holding the socket, or a negative code above; on failure the context
// holds no socket. A second call on the same context resets it first. If the server closes
// before the reply head is complete, the call succeeds and the body reads as empty.
int HttpPostSend(HttpPostContext* context, const char* url, const char* extraHeader, std::size_t extraHeaderLength,
                 const char* body, std::size_t bodyLength, const HttpPostTimeouts& timeouts = {}) noexcept;

// Places the next body bytes, chunked coding undone, into `buffer` (at least kReadBufferBytes
// bytes; not terminated) and their number (0 to kPieceBytes) into `*count`. A count of 0 means
// the body has ended. Returns kPostOk, or a negative code above with `*count` 0.
int HttpPostRead(HttpPostContext* context, char* buffer, std::size_t* count) noexcept;

// A reply body held whole, in a block from malloc that the reader fills and the caller then
// owns (to parse it in place, or to make a BSTR of it in the same block). A caller that sets
// `front` before the first read gets that much room kept free before the body (given up, to
// 0, when memory cannot hold it). Not terminated.
using HttpPostBody = platform::OwnedBytes;

// Result of HttpPostReadBody besides kPostOk, kReadMissingArgument and kReadNotActive.
inline constexpr int kReadTooLarge = -3;  // the body would pass the caller's bound

// Reads the rest of the body whole into `body` (appended to what it holds): the bytes that
// HttpPostRead hands out piece by piece, without the pieces. A body with a Content-Length is
// received straight into `body`, sized once, and ends exactly at that length (bytes that
// arrived with the head are kept whole, as HttpPostRead keeps them); a chunked body goes through
// the piece reader. kPostOk once the body ended, the server closed or the connection broke
// (the bytes received until then are kept, as a reader of pieces stops there); kReadTooLarge,
// as soon as it would hold more than `maxBytes`.
int HttpPostReadBody(HttpPostContext* context, HttpPostBody& body, std::size_t maxBytes) noexcept;

// Shuts `socket` down for sending, then closes it. 1 when the close succeeds, else 0.
int HttpPostClose(int socket) noexcept;

// Closes the context's socket if it holds one and zero-fills the whole context. 1, or -1 for a
// null context.
int HttpPostReset(HttpPostContext* context) noexcept;

// Splits an absolute URL: the text after the first "://" (all of it when there is none); the
// host part runs up to the first "/" (or to the end), the path is everything from that "/" on
// (empty when there is none). The host part is split at ":": the host is its first piece, the
// port the decimal value of the leading digits of its last piece, 80 when there is no ":".
// A port that is not a number from 1 to 65535 reads as 0. False only when memory runs out.
bool ParseHttpUrl(std::string_view url, std::string& host, int& port, std::string& path) noexcept;

// Where `word` first occurs in `text`, letters compared without regard to case; npos when it
// does not, or when either is empty.
std::size_t FindNoCase(std::string_view text, std::string_view word) noexcept;

}  // namespace kvx::http

#endif  // KVXCPS_HTTP_POST_CLIENT_H
