// HttpPostSend and the small operations around it: the request, the reply head, the URL.
#include "http/post_client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

#include "http/failure.h"
#include "http/post_body.h"
#include "http/post_socket.h"
#include "platform/text.h"

namespace kvx::http {
namespace {

constexpr char kRequestHeadFormat[] =
    "POST %s HTTP/1.1\r\n"
    "User-Agent: Parva http client DLNADOC/1.50\r\n"
    "Host: %s:%d\r\n"
    "%s\r\n"
    "Content-Type: text/xml; charset=\"utf-8\"\r\n"
    "Connection: close\r\n"
    "Content-Length: %zu\r\n"
    "\r\n";

// The widths of the tokens the head is read with: a version or header-name token, a reason.
constexpr std::size_t kMaxTokenChars = 31;

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads a text the way the head's patterns do: white space skipped before each item, a token
// is a run of at most a given number of non-space characters, a number a run of digits.
class HeadScanner {
public:
    explicit HeadScanner(std::string_view text) : text_(text) {}

    std::optional<std::string_view> token(std::size_t maxChars)
    {
        skipSpace();
        const std::size_t start = pos_;
        while (pos_ < text_.size() && pos_ - start < maxChars && !isSpace(text_[pos_])) ++pos_;
        if (pos_ == start) return std::nullopt;
        return text_.substr(start, pos_ - start);
    }

    // A decimal number with an optional sign; nullopt when there are no digits or it does not
    // fit 64 bits.
    std::optional<int64_t> number()
    {
        skipSpace();
        bool negative = false;
        if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) negative = text_[pos_++] == '-';
        const std::size_t start = pos_;
        int64_t value = 0;
        for (; pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; ++pos_) {
            const int digit = text_[pos_] - '0';
            if (value > (INT64_MAX - digit) / 10) return std::nullopt;
            value = value * 10 + digit;
        }
        if (pos_ == start) return std::nullopt;
        return negative ? -value : value;
    }

private:
    void skipSpace()
    {
        while (pos_ < text_.size() && isSpace(text_[pos_])) ++pos_;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

// The status line: a version token that must begin with "HTTP/", then the status.
int checkStatusLine(std::string_view head)
{
    HeadScanner scanner(head);
    const std::optional<std::string_view> version = scanner.token(kMaxTokenChars);
    if (!version || !platform::istartsWith(*version, "HTTP/")) return kPostNotHttpReply;
    const std::optional<int64_t> status = scanner.number();
    if (!status || (*status != 200 && *status != 206)) return kPostBadStatus;
    return kPostOk;
}

// The value of the Content-Length header when it is above 0, else -1. Only the head is
// searched: body bytes that came with it (a title naming the header) must not frame the body.
int64_t contentLengthOf(std::string_view head)
{
    const std::size_t at = FindNoCase(head, "content-length");
    if (at == std::string_view::npos) return -1;
    HeadScanner scanner(head.substr(at));
    if (!scanner.token(kMaxTokenChars)) return -1;
    const std::optional<int64_t> value = scanner.number();
    return value && *value > 0 ? *value : -1;
}

bool isChunked(std::string_view head)
{
    const std::size_t at = FindNoCase(head, "Transfer-Encoding");
    if (at == std::string_view::npos) return false;
    HeadScanner scanner(head.substr(at));
    if (!scanner.token(kMaxTokenChars)) return false;
    const std::optional<std::string_view> value = scanner.token(kMaxTokenChars);
    return value && platform::istartsWith(*value, "chunked");
}

// Closes the connection on every way out of HttpPostSend but success.
class SocketGuard {
public:
    explicit SocketGuard(platform::UniqueFd fd) : fd_(std::move(fd)) {}
    ~SocketGuard()
    {
        if (fd_) HttpPostClose(fd_.release());
    }
    SocketGuard(const SocketGuard&) = delete;
    SocketGuard& operator=(const SocketGuard&) = delete;

    int get() const { return fd_.get(); }
    int release() { return fd_.release(); }

private:
    platform::UniqueFd fd_;
};

// Composes the request head into the context's buffer, or into `longer` when it does not fit
// there. Returns the head, or an empty view when no memory is left for a long one.
std::string_view composeHead(HttpPostContext& context, const std::string& host, int port, const std::string& path,
                             const char* extraHeader, std::size_t bodyLength, std::unique_ptr<char[]>& longer)
{
    const int length = std::snprintf(context.requestHead, kRequestHeadBytes, kRequestHeadFormat, path.c_str(),
                                     host.c_str(), port, extraHeader, bodyLength);
    if (length < 0) return {};
    const auto size = static_cast<std::size_t>(length);
    if (size < kRequestHeadBytes) return {context.requestHead, size};
    longer.reset(new (std::nothrow) char[size + 1]);
    if (!longer) {
        NoteFailure(OutOfMemoryFailure());
        return {};
    }
    std::snprintf(longer.get(), size + 1, kRequestHeadFormat, path.c_str(), host.c_str(), port, extraHeader,
                  bodyLength);
    return {longer.get(), size};
}

// Receives until the received text holds the end of the head. Returns kPostOk with the
// position of "\r\n\r\n" in `headEnd` (npos when the server closed first), or a code.
int receiveHead(HttpPostContext& context, int socket, const detail::WaitBounds& bounds, std::size_t& headEnd)
{
    detail::KeepReceived(context, 0, 0);
    headEnd = std::string_view::npos;
    std::size_t used = 0;
    for (;;) {
        if (used == kReceiveBufferBytes) return kPostHeadTooLarge;
        std::memset(context.receiveBuffer + used, 0, kReceiveBufferBytes - used);
        const ssize_t n = detail::ReceiveSome(socket, context.receiveBuffer + used, kReceiveBufferBytes - used, bounds);
        if (n < 0) return kPostReceiveFailed;
        if (n == 0) {
            detail::KeepReceived(context, 0, 0);  // the body reads as empty
            return kPostOk;
        }
        const std::size_t searchFrom = used >= 3 ? used - 3 : 0;
        used += static_cast<std::size_t>(n);
        const std::size_t end = std::string_view(context.receiveBuffer, used).find("\r\n\r\n", searchFrom);
        if (end != std::string_view::npos) {
            detail::KeepReceived(context, 0, used);
            headEnd = end;
            return kPostOk;
        }
    }
}

// The body bytes that arrived with the head, handled as the reader would handle them: all
// held, or, chunked, the first chunk decoded into the hold buffer and the rest left buffered.
int takeFirstBodyBytes(HttpPostContext& context, std::size_t bodyStart)
{
    const std::size_t count = detail::ReceivedBytes(context) - bodyStart;
    if (context.chunked == 0) {
        std::memcpy(context.holdBuffer, context.receiveBuffer + bodyStart, count);
        context.heldCount = static_cast<uint32_t>(count);
        detail::KeepReceived(context, 0, 0);
        return kPostOk;
    }
    detail::KeepReceived(context, bodyStart, count);
    detail::Piece holdOnly;
    return detail::DecodeChunks(context, holdOnly) == detail::ChunkStep::BadSize ? kPostBadFirstChunk : kPostOk;
}

// A reply outside 200 and 206, for the caller's record: the UPnPError of a SOAP fault in the body
// bytes that came with the head (a fault is a few hundred bytes), else the status line's status
// and reason phrase.
void noteBadStatus(const HttpPostContext& context, std::string_view head, std::size_t bodyStart)
{
    const std::string_view line = head.substr(0, head.find("\r\n"));
    const std::size_t codeAt = line.find(' ');
    int32_t code = 0;
    std::string reason;
    if (codeAt != std::string_view::npos) {
        std::size_t at = codeAt + 1;
        for (; at < line.size() && at < codeAt + 4 && line[at] >= '0' && line[at] <= '9'; ++at)
            code = code * 10 + (line[at] - '0');
        reason = std::string(platform::trim(line.substr(std::min(at, line.size()))));
    }
    const std::size_t received = detail::ReceivedBytes(context);
    const std::string_view body(context.receiveBuffer + std::min(bodyStart, received),
                                received > bodyStart ? received - bodyStart : 0);
    std::optional<Failure> failure = context.chunked == 0 ? ReadSoapFault(body) : std::nullopt;
    if (!failure) failure = HttpStatusFailure(code, reason);
    failure->httpStatus = code;
    failure->httpReason = reason;
    NoteFailure(std::move(*failure));
}

// Everything after the connection is up: request out, reply head in and checked.
int exchange(HttpPostContext& context, int socket, const std::string& host, int port, const std::string& path,
             const char* extraHeader, const char* body, std::size_t bodyLength, const detail::WaitBounds& bounds)
{
    std::unique_ptr<char[]> longer;
    const std::string_view head = composeHead(context, host, port, path, extraHeader, bodyLength, longer);
    if (head.empty()) return kPostSendFailed;
    if (!detail::SendAll(socket, head.data(), head.size(), bounds)) return kPostSendFailed;
    if (!detail::SendAll(socket, body, bodyLength, bounds)) return kPostSendFailed;

    std::size_t headEnd = 0;
    const int received = receiveHead(context, socket, bounds, headEnd);
    if (received != kPostOk || headEnd == std::string_view::npos) return received;
    const std::string_view replyHead(context.receiveBuffer, headEnd + 2);  // through the last header line
    const int status = checkStatusLine(replyHead);
    if (status == kPostBadStatus) noteBadStatus(context, replyHead, headEnd + 4);
    if (status != kPostOk) return status;
    context.contentLength = contentLengthOf(replyHead);
    context.chunked = isChunked(replyHead) ? 1 : 0;
    return takeFirstBodyBytes(context, headEnd + 4);
}

// HttpPostSend once its arguments are checked: the connection, the exchange and the context
// made active. Throws when memory runs out.
int send(HttpPostContext& context, std::string_view url, const char* extraHeader, const char* body,
         std::size_t bodyLength, const HttpPostTimeouts& timeouts)
{
    std::string host;
    std::string path;
    int port = 0;
    if (!ParseHttpUrl(url, host, port, path)) {
        NoteFailure(OutOfMemoryFailure());  // its one failure
        return kPostBadUrl;
    }
    if (host.empty() || port == 0) return kPostBadUrl;
    // The path goes into the request line encoded, so that a control URL from a device cannot
    // break the line or add a header line of its own.
    path = platform::requestTarget(path);

    const detail::WaitBounds bounds{detail::SteadyNowMs() + timeouts.total.count(),
                                    static_cast<int32_t>(std::min<int64_t>(timeouts.idle.count(), INT32_MAX)),
                                    static_cast<int32_t>(std::min<int64_t>(timeouts.total.count(), INT32_MAX))};
    context.contentLength = -1;
    SocketGuard socket(detail::OpenStreamSocket());
    if (socket.get() < 0) {
        NoteFailure(SystemFailure(errno), "open a socket");
        return kPostSocketFailed;
    }
    if (!detail::ConnectWithin(socket.get(), host, port, timeouts.connect)) return kPostConnectFailed;
    const int result = exchange(context, socket.get(), host, port, path, extraHeader, body, bodyLength, bounds);
    if (result != kPostOk) return result;
    context.socket = socket.release();
    context.delivered = 0;
    context.active = 1;
    context.deadlineMs = bounds.deadlineMs;
    context.idleTimeoutMs = bounds.idleMs;
    context.totalTimeoutMs = bounds.totalMs;
    return kPostOk;
}

}  // namespace

int HttpPostSend(HttpPostContext* context, const char* url, const char* extraHeader, std::size_t extraHeaderLength,
                 const char* body, std::size_t bodyLength, const HttpPostTimeouts& timeouts) noexcept
{
    if (!url || !context) return kPostNoUrlOrContext;
    // Reset first, so that whatever fails below leaves no socket of an earlier use behind.
    HttpPostReset(context);
    if (!extraHeader || !body || extraHeaderLength == 0 || bodyLength == 0) return kPostNoHeaderOrBody;
    const std::string_view urlText(url);
    if (urlText.size() < 7) return kPostUrlTooShort;
    if (!platform::istartsWith(urlText, "http://")) return kPostNotHttp;
    try {
        return send(*context, urlText, extraHeader, body, bodyLength, timeouts);
    } catch (...) {
        // Memory ran out on the way (for the URL's parts, the head, or the record of a failure).
        NoteFailure(OutOfMemoryFailure());
        return kPostSendFailed;
    }
}

int HttpPostClose(int socket) noexcept
{
    ::shutdown(socket, SHUT_WR);
    return ::close(socket) == 0 ? 1 : 0;
}

int HttpPostReset(HttpPostContext* context) noexcept
{
    if (!context) return -1;
    if (context->socket != 0) HttpPostClose(context->socket);
    std::memset(static_cast<void*>(context), 0, sizeof *context);
    return 1;
}

bool ParseHttpUrl(std::string_view url, std::string& host, int& port, std::string& path) noexcept
{
    try {
        const std::size_t scheme = url.find("://");
        const std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
        const std::size_t slash = rest.find('/');
        const std::string_view hostPart = rest.substr(0, slash);
        path = slash == std::string_view::npos ? std::string() : std::string(rest.substr(slash));
        const std::size_t colon = hostPart.find(':');
        host = std::string(hostPart.substr(0, colon));
        if (colon == std::string_view::npos) {
            port = 80;
            return true;
        }
        port = 0;
        for (const char c : hostPart.substr(hostPart.rfind(':') + 1)) {
            if (c < '0' || c > '9') break;
            port = port * 10 + (c - '0');
            if (port > 65535) {
                port = 0;
                break;
            }
        }
        return true;
    } catch (...) {
        return false;
    }
}

std::size_t FindNoCase(std::string_view text, std::string_view word) noexcept
{
    return platform::ifind(text, word);
}

}  // namespace kvx::http
