/*
 * Collects the pieces of an HTTP message and joins them into one string at the end. The factories
 * and addHeader check each piece as it arrives and record a refusal in valid_, which no later call
 * sets back to true. serialize reads that flag, so a caller may add several headers and test only
 * the final result.
 */
#include "platform/http_packet.h"

#include <algorithm>

#include "platform/text.h"

namespace kvx::platform {
namespace {

constexpr std::string_view kLineEnd = "\r\n";
constexpr int kMinStatus = 100;
constexpr int kMaxStatus = 999;

bool isTokenChar(char c)
{
    // Explicit ranges keep the test independent of the locale and of the sign of char.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), isTokenChar);
}

// Header values and reason phrases may hold spaces and tabs, but nothing that ends a line.
bool isFieldText(std::string_view text)
{
    return std::none_of(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// "1.0", "1.1": a digit, a dot, a digit.
bool isVersion(std::string_view v)
{
    return v.size() == 3 && v[0] >= '0' && v[0] <= '9' && v[1] == '.' && v[2] >= '0' && v[2] <= '9';
}

}  // namespace

HttpPacket HttpPacket::request(std::string_view method, std::string_view path, std::string_view version)
{
    HttpPacket packet;
    // A refused piece still goes into the start line below; only valid_ keeps it from being sent.
    packet.valid_ = isToken(method) && !path.empty() && isVersion(version);
    packet.startLine_.append(method).append(" ");
    appendRequestTarget(packet.startLine_, path);
    packet.startLine_.append(" HTTP/").append(version);
    return packet;
}

HttpPacket HttpPacket::status(int code, std::string_view reason, std::string_view version)
{
    HttpPacket packet;
    // The range keeps the code at three digits: 99 and 1000 are both refused.
    packet.valid_ = code >= kMinStatus && code <= kMaxStatus && isFieldText(reason) && isVersion(version);
    packet.startLine_.append("HTTP/").append(version).append(" ").append(std::to_string(code));
    // The space stays even when the reason is empty, as the status line's syntax requires.
    packet.startLine_.append(" ").append(reason);
    return packet;
}

bool HttpPacket::addHeader(std::string_view name, std::string_view value)
{
    if (!isToken(name) || !isFieldText(value)) {
        valid_ = false;
        return false;
    }
    headers_.emplace_back(std::string(name), std::string(value));
    return true;
}

std::optional<std::string> HttpPacket::serialize() const
{
    if (!valid_) return std::nullopt;
    std::string out;
    std::size_t size = startLine_.size() + 2 * kLineEnd.size() + body_.size();
    // The 2 counts ": ", so Host with value "a" adds 4 + 2 + 1 + 2 = 9 bytes.
    for (const auto& [name, value] : headers_) size += name.size() + 2 + value.size() + kLineEnd.size();
    out.reserve(size);
    out.append(startLine_).append(kLineEnd);
    for (const auto& [name, value] : headers_) out.append(name).append(": ").append(value).append(kLineEnd);
    out.append(kLineEnd);
    out.append(body_);
    return out;
}

}  // namespace kvx::platform
