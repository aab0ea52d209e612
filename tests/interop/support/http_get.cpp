/*
 * Fetches one URL over a non-blocking socket, with poll doing all the waiting. HttpGet splits the
 * URL, connects, sends the request and then collects bytes, offering everything received so far to
 * parseReply after each read until that accepts the reply. A single deadline is shared by all
 * these steps, so time spent connecting is no longer available for reading. Failures come back as
 * text in the reply's error field.
 */
#include "interop/support/http_get.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "platform/fd.h"

namespace kvx::interop {
namespace {

using Clock = std::chrono::steady_clock;

int millisecondsLeft(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // A passed deadline must give 0, which makes poll return at once; a negative timeout would
    // make it wait forever.
    return left > 0 ? static_cast<int>(left) : 0;
}

bool waitFor(int fd, short events, Clock::time_point deadline)
{
    pollfd p{fd, events, 0};
    // poll also reports errors and hang-ups that were not asked for, so true means the next socket
    // call will not block, not that it will succeed.
    return poll(&p, 1, millisecondsLeft(deadline)) == 1;
}

bool connectWithin(int fd, const HttpUrl& url, Clock::time_point deadline, std::string& error)
{
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(url.port);
    if (inet_pton(AF_INET, url.host.c_str(), &peer.sin_addr) != 1) {
        error = "host is not a dotted IPv4 address: " + url.host;
        return false;
    }
    if (connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0) return true;
    if (errno != EINPROGRESS || !waitFor(fd, POLLOUT, deadline)) {
        error = "connect failed or timed out";
        return false;
    }
    // Writability only says that the pending connect has finished; SO_ERROR tells whether it
    // succeeded.
    int failure = 0;
    socklen_t length = sizeof failure;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &length);
    if (failure != 0) error = "connect failed";
    return failure == 0;
}

bool sendAll(int fd, const std::string& bytes, Clock::time_point deadline)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        if (!waitFor(fd, POLLOUT, deadline)) return false;
        // send may take only part of the data: if 60 of 100 bytes go out, the next round starts at
        // offset 60. MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE
        // that would end the test process.
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// The Content-Length of a header block, or -1 without one.
long contentLength(const std::string& head)
{
    const std::string folded = lower(head);
    // The leading newline ties the match to the start of a header line, so "X-Content-Length:" is
    // not taken. The 16 below is the length of this search text, and strtol skips the blanks after
    // it.
    const std::size_t at = folded.find("\ncontent-length:");
    if (at == std::string::npos) return -1;
    return std::strtol(folded.c_str() + at + 16, nullptr, 10);
}

// Splits what was read into status and body; true once the reply is complete.
bool parseReply(const std::string& received, bool closed, HttpReply& reply)
{
    const std::size_t end = received.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    // Two bytes past the match keep the line end of the last header in the head.
    const std::string head = received.substr(0, end + 2);
    // "HTTP/1.1 200" is 12 characters long, with the status digits starting at index 9.
    if (head.rfind("HTTP/1.", 0) != 0 || head.size() < 12) return closed;
    reply.status = std::atoi(head.c_str() + 9);
    const long length = contentLength(head);
    const std::string body = received.substr(end + 4);
    // With a length of 5 and "hello!!" received, the body is "hello"; a length of 0 completes as
    // soon as the headers are in.
    if (length >= 0 && body.size() >= static_cast<std::size_t>(length)) {
        reply.body = body.substr(0, static_cast<std::size_t>(length));
        return true;
    }
    if (closed) reply.body = body;
    return closed;
}

}  // namespace

bool ParseHttpUrl(const std::string& url, HttpUrl& parsed)
{
    const std::string scheme = "http://";
    if (url.rfind(scheme, 0) != 0) return false;
    const std::size_t hostStart = scheme.size();
    const std::size_t pathStart = url.find('/', hostStart);
    const std::string authority =
        url.substr(hostStart, pathStart == std::string::npos ? std::string::npos : pathStart - hostStart);
    parsed.path = pathStart == std::string::npos ? "/" : url.substr(pathStart);
    const std::size_t colon = authority.find(':');
    parsed.host = authority.substr(0, colon);
    if (colon != std::string::npos) {
        const long port = std::strtol(authority.c_str() + colon + 1, nullptr, 10);
        // The range is checked before narrowing, since 65536 would wrap to 0 in a uint16_t.
        if (port <= 0 || port > 65535) return false;
        parsed.port = static_cast<uint16_t>(port);
    }
    return !parsed.host.empty();
}

HttpReply HttpGet(const std::string& url, const std::string& userAgent, std::chrono::milliseconds limit)
{
    HttpReply reply;
    HttpUrl parts;
    if (!ParseHttpUrl(url, parts)) {
        reply.error = "not an http URL: " + url;
        return reply;
    }
    const auto deadline = Clock::now() + limit;
    platform::UniqueFd socketFd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socketFd) {
        reply.error = "socket failed";
        return reply;
    }
    if (!connectWithin(socketFd.get(), parts, deadline, reply.error)) return reply;
    std::string request =
        "GET " + parts.path + " HTTP/1.1\r\nHost: " + parts.host + ":" + std::to_string(parts.port) + "\r\n";
    if (!userAgent.empty()) request += "User-Agent: " + userAgent + "\r\n";
    // Asking for a close gives replies without a Content-Length a definite end.
    request += "Connection: close\r\n\r\n";
    if (!sendAll(socketFd.get(), request, deadline)) {
        reply.error = "send failed or timed out";
        return reply;
    }
    std::string received;
    for (;;) {
        if (!waitFor(socketFd.get(), POLLIN, deadline)) {
            reply.error = "timed out waiting for the reply";
            return reply;
        }
        char buffer[8192];
        const ssize_t n = recv(socketFd.get(), buffer, sizeof buffer, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // Both an orderly end (0) and a hard receive error count as closed; parseReply then
        // decides whether the bytes at hand make a reply.
        const bool closed = n <= 0;
        if (!closed) received.append(buffer, static_cast<std::size_t>(n));
        // The limit covers headers and body together, 4194304 bytes in all.
        if (received.size() > kMaxReplyBytes) {
            reply.error = "reply too big";
            return reply;
        }
        if (parseReply(received, closed, reply)) return reply;
        if (closed) {
            reply.error = "connection closed before a complete reply";
            return reply;
        }
    }
}

}  // namespace kvx::interop
