// A plain blocking HTTP/1.1 GET over a socket, for the test's own look at a server's
// description: independent of the library's HTTP client, bounded in time and size.
#ifndef KVXCPS_TESTS_INTEROP_SUPPORT_HTTP_GET_H
#define KVXCPS_TESTS_INTEROP_SUPPORT_HTTP_GET_H

#include <chrono>
#include <cstdint>
#include <string>

namespace kvx::interop {

struct HttpReply {
    int status = 0;  // 0 when no status line arrived
    std::string body;
    std::string error;  // why the exchange failed, empty on success
};

struct HttpUrl {
    std::string host;
    uint16_t port = 80;
    std::string path = "/";
};

// Splits "http://host[:port][/path]"; false for anything else.
bool ParseHttpUrl(const std::string& url, HttpUrl& parsed);

inline constexpr std::size_t kMaxReplyBytes = 4 << 20;

// Sends "GET path HTTP/1.1" with Host (host:port), the given User-Agent and "Connection: close",
// then reads the reply until its Content-Length is met or the server closes.
HttpReply HttpGet(const std::string& url, const std::string& userAgent, std::chrono::milliseconds limit);

}  // namespace kvx::interop

#endif  // KVXCPS_TESTS_INTEROP_SUPPORT_HTTP_GET_H
