// The HTTP of the simulated servers: requests as they arrive on a server's listener, the
// replies written back, and the status line of the replies to the NOTIFYs they send.
#ifndef KVXCPS_TESTS_SWARM_HTTP_PEER_H
#define KVXCPS_TESTS_SWARM_HTTP_PEER_H

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kvx::swarm {

inline constexpr std::size_t kMaxRequestHeadBytes = 16 * 1024;
inline constexpr std::size_t kMaxRequestBodyBytes = 1024 * 1024;

struct HttpRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The value of the first header of that name (case-insensitive); empty when absent.
    std::string header(std::string_view name) const;
    bool has(std::string_view name) const;
};

enum class ParseState { Incomplete, Complete, Malformed };

// Parses one request from the start of `bytes` (head ended by an empty line, body by
// Content-Length). Complete fills `request`; Malformed covers bad framing and the limits above.
ParseState ParseRequest(std::string_view bytes, HttpRequest& request);

// A whole reply with Content-Length and "Connection: close"; `headers` go in as given.
std::string BuildReply(int status, std::string_view reason, const std::vector<std::string>& headers,
                       std::string_view body);

// The status code of a reply head in `bytes` once its status line is in; nullopt before that
// or when it is not an HTTP status line.
std::optional<int> ReplyStatus(std::string_view bytes);

bool IEquals(std::string_view a, std::string_view b);

}  // namespace kvx::swarm

#endif  // KVXCPS_TESTS_SWARM_HTTP_PEER_H
