// Owning BSTR handles and the UTF-8 conversions of the component's strings.
//
// A BSTR is made and freed only by the Sys* functions of <kvxcps/com.h>. Functions here that
// return a raw BSTR hand its ownership to the caller, who frees it with SysFreeString (or
// gives it to a Bstr).
#ifndef KVXCPS_PLATFORM_COM_BSTR_H
#define KVXCPS_PLATFORM_COM_BSTR_H

#include <kvxcps/com.h>

#include <string>
#include <string_view>

#include "platform/owned_bytes.h"

namespace kvx::com {

// The longest BSTR the Sys* functions make: its byte length must fit the 32-bit prefix.
inline constexpr UINT kMaxBstrUnits = 0x7FFFFFFFu;

// Owns one BSTR (or none). Move-only; frees on destruction.
class Bstr {
public:
    Bstr() = default;
    // Takes ownership of `owned`.
    explicit Bstr(BSTR owned) noexcept : bstr_(owned) {}
    ~Bstr() { SysFreeString(bstr_); }
    Bstr(Bstr&& other) noexcept : bstr_(other.release()) {}
    Bstr& operator=(Bstr&& other) noexcept
    {
        if (this != &other) reset(other.release());
        return *this;
    }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;

    static Bstr fromUtf8(std::string_view utf8);

    BSTR get() const noexcept { return bstr_; }
    UINT length() const noexcept { return SysStringLen(bstr_); }
    explicit operator bool() const noexcept { return bstr_ != nullptr; }

    // Gives up ownership without freeing.
    [[nodiscard]] BSTR release() noexcept
    {
        BSTR b = bstr_;
        bstr_ = nullptr;
        return b;
    }
    // Frees the current string and takes ownership of `owned`.
    void reset(BSTR owned = nullptr) noexcept
    {
        if (owned == bstr_) return;
        SysFreeString(bstr_);
        bstr_ = owned;
    }
    // For a BSTR* out-parameter: frees the current string and returns where the callee writes
    // the new one.
    BSTR* out() noexcept
    {
        reset();
        return &bstr_;
    }

    std::string utf8() const;

private:
    BSTR bstr_ = nullptr;
};

// A new BSTR holding `utf8` in UTF-16 (ill-formed sequences become U+FFFD). An empty text
// gives an empty, non-null BSTR; null only when memory runs out.
BSTR bstrFromUtf8(std::string_view utf8);

// The room a block must keep before a UTF-8 text of `textBytes` bytes for bstrFromUtf8InBlock
// to convert the text where it lies: the BSTR's length prefix, one unit for each byte, and the
// lead the conversion's writing may take on its reading.
std::size_t bstrRoomBefore(std::size_t textBytes) noexcept;

// bstrFromUtf8 for a text that lies in `bytes`'s block at least bstrRoomBefore(utf8.size())
// bytes from its start (a reply body received with that room before it): the text is converted
// to the start of that same block, which is then shrunk to the BSTR, so that a text of
// megabytes and its BSTR never take two blocks at once. A text anywhere else is converted into
// a new BSTR. The block is given up either way.
BSTR bstrFromUtf8InBlock(platform::OwnedBytes bytes, std::string_view utf8);

// The whole BSTR (embedded NULs included, as its length prefix says) in UTF-8; "" for null.
std::string utf8FromBstr(BSTR bstr);

// The units of a BSTR as its length prefix gives them; empty for null.
std::u16string_view bstrView(BSTR bstr);

}  // namespace kvx::com

#endif  // KVXCPS_PLATFORM_COM_BSTR_H
