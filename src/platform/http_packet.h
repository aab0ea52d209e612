// Builds the bytes of an HTTP/1.x request or status message: the start line, then each header
// as name ": " value in the order added, each line ended by CR LF, then an empty line, then the
// body if one was set. Nothing is added on its own: a caller that sends a body adds its
// Content-Length itself.
//
// The path of a request is sent as appendRequestTarget (platform/text.h) encodes it, so a path
// taken from the network cannot break the request line or smuggle a header line into it. Other
// pieces that could change the message's framing are refused rather than sent: an empty path,
// a method or header name that is not an HTTP token, a reason or header value with CR, LF or
// NUL. A refused piece makes the packet invalid for good, and an invalid packet serialises to
// nullopt.
#ifndef KVXCPS_PLATFORM_HTTP_PACKET_H
#define KVXCPS_PLATFORM_HTTP_PACKET_H

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kvx::platform {

class HttpPacket {
public:
    // "GET /path HTTP/1.1"
    static HttpPacket request(std::string_view method, std::string_view path, std::string_view version = "1.1");
    // "HTTP/1.1 200 OK"
    static HttpPacket status(int code, std::string_view reason, std::string_view version = "1.1");

    // False when the header was refused (the packet is then invalid).
    bool addHeader(std::string_view name, std::string_view value);
    void setBody(std::string body) { body_ = std::move(body); }

    bool valid() const { return valid_; }
    const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
    const std::string& body() const { return body_; }

    // The message bytes, or nullopt when some piece was refused.
    std::optional<std::string> serialize() const;

private:
    HttpPacket() = default;

    std::string startLine_;
    std::vector<std::pair<std::string, std::string>> headers_;
    std::string body_;
    bool valid_ = true;
};

}  // namespace kvx::platform

#endif  // KVXCPS_PLATFORM_HTTP_PACKET_H
