#include "platform/com/utf.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kvx::com {

namespace {

constexpr bool isContinuation(unsigned char b)
{
    return (b & 0xC0) == 0x80;
}

// The range of the second byte allowed after `lead`, which is where overlong forms, encoded
// surrogates and values above U+10FFFF are told apart from valid sequences. The third and
// fourth bytes are plain continuation bytes.
struct LeadInfo {
    int length;  // 0 when `lead` can start no sequence
    unsigned char secondLow;
    unsigned char secondHigh;
};

constexpr LeadInfo leadInfo(unsigned char lead)
{
    if (lead < 0x80) return {1, 0, 0};
    if (lead < 0xC2) return {0, 0, 0};  // continuation byte or overlong two-byte lead
    if (lead < 0xE0) return {2, 0x80, 0xBF};
    if (lead == 0xE0) return {3, 0xA0, 0xBF};  // below A0 would be overlong
    if (lead == 0xED) return {3, 0x80, 0x9F};  // A0 and above would be a surrogate
    if (lead < 0xF0) return {3, 0x80, 0xBF};
    if (lead == 0xF0) return {4, 0x90, 0xBF};  // below 90 would be overlong
    if (lead < 0xF4) return {4, 0x80, 0xBF};
    if (lead == 0xF4) return {4, 0x80, 0x8F};  // 90 and above is beyond U+10FFFF
    return {0, 0, 0};
}

constexpr bool isHighSurrogate(char16_t u)
{
    return u >= 0xD800 && u <= 0xDBFF;
}
constexpr bool isLowSurrogate(char16_t u)
{
    return u >= 0xDC00 && u <= 0xDFFF;
}

}  // namespace

char32_t decodeUtf8(std::string_view utf8, std::size_t& pos)
{
    const auto lead = static_cast<unsigned char>(utf8[pos]);
    const LeadInfo info = leadInfo(lead);
    ++pos;
    if (info.length == 1) return lead;
    if (info.length == 0) return kReplacementChar;

    char32_t cp = lead & (0xFF >> (info.length + 1));
    for (int i = 1; i < info.length; ++i) {
        if (pos >= utf8.size()) return kReplacementChar;  // truncated at the end of the input
        const auto b = static_cast<unsigned char>(utf8[pos]);
        const bool fits = i == 1 ? (b >= info.secondLow && b <= info.secondHigh) : isContinuation(b);
        // The offending byte is not consumed: it may start the next sequence.
        if (!fits) return kReplacementChar;
        cp = (cp << 6) | (b & 0x3F);
        ++pos;
    }
    return cp;
}

void appendUtf8(std::string& out, char32_t cp)
{
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::size_t utf16FromUtf8Into(std::string_view utf8, char16_t* out) noexcept
{
    constexpr uint64_t kHighBits = 0x8080808080808080ull;
    const auto* bytes = reinterpret_cast<const unsigned char*>(utf8.data());
    const std::size_t size = utf8.size();
    std::size_t units = 0;
    std::size_t pos = 0;
    while (pos < size) {
#if defined(__SSE2__)
        // Sixteen ASCII bytes at a time while they last, widened with zero bytes.
        const __m128i zero = _mm_setzero_si128();
        while (pos + 16 <= size) {
            const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + pos));
            if (_mm_movemask_epi8(block) != 0) break;
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + units), _mm_unpacklo_epi8(block, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + units + 8), _mm_unpackhi_epi8(block, zero));
            units += 16;
            pos += 16;
        }
#endif
        // Eight ASCII bytes at a time while they last.
        while (pos + 8 <= size) {
            uint64_t block;
            std::memcpy(&block, bytes + pos, sizeof block);
            if (block & kHighBits) break;
            for (int i = 0; i < 8; ++i) out[units + i] = static_cast<char16_t>(bytes[pos + i]);
            units += 8;
            pos += 8;
        }
        if (pos >= size) break;
        if (bytes[pos] < 0x80) {
            out[units++] = static_cast<char16_t>(bytes[pos++]);
            continue;
        }
        const char32_t cp = decodeUtf8(utf8, pos);
        if (cp < 0x10000) {
            out[units++] = static_cast<char16_t>(cp);
        } else {
            const char32_t v = cp - 0x10000;
            out[units++] = static_cast<char16_t>(0xD800 + (v >> 10));
            out[units++] = static_cast<char16_t>(0xDC00 + (v & 0x3FF));
        }
    }
    return units;
}

std::u16string utf16FromUtf8(std::string_view utf8)
{
    std::u16string out(utf8.size(), u'\0');
    out.resize(utf16FromUtf8Into(utf8, out.data()));
    return out;
}

std::string utf8FromUtf16(std::u16string_view utf16)
{
    std::string out;
    out.reserve(utf16.size());
    for (std::size_t i = 0; i < utf16.size(); ++i) {
        const char16_t u = utf16[i];
        if (isHighSurrogate(u) && i + 1 < utf16.size() && isLowSurrogate(utf16[i + 1])) {
            const char32_t cp = 0x10000 + ((char32_t{u} - 0xD800) << 10) + (char32_t{utf16[i + 1]} - 0xDC00);
            appendUtf8(out, cp);
            ++i;
        } else if (isHighSurrogate(u) || isLowSurrogate(u)) {
            appendUtf8(out, kReplacementChar);
        } else {
            appendUtf8(out, u);
        }
    }
    return out;
}

std::string sanitizeUtf8(std::string_view utf8)
{
    std::string out;
    out.reserve(utf8.size());
    std::size_t pos = 0;
    while (pos < utf8.size()) {
        const std::size_t start = pos;
        // A U+FFFD that was in the input re-encodes to the same three bytes, so it needs no
        // telling apart from a replacement.
        if (decodeUtf8(utf8, pos) == kReplacementChar)
            appendUtf8(out, kReplacementChar);
        else
            out.append(utf8.substr(start, pos - start));
    }
    return out;
}

}  // namespace kvx::com
