// Text as the tool handles it: UTF-8 inside, BSTRs (UTF-16) at the component's interface, one
// line per output record.
#ifndef KVXCPS_TOOL_TEXT_H
#define KVXCPS_TOOL_TEXT_H

#include <kvxcps/kvxcps.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kvxtool {

// ASCII letters match either case; every other byte only itself.
bool AsciiEqualNoCase(std::string_view a, std::string_view b);

// Appends code point `c` (at most U+10FFFF) as UTF-8.
void AppendUtf8(std::string& out, uint32_t c);
// Ill-formed input (a bad UTF-8 sequence, a lone surrogate) becomes U+FFFD.
std::u16string Utf16FromUtf8(std::string_view text);
std::string Utf8FromUtf16(std::u16string_view text);
// The text of a BSTR; empty for null.
std::string Utf8(BSTR text);

// One BSTR, owned: made from UTF-8, or written by a method through out().
class OwnedBstr {
public:
    OwnedBstr() = default;
    explicit OwnedBstr(std::string_view utf8);
    ~OwnedBstr() { SysFreeString(bstr_); }
    OwnedBstr(OwnedBstr&& other) noexcept : bstr_(other.bstr_) { other.bstr_ = nullptr; }
    OwnedBstr& operator=(OwnedBstr&& other) noexcept;
    OwnedBstr(const OwnedBstr&) = delete;
    OwnedBstr& operator=(const OwnedBstr&) = delete;

    BSTR get() const { return bstr_; }
    // Frees the text held, for a method to write a new one.
    BSTR* out();
    std::string utf8() const { return Utf8(bstr_); }

private:
    BSTR bstr_ = nullptr;
};

// A text for one plain output line: control characters (a title with a newline or a tab)
// become spaces, so that every record stays one line of tab-separated fields.
std::string OneLine(std::string_view text);
// Appends OneLine(text).
void AppendOneLine(std::string& out, std::string_view text);
// Appends `text` as a JSON string, byte for byte as JsonLine writes one: quoted, the quotation
// mark, the backslash and control characters escaped, everything else (UTF-8 included) as is.
// False, with `out` as it was, when `text` is not well-formed UTF-8, which JsonLine replaces
// and this does not.
bool AppendJsonString(std::string& out, std::string_view text);
// `value` as one JSON Lines record; invalid UTF-8 is replaced, not thrown on.
std::string JsonLine(const nlohmann::json& value);
std::string JsonLine(const nlohmann::ordered_json& value);

// Decimal digits only, no sign or space, at most 19 of them (so any fits 64 bits).
std::optional<uint64_t> ParseDecimal(std::string_view text);

}  // namespace kvxtool

#endif  // KVXCPS_TOOL_TEXT_H
