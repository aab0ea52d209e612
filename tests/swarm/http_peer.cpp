/*
 * Turns the bytes a simulated server receives into requests and builds its replies, working on
 * buffers alone. ParseRequest keeps no state, so it can be called again from the start whenever
 * more bytes have come in: it looks for the end of the head, parses the request line and headers,
 * then checks that the body is there in full. BuildReply joins an answer into one string, and
 * ReplyStatus reads the code of an answer that comes back.
 */
#include "swarm/http_peer.h"

#include <cctype>
#include <charconv>

namespace kvx::swarm {

bool IEquals(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    // tolower is undefined for negative values other than EOF, and a plain char above 127 may be
    // negative, hence the casts to unsigned char.
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::string HttpRequest::header(std::string_view name) const
{
    for (const auto& [key, value] : headers)
        if (IEquals(key, name)) return value;
    return {};
}

bool HttpRequest::has(std::string_view name) const
{
    for (const auto& entry : headers)
        if (IEquals(entry.first, name)) return true;
    return false;
}

namespace {

std::string_view trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

bool parseRequestLine(std::string_view line, HttpRequest& request)
{
    const std::size_t first = line.find(' ');
    // Without a first space this search starts at npos and fails too, so first + 1 is never
    // computed from npos.
    const std::size_t second = line.find(' ', first == std::string_view::npos ? first : first + 1);
    if (first == std::string_view::npos || second == std::string_view::npos) return false;
    request.method = std::string(line.substr(0, first));
    request.target = std::string(line.substr(first + 1, second - first - 1));
    return trim(line.substr(second + 1)).starts_with("HTTP/1.");
}

bool parseHeaders(std::string_view lines, HttpRequest& request)
{
    while (!lines.empty()) {
        const std::size_t end = lines.find("\r\n");
        const std::string_view line = lines.substr(0, end);
        lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 2);
        if (line.empty()) continue;
        const std::size_t colon = line.find(':');
        // A line without a colon, or with nothing before it, makes the whole request malformed.
        if (colon == std::string_view::npos || colon == 0) return false;
        request.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                     std::string(trim(line.substr(colon + 1))));
    }
    return true;
}

}  // namespace

ParseState ParseRequest(std::string_view bytes, HttpRequest& request)
{
    const std::size_t headEnd = bytes.find("\r\n\r\n");
    // Past the limit without an empty line the request is given up, so a caller that waits for
    // more does not wait for ever.
    if (headEnd == std::string_view::npos)
        return bytes.size() > kMaxRequestHeadBytes ? ParseState::Malformed : ParseState::Incomplete;
    if (headEnd > kMaxRequestHeadBytes) return ParseState::Malformed;
    HttpRequest parsed;
    const std::string_view head = bytes.substr(0, headEnd);
    const std::size_t lineEnd = head.find("\r\n");
    if (!parseRequestLine(head.substr(0, lineEnd), parsed)) return ParseState::Malformed;
    if (lineEnd != std::string_view::npos && !parseHeaders(head.substr(lineEnd + 2), parsed))
        return ParseState::Malformed;
    std::size_t length = 0;
    if (const std::string text = parsed.header("Content-Length"); !text.empty()) {
        // The number must fill the whole value: "12x" stops early, "-1" does not parse as unsigned
        // and an overflow sets error. The limit also keeps bodyStart + length from wrapping.
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
        if (error != std::errc{} || end != text.data() + text.size() || length > kMaxRequestBodyBytes)
            return ParseState::Malformed;
    }
    const std::size_t bodyStart = headEnd + 4;
    if (bytes.size() < bodyStart + length) return ParseState::Incomplete;
    parsed.body = std::string(bytes.substr(bodyStart, length));
    // Only a complete request reaches the caller's object; until then it stays as it was. Bytes
    // after the body are ignored.
    request = std::move(parsed);
    return ParseState::Complete;
}

std::string BuildReply(int status, std::string_view reason, const std::vector<std::string>& headers,
                       std::string_view body)
{
    std::string reply = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
    for (const std::string& line : headers) reply += line + "\r\n";
    reply += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    reply += body;
    return reply;
}

std::optional<int> ReplyStatus(std::string_view bytes)
{
    const std::size_t end = bytes.find("\r\n");
    if (end == std::string_view::npos || !bytes.starts_with("HTTP/1.")) return std::nullopt;
    const std::size_t space = bytes.find(' ');
    // Three characters must fit between the space and the line break: in "HTTP/1.1 200" the space
    // is at 8 and end is 12, which just passes.
    if (space == std::string_view::npos || space + 4 > end) return std::nullopt;
    int status = 0;
    const auto [ptr, error] = std::from_chars(bytes.data() + space + 1, bytes.data() + space + 4, status);
    if (error != std::errc{} || ptr != bytes.data() + space + 4) return std::nullopt;
    return status;
}

}  // namespace kvx::swarm
