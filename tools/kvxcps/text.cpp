#include "text.h"

#include <algorithm>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kvxtool {
namespace {

constexpr uint32_t kReplacement = 0xFFFD;
constexpr std::size_t kMaxDecimalDigits = 19;

bool isSurrogate(uint32_t c)
{
    return c >= 0xD800 && c <= 0xDFFF;
}

// Writes code point `c` (at most U+10FFFF) as UTF-8 at `o`; where its last byte ended.
char* writeUtf8(char* o, uint32_t c)
{
    if (c < 0x80) {
        *o++ = static_cast<char>(c);
    } else if (c < 0x800) {
        *o++ = static_cast<char>(0xC0 | (c >> 6));
        *o++ = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        *o++ = static_cast<char>(0xE0 | (c >> 12));
        *o++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *o++ = static_cast<char>(0x80 | (c & 0x3F));
    } else {
        *o++ = static_cast<char>(0xF0 | (c >> 18));
        *o++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        *o++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *o++ = static_cast<char>(0x80 | (c & 0x3F));
    }
    return o;
}

bool isHighSurrogate(uint32_t c)
{
    return c >= 0xD800 && c <= 0xDBFF;
}

bool isLowSurrogate(uint32_t c)
{
    return c >= 0xDC00 && c <= 0xDFFF;
}

// Runs of ASCII in UTF-16 are taken kAsciiStep units at a time: asciiStep tells whether the
// units at `p` are all ASCII and, when they are and `o` is not null, writes them there as bytes.
#if defined(__SSE2__)
constexpr std::ptrdiff_t kAsciiStep = 16;
bool asciiStep(const char16_t* p, char* o)
{
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8));
    // A bit of 0xFF80 set in any unit is a unit past ASCII. (The pack below saturates as for
    // signed units, so it alone cannot tell.)
    const __m128i beyond = _mm_and_si128(_mm_or_si128(low, high), _mm_set1_epi16(static_cast<short>(0xFF80)));
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(beyond, _mm_setzero_si128())) != 0xFFFF) return false;
    if (o) _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_packus_epi16(low, high));
    return true;
}
#else
constexpr std::ptrdiff_t kAsciiStep = 4;
bool asciiStep(const char16_t* p, char* o)
{
    uint64_t units;
    std::memcpy(&units, p, sizeof units);
    if ((units & 0xFF80FF80FF80FF80ull) != 0) return false;
    if (o) {
        for (int k = 0; k < 4; ++k) o[k] = static_cast<char>(p[k]);
    }
    return true;
}
#endif

// How many bytes Utf8FromUtf16 writes for `text`.
std::size_t utf8Length(std::u16string_view text)
{
    std::size_t length = 0;
    const char16_t* p = text.data();
    const char16_t* const end = p + text.size();
    while (p < end) {
        for (; end - p >= kAsciiStep && asciiStep(p, nullptr); p += kAsciiStep) length += kAsciiStep;
        if (p == end) break;
        const uint32_t c = *p++;
        if (c < 0x80) {
            length += 1;
        } else if (c < 0x800) {
            length += 2;
        } else if (isHighSurrogate(c) && p < end && isLowSurrogate(*p)) {
            length += 4;
            ++p;
        } else {
            length += 3;  // a lone surrogate too: U+FFFD
        }
    }
    return length;
}

// Eight bytes in one word, for looking at a text eight bytes at a time: kOnes has 1 in every
// byte, kHighBits the top bit of every byte.
constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighBits = 0x8080808080808080ull;

bool anyZeroByte(uint64_t bytes)
{
    return ((bytes - kOnes) & ~bytes & kHighBits) != 0;
}

bool anyByteBelow0x20(uint64_t bytes)
{
    return ((bytes - kOnes * 0x20) & ~bytes & kHighBits) != 0;
}

// Whether any of the eight bytes of `bytes` is one OneLine turns into a space: below 0x20, or
// 0x7F.
bool anyControl(uint64_t bytes)
{
    return anyByteBelow0x20(bytes) || anyZeroByte(bytes ^ (kOnes * 0x7F));
}

// Whether any of the eight bytes of `bytes` is one JSON writes other than as itself: below 0x20,
// a quotation mark, a backslash, or past ASCII (which has to be checked as UTF-8).
bool anyJsonSpecial(uint64_t bytes)
{
    return anyByteBelow0x20(bytes) || (bytes & kHighBits) != 0 || anyZeroByte(bytes ^ (kOnes * '"')) ||
           anyZeroByte(bytes ^ (kOnes * '\\'));
}

// The length of the well-formed UTF-8 sequence that starts at `p` with a byte past ASCII
// (no overlong form, no surrogate, nothing past U+10FFFF); 0 when there is none.
std::size_t utf8SequenceLength(const unsigned char* p, const unsigned char* end)
{
    const unsigned char lead = p[0];
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (static_cast<std::size_t>(end - p) < length || p[1] < low || p[1] > high) return 0;
    for (std::size_t k = 2; k < length; ++k)
        if ((p[k] & 0xC0) != 0x80) return 0;
    return length;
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
    char bytes[4];
    out.append(bytes, static_cast<std::size_t>(writeUtf8(bytes, c) - bytes));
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
    // Measured first, then written in place: no append through the string, nothing held spare.
    std::string out(utf8Length(text), '\0');
    char* o = out.data();
    const char16_t* p = text.data();
    const char16_t* const end = p + text.size();
    while (p < end) {
        for (; end - p >= kAsciiStep && asciiStep(p, o); o += kAsciiStep) p += kAsciiStep;
        if (p == end) break;
        uint32_t c = *p++;
        if (isHighSurrogate(c) && p < end && isLowSurrogate(*p)) {
            c = 0x10000 + ((c - 0xD800) << 10) + (*p++ - 0xDC00);
        } else if (isSurrogate(c)) {
            c = kReplacement;
        }
        o = writeUtf8(o, c);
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

void AppendOneLine(std::string& out, std::string_view text)
{
    const std::size_t start = out.size();
    out.append(text);
    // Eight bytes at a time past words without a control character; through pointers, since a
    // store through out[i] could change the string's own size as far as the compiler knows.
    char* c = out.data() + start;
    char* const end = out.data() + out.size();
    for (uint64_t bytes; end - c >= 8; c += 8) {
        std::memcpy(&bytes, c, sizeof bytes);
        if (!anyControl(bytes)) continue;
        for (int k = 0; k < 8; ++k)
            if (static_cast<unsigned char>(c[k]) < 0x20 || c[k] == 0x7F) c[k] = ' ';
    }
    for (; c != end; ++c)
        if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7F) *c = ' ';
}

bool AppendJsonString(std::string& out, std::string_view text)
{
    static constexpr char kHex[] = "0123456789abcdef";
    const std::size_t start = out.size();
    out += '"';
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = p + text.size();
    while (p < end) {
        const auto* run = p;
        for (uint64_t bytes; end - p >= 8; p += 8) {
            std::memcpy(&bytes, p, sizeof bytes);
            if (anyJsonSpecial(bytes)) break;
        }
        while (p < end && *p >= 0x20 && *p < 0x80 && *p != '"' && *p != '\\') ++p;
        out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
        if (p == end) break;
        const unsigned char c = *p;
        if (c >= 0x80) {
            const std::size_t length = utf8SequenceLength(p, end);
            if (length == 0) {
                out.resize(start);
                return false;
            }
            out.append(reinterpret_cast<const char*>(p), length);
            p += length;
            continue;
        }
        ++p;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default: {
                const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
                out.append(escaped, sizeof escaped);
            }
        }
    }
    out += '"';
    return true;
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
