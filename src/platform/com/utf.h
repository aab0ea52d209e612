// Conversions between UTF-8 (the text of the network and of the device records) and UTF-16
// (the text of BSTRs). Every conversion accepts any input: an ill-formed sequence becomes
// U+FFFD, one replacement per maximal ill-formed subpart, and nothing is read past the input.
#ifndef KVXCPS_PLATFORM_COM_UTF_H
#define KVXCPS_PLATFORM_COM_UTF_H

#include <string>
#include <string_view>

namespace kvx::com {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// UTF-8 to UTF-16. Overlong forms, encoded surrogates and values above U+10FFFF are ill-formed.
std::u16string utf16FromUtf8(std::string_view utf8);
// The same conversion into `out`, which has room for utf8.size() units (UTF-16 never needs
// more units than UTF-8 has bytes); returns the units written. Runs of ASCII, by far the most
// common text of DIDL-Lite results, go eight bytes at a time. The writing trails the reading:
// once `pos` bytes are read, nothing at or past out + 2 * pos + 32 bytes has been written, so
// `out` may lie before the text in the same block when at least utf8.size() + 32 bytes ahead
// of it.
std::size_t utf16FromUtf8Into(std::string_view utf8, char16_t* out) noexcept;

// UTF-16 to UTF-8. An unpaired surrogate becomes U+FFFD.
std::string utf8FromUtf16(std::u16string_view utf16);

// Valid UTF-8 comes back byte for byte; each ill-formed subpart is replaced by U+FFFD.
std::string sanitizeUtf8(std::string_view utf8);

// Decodes one code point starting at `pos` and moves `pos` past it. An ill-formed subpart
// yields kReplacementChar and moves `pos` past that subpart (at least one byte).
// Precondition: pos < utf8.size().
char32_t decodeUtf8(std::string_view utf8, std::size_t& pos);

// Appends the UTF-8 form of a scalar value (callers pass no surrogates and nothing above
// U+10FFFF).
void appendUtf8(std::string& out, char32_t cp);

}  // namespace kvx::com

#endif  // KVXCPS_PLATFORM_COM_UTF_H
