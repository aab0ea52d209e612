// Small text helpers shared by the protocol code: ASCII case-insensitive comparison,
// trimming, splitting, strict decimal parsing and the splitting of http URLs.
//
// Everything here works on bytes. Case folding is ASCII only, which is all that header
// names, URL schemes and protocol tokens need.
#ifndef KVXCPS_PLATFORM_TEXT_H
#define KVXCPS_PLATFORM_TEXT_H

#include <charconv>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvx::platform {

char asciiLower(char c);
bool iequals(std::string_view a, std::string_view b);
bool istartsWith(std::string_view text, std::string_view prefix);
// The first position of `word` in `text`, letters compared without regard to case; npos when
// absent or when either is empty.
std::size_t ifind(std::string_view text, std::string_view word);

// Without leading and trailing spaces and horizontal tabs.
std::string_view trim(std::string_view text);

// The pieces between occurrences of `delimiter`, empty pieces included ("a,,b" gives three).
// An empty text gives one empty piece; an empty delimiter gives the whole text. The views
// point into `text`.
std::vector<std::string_view> split(std::string_view text, std::string_view delimiter);

// A whole text as a decimal number: digits only (a leading '-' for signed types), no spaces,
// no '+', nothing after the digits, within the type's range. Otherwise nullopt.
template <std::integral T>
std::optional<T> parseDecimal(std::string_view text)
{
    if (text.empty()) return std::nullopt;
    T value{};
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value, 10);
    if (ec != std::errc{} || ptr != end) return std::nullopt;
    return value;
}

// "http://host[:port][/path]", scheme in any case. The host is the text up to the first '/'
// after the scheme, without its ":port" part (the port follows the last ':'). Port 80 when
// none is given, path "/" when none. An empty host, an empty, non-decimal, zero or too large
// port, or another scheme give nullopt.
struct HttpUrl {
    std::string address;
    uint16_t port = 80;
    std::string path;
};
std::optional<HttpUrl> splitHttpUrl(std::string_view url);

// Appends `path` to `out` as the target of a request line. Every byte that is not visible
// ASCII (control bytes, CR and LF among them, space, DEL, the bytes of non-ASCII characters) is
// percent-encoded; visible bytes, "%" included, pass as they are, so a path that is already
// encoded is not encoded twice. A path taken from a device (a control, event or description
// URL) can then neither break the request line nor add a header line. Every request the
// library sends builds its target here.
void appendRequestTarget(std::string& out, std::string_view path);
std::string requestTarget(std::string_view path);

// Whether `utf8` may stand as XML character data: no control character other than tab, LF and
// CR (U+0001 to U+001F otherwise; NUL included). No escaping can carry those in XML 1.0, so a
// request holding one is one that no server can parse.
bool isXmlText(std::string_view utf8);

// The text with the five XML special characters (& < > " ') replaced by entity references, so
// that it stays one text value inside an element or an attribute.
std::string xmlEscape(std::string_view text);

}  // namespace kvx::platform

#endif  // KVXCPS_PLATFORM_TEXT_H
