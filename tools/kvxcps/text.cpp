#include "text.h"

#include <algorithm>
#include <utility>

namespace kvxtool {
namespace {

constexpr uint32_t kReplacement = 0xFFFD;
constexpr std::size_t kMaxDecimalDigits = 19;

bool isSurrogate(uint32_t c)
{
    return c >= 0xD800 && c <= 0xDFFF;
}

}  // namespace

bool AsciiEqualNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

void AppendUtf8(std::string& out, uint32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::u16string Utf16FromUtf8(std::string_view text)
{
    std::u16string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        uint32_t c = kReplacement;
        std::size_t length = 1;
        uint32_t minimum = 0;
        if (byte < 0x80) {
            c = byte;
        } else if (byte >= 0xC2 && byte <= 0xDF) {
            length = 2, c = byte & 0x1F, minimum = 0x80;
        } else if (byte >= 0xE0 && byte <= 0xEF) {
            length = 3, c = byte & 0x0F, minimum = 0x800;
        } else if (byte >= 0xF0 && byte <= 0xF4) {
            length = 4, c = byte & 0x07, minimum = 0x10000;
        }
        if (length > 1) {
            std::size_t k = 1;
            for (; k < length && i + k < text.size(); ++k) {
                const auto next = static_cast<unsigned char>(text[i + k]);
                if ((next & 0xC0) != 0x80) break;
                c = (c << 6) | (next & 0x3F);
            }
            // An overlong, truncated or out-of-range sequence is one U+FFFD for the bytes read.
            if (k < length || c < minimum || c > 0x10FFFF || isSurrogate(c)) {
                c = kReplacement;
                length = std::max<std::size_t>(k, 1);
            }
        }
        i += length;
        if (c >= 0x10000) {
            out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
    }
    return out;
}

std::string Utf8FromUtf16(std::u16string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        uint32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
        } else if (isSurrogate(c)) {
            c = kReplacement;
        }
        AppendUtf8(out, c);
    }
    return out;
}

std::string Utf8(BSTR text)
{
    return text ? Utf8FromUtf16(std::u16string_view(text, SysStringLen(text))) : std::string();
}

OwnedBstr::OwnedBstr(std::string_view utf8)
{
    const std::u16string units = Utf16FromUtf8(utf8);
    bstr_ = SysAllocStringLen(units.data(), static_cast<UINT>(units.size()));
}

OwnedBstr& OwnedBstr::operator=(OwnedBstr&& other) noexcept
{
    std::swap(bstr_, other.bstr_);
    return *this;
}

BSTR* OwnedBstr::out()
{
    SysFreeString(bstr_);
    bstr_ = nullptr;
    return &bstr_;
}

std::string OneLine(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    return out;
}

std::string JsonLine(const nlohmann::json& value)
{
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string JsonLine(const nlohmann::ordered_json& value)
{
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<uint64_t> ParseDecimal(std::string_view text)
{
    if (text.empty() || text.size() > kMaxDecimalDigits) return std::nullopt;
    uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return value;
}

}  // namespace kvxtool
