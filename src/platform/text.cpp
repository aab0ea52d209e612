/*
 * Compares, cuts and encodes text byte by byte for the protocol code. Prefix tests and word search
 * both rest on one equality test that folds ASCII letters, and URL splitting uses the prefix test
 * for its scheme. Trimming and splitting return views, so the caller's text must outlive them,
 * while URL parts and encoded text are owned strings. The functions share no mutable state and can
 * be called in any order.
 */
#include "platform/text.h"

#include <algorithm>

namespace kvx::platform {
namespace {

constexpr std::string_view kHttpScheme = "http://";
constexpr uint16_t kDefaultHttpPort = 80;
constexpr char kHexDigits[] = "0123456789ABCDEF";

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

}  // namespace

char asciiLower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool iequals(std::string_view a, std::string_view b)
{
    // The sizes must be compared first: std::equal takes its length from `a` alone and would read
    // past the end of a shorter `b`.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return asciiLower(x) == asciiLower(y); });
}

bool istartsWith(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

std::size_t ifind(std::string_view text, std::string_view word)
{
    if (text.empty() || word.empty() || word.size() > text.size()) return std::string_view::npos;
    for (std::size_t i = 0; i + word.size() <= text.size(); ++i) {
        if (iequals(text.substr(i, word.size()), word)) return i;
    }
    return std::string_view::npos;
}

std::string_view trim(std::string_view text)
{
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return text;
}

std::vector<std::string_view> split(std::string_view text, std::string_view delimiter)
{
    std::vector<std::string_view> pieces;
    if (delimiter.empty()) {
        pieces.push_back(text);
        return pieces;
    }
    std::size_t start = 0;
    // With "a," and delimiter ",", the first turn pushes "a" and sets start to 2, the text's size.
    // The find then fails and substr(2) yields the empty last piece instead of throwing.
    for (;;) {
        const std::size_t at = text.find(delimiter, start);
        if (at == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, at - start));
        start = at + delimiter.size();
    }
}

std::optional<HttpUrl> splitHttpUrl(std::string_view url)
{
    if (!istartsWith(url, kHttpScheme)) return std::nullopt;
    const std::string_view rest = url.substr(kHttpScheme.size());
    const std::size_t slash = rest.find('/');
    const std::string_view hostPart = rest.substr(0, slash);
    const std::string_view path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);

    HttpUrl result;
    result.port = kDefaultHttpPort;
    std::string_view host = hostPart;
    if (const std::size_t colon = hostPart.rfind(':'); colon != std::string_view::npos) {
        const auto port = parseDecimal<uint16_t>(hostPart.substr(colon + 1));
        if (!port || *port == 0) return std::nullopt;
        result.port = *port;
        host = hostPart.substr(0, colon);
    }
    if (host.empty()) return std::nullopt;
    result.address = std::string(host);
    result.path = std::string(path);
    return result;
}

void appendRequestTarget(std::string& out, std::string_view path)
{
    for (const char c : path) {
        // Where char is signed, bytes from 0x80 up are negative, and the shift below would index
        // before the digit table. As unsigned, 0xC3 gives digits 12 and 3, so "%C3".
        const auto byte = static_cast<unsigned char>(c);
        if (byte > 0x20 && byte < 0x7F) {
            out += c;
        } else {
            out += '%';
            out += kHexDigits[byte >> 4];
            out += kHexDigits[byte & 0x0F];
        }
    }
}

std::string requestTarget(std::string_view path)
{
    std::string out;
    out.reserve(path.size());
    appendRequestTarget(out, path);
    return out;
}

bool isXmlText(std::string_view utf8)
{
    // A byte below 0x20 is always a character of its own in UTF-8, never part of a sequence.
    return std::none_of(utf8.begin(), utf8.end(), [](char c) {
        // Without the cast, a signed char would put every non-ASCII byte below 0x20 and reject
        // valid text.
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r';
    });
}

std::string xmlEscape(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    // One pass over the input keeps the "&" of an inserted entity from being escaped again. Input
    // that is already escaped does change: "&lt;" becomes "&amp;lt;".
    for (const char c : text) {
        switch (c) {
            case '&':
                out.append("&amp;");
                break;
            case '<':
                out.append("&lt;");
                break;
            case '>':
                out.append("&gt;");
                break;
            case '"':
                out.append("&quot;");
                break;
            case '\'':
                out.append("&apos;");
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace kvx::platform
