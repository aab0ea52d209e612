/*
 * Runs one HTTP exchange over a fresh IPv4 connection, blocking the caller in poll() while the
 * socket itself stays non-blocking. The whole request is composed first, so refused header text
 * opens no socket. An Exchange then connects, sends and receives in that order, and its waits
 * share one deadline fixed at construction. Received blocks go to the HTTP parser, which decides
 * where the reply ends; its head and body are copied out only on success. httpExchange() turns
 * exceptions into codes and empties the result of a failed exchange.
 */
#include "platform/http_exchange.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <new>
#include <vector>

#include "platform/fd.h"
#include "platform/net_addresses.h"
#include "platform/text.h"

namespace kvx::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kCrLf = "\r\n";

// The header lines of `text` without their line ends and without the empty lines at its end;
// nullopt when an empty line comes before the end or a CR or LF ends no line.
std::optional<std::vector<std::string_view>> headerLines(std::string_view text)
{
    // The views point into `text`, which must outlive them. "A: 1" CR LF CR LF gives the lines "A:
    // 1" and "", and the second is dropped below.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find(kCrLf);
        const std::string_view line = text.substr(0, end);
        // The line was cut at the first CR LF, so a CR or LF still inside it stands alone. A
        // server might read it as a line end and see a header that was never checked here.
        if (line.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
        lines.push_back(line);
        // A last line without CR LF is taken whole; composeHttpRequest() gives it its line end.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + kCrLf.size());
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    // An empty line between headers would end the head early and turn the lines after it into body
    // bytes.
    for (const std::string_view line : lines)
        if (line.empty()) return std::nullopt;
    return lines;
}

// Decides whether composeHttpRequest() adds a header of its own. A line without a colon cannot
// match, and the value is not looked at, so "Host:" alone counts as present.
bool hasHeader(const std::vector<std::string_view>& lines, std::string_view name)
{
    for (const std::string_view line : lines) {
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos && iequals(trim(line.substr(0, colon)), name)) return true;
    }
    return false;
}

// The remaining time until `deadline`, at most `cap`, as a poll timeout (never negative).
int pollTimeout(Clock::time_point deadline, Duration cap)
{
    // Past the deadline this is negative, which poll() would take as "wait for ever"; the clamp
    // turns it into 0. The upper bound of 1 << 30 keeps the cast to int in range.
    const auto left = std::chrono::duration_cast<Duration>(deadline - Clock::now());
    return static_cast<int>(std::clamp<Duration::rep>(std::min(left, cap).count(), 0, 1 << 30));
}

// Ready says only that the next socket call has something to report, which may be an error or the
// end of the stream.
enum class Wait { Ready, TimedOut, Failed };

// Waits for `events` on `fd`, at most `cap` and never past `deadline`.
Wait waitFor(int fd, short events, Clock::time_point deadline, Duration cap)
{
    // Fixed before the loop, so a signal or an early wakeup does not restart the time allowed.
    // With a cap of 60 s and 300 s left until the deadline the wait ends after 60 s; with 20 s
    // left, after 20 s.
    const Clock::time_point capEnd = Clock::now() + cap;
    const Clock::time_point end = std::min(deadline, capEnd);
    for (;;) {
        pollfd p{fd, events, 0};
        const int rc = ::poll(&p, 1, pollTimeout(end, cap));
        // A hang-up or error counts as Ready because the caller's next getsockopt(), send() or
        // recv() gives the exact outcome, and data may still be readable after a hang-up.
        if (rc > 0) return (p.revents & (events | POLLHUP | POLLERR)) ? Wait::Ready : Wait::Failed;
        if (rc == 0) {
            if (Clock::now() >= end) return Wait::TimedOut;
            continue;  // poll's millisecond rounding woke us a little early
        }
        if (errno != EINTR) return Wait::Failed;
    }
}

// State for a single run(): the deadline starts at construction, not at the connect. `limits` is
// held by reference and must outlive the object.
class Exchange {
public:
    Exchange(const HttpExchangeLimits& limits)
        : limits_(limits),
          deadline_(Clock::now() + limits.totalTimeout),
          parser_(HttpMessageParser::Mode::Reply, {limits.maxHeadBytes, limits.maxHeaderCount, limits.maxBodyBytes})
    {}

    HttpExchangeError run(const HttpExchangeRequest& request, std::string_view bytes, HttpExchangeResult& result)
    {
        // Only this step fills in systemError; failures of the later steps leave it at 0.
        if (const auto error = connect(request); error != HttpExchangeError::None) {
            result.systemError = connectErrno_;
            return error;
        }
        if (const auto error = send(bytes); error != HttpExchangeError::None) return error;
        if (const auto error = receive(); error != HttpExchangeError::None) return error;
        result.head = parser_.head();
        result.body.assign(parser_.body());
        return HttpExchangeError::None;
    }

private:
    HttpExchangeError connect(const HttpExchangeRequest& request)
    {
        // Non-blocking, so that the waiting happens in waitFor(), where the time limits apply.
        fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!fd_) return HttpExchangeError::SocketFailed;
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        // The address is already in network order; only the port needs converting.
        peer.sin_addr.s_addr = request.address;
        peer.sin_port = htons(request.port);
        if (::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0)
            return HttpExchangeError::None;
        // An interrupted connect goes on in the background, so EINTR is awaited just like
        // EINPROGRESS.
        if (errno != EINPROGRESS && errno != EINTR) {
            connectErrno_ = errno;
            return HttpExchangeError::ConnectFailed;
        }
        switch (waitFor(fd_.get(), POLLOUT, deadline_, limits_.connectTimeout)) {
            case Wait::Ready:
                break;
            case Wait::TimedOut:
                return HttpExchangeError::ConnectTimeout;
            case Wait::Failed:
                return HttpExchangeError::ConnectFailed;
        }
        // A socket whose connect failed becomes ready too, so readiness proves nothing; SO_ERROR
        // holds the real outcome. When getsockopt() itself fails, `error` is still 0 and errno is
        // recorded instead.
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
            connectErrno_ = error != 0 ? error : errno;
            return HttpExchangeError::ConnectFailed;
        }
        return HttpExchangeError::None;
    }

    // Writes every byte, however many calls the kernel needs to take them.
    HttpExchangeError send(std::string_view bytes)
    {
        while (!bytes.empty()) {
            // Without MSG_NOSIGNAL, writing to a connection closed by the peer would raise
            // SIGPIPE, which by default ends the process. With it the call fails and becomes
            // SendFailed.
            const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n > 0) {
                bytes.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return HttpExchangeError::SendFailed;
            // The kernel takes no more for now. The idle limit starts afresh at each wait, while
            // deadline_ stays where it is, so slow progress renews only the former.
            switch (waitFor(fd_.get(), POLLOUT, deadline_, limits_.idleTimeout)) {
                case Wait::Ready:
                    break;
                case Wait::TimedOut:
                    return HttpExchangeError::Timeout;
                case Wait::Failed:
                    return HttpExchangeError::SendFailed;
            }
        }
        return HttpExchangeError::None;
    }

    HttpExchangeError receive()
    {
        std::unique_ptr<char[]> block(new char[kExchangeReadBlockBytes]);
        for (;;) {
            const ssize_t n = ::recv(fd_.get(), block.get(), kExchangeReadBlockBytes, 0);
            if (n > 0) {
                if (feed(std::string_view(block.get(), static_cast<std::size_t>(n)))) return finalError();
                continue;
            }
            if (n == 0) {
                // The end of the stream completes a body that has no other end mark, and fails a
                // message cut off in the middle. An idle parser neither completes nor fails, which
                // is why Truncated is also returned here directly.
                parser_.finishInput();
                if (parser_.complete() && parser_.head().status >= 200) return HttpExchangeError::None;
                return parser_.failed() ? parseError() : HttpExchangeError::Truncated;
            }
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return HttpExchangeError::ReceiveFailed;
            switch (waitFor(fd_.get(), POLLIN, deadline_, limits_.idleTimeout)) {
                case Wait::Ready:
                    break;
                case Wait::TimedOut:
                    return HttpExchangeError::Timeout;
                case Wait::Failed:
                    return HttpExchangeError::ReceiveFailed;
            }
        }
    }

    // Feeds received bytes; true when the final reply is complete or the parser failed. Bytes
    // after the final reply are ignored: the connection is closed after it.
    bool feed(std::string_view data)
    {
        // One block can need several calls, since the parser stops after a head and after a
        // message. With "HTTP/1.1 100 Continue" and a 200 reply in one block, the first call uses
        // the 25 bytes of the interim reply, the next one the head of the 200, and a further one
        // its body.
        while (!data.empty()) {
            const std::size_t used = parser_.feed(data);
            data.remove_prefix(used);
            if (parser_.failed()) return true;
            if (parser_.complete()) {
                if (parser_.head().status >= 200) return true;
                parser_.reset();  // an interim reply ("100 Continue"): the real one follows
                continue;
            }
            if (used == 0) return true;  // cannot happen by the parser's contract; never spin
        }
        return false;
    }

    // For use once feed() has returned true. A parser that is neither complete nor failed took no
    // bytes, and that is reported as Malformed.
    HttpExchangeError finalError() const
    {
        if (parser_.complete()) return HttpExchangeError::None;
        return parser_.failed() ? parseError() : HttpExchangeError::Malformed;
    }

    HttpExchangeError parseError() const
    {
        // Too many header lines count as a head too large. The default covers a bad start line,
        // Content-Length, Transfer-Encoding or chunk framing.
        switch (parser_.error()) {
            case HttpParseError::HeadTooLarge:
            case HttpParseError::TooManyHeaders:
                return HttpExchangeError::HeadTooLarge;
            case HttpParseError::BodyTooLarge:
                return HttpExchangeError::BodyTooLarge;
            case HttpParseError::Truncated:
                return HttpExchangeError::Truncated;
            default:
                return HttpExchangeError::Malformed;
        }
    }

    const HttpExchangeLimits& limits_;
    const Clock::time_point deadline_;
    UniqueFd fd_;
    HttpMessageParser parser_;
    int connectErrno_ = 0;  // why the connect failed, for the caller's record
};

}  // namespace

const char* toString(HttpExchangeError error)
{
    switch (error) {
        case HttpExchangeError::None:
            return "none";
        case HttpExchangeError::BadRequest:
            return "bad request";
        case HttpExchangeError::SocketFailed:
            return "socket failed";
        case HttpExchangeError::ConnectFailed:
            return "connect failed";
        case HttpExchangeError::ConnectTimeout:
            return "connect timeout";
        case HttpExchangeError::SendFailed:
            return "send failed";
        case HttpExchangeError::Timeout:
            return "timeout";
        case HttpExchangeError::ReceiveFailed:
            return "receive failed";
        case HttpExchangeError::Malformed:
            return "malformed reply";
        case HttpExchangeError::HeadTooLarge:
            return "reply head too large";
        case HttpExchangeError::BodyTooLarge:
            return "reply body too large";
        case HttpExchangeError::Truncated:
            return "reply truncated";
        case HttpExchangeError::OutOfMemory:
            return "out of memory";
    }
    return "unknown";
}

std::optional<std::string> composeHttpRequest(const HttpExchangeRequest& request)
{
    const auto lines = headerLines(request.headerText);
    if (!lines) return std::nullopt;
    std::string out;
    // The 128 bytes are room for the fixed parts and the added headers; a longer request only
    // makes the string grow.
    out.reserve(request.target.size() + request.headerText.size() + request.body.size() + 128);
    out.append(request.method);
    out += ' ';
    appendRequestTarget(out, request.target.empty() ? std::string_view("/") : request.target);
    out.append(" HTTP/1.1\r\n");
    // The port is written even when it is 80.
    if (!hasHeader(*lines, "Host"))
        out.append("Host: ")
            .append(ipv4ToString(request.address))
            .append(":")
            .append(std::to_string(request.port))
            .append(kCrLf);
    for (const std::string_view line : *lines) out.append(line).append(kCrLf);
    // An empty body gets "Content-Length: 0". A length in the caller's text is not compared with
    // the body, so the caller must keep the two equal.
    if (!hasHeader(*lines, "Content-Length"))
        out.append("Content-Length: ").append(std::to_string(request.body.size())).append(kCrLf);
    out.append(kCrLf);
    out.append(request.body);
    return out;
}

HttpExchangeResult httpExchange(const HttpExchangeRequest& request, const HttpExchangeLimits& limits) noexcept
{
    HttpExchangeResult result;
    // The function is noexcept, so an exception leaving it would end the process. Composing the
    // request, the read block and the growing body can all run out of memory.
    try {
        const auto bytes = composeHttpRequest(request);
        if (!bytes) {
            result.error = HttpExchangeError::BadRequest;
            return result;
        }
        Exchange exchange(limits);
        result.error = exchange.run(request, *bytes, result);
    } catch (const std::bad_alloc&) {
        result.error = HttpExchangeError::OutOfMemory;
    } catch (...) {
        result.error = HttpExchangeError::Malformed;
    }
    // run() fills the head before the body, so an allocation failure between the two would leave
    // half a reply. systemError is kept for the caller.
    if (!result.ok()) {
        result.head = HttpHead{};
        result.body.clear();
    }
    return result;
}

}  // namespace kvx::platform
