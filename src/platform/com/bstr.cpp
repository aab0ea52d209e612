// The exported BSTR functions and the UTF-8 helpers over them.
//
// Memory layout of a BSTR: a 32-bit byte length, then the UTF-16 units, then one NUL unit.
// The BSTR points at the first unit, so it can be read as a NUL-terminated string and its
// length, which may count embedded NULs, is read from the prefix.
#include "platform/com/bstr.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/com/utf.h"

namespace {

using kvx::com::kMaxBstrUnits;

constexpr std::size_t kPrefixBytes = sizeof(uint32_t);
// More than the bytes utf16FromUtf8Into's writing may run ahead of its reading.
constexpr std::size_t kConversionLead = 64;

uint32_t* prefixOf(BSTR b)
{
    return reinterpret_cast<uint32_t*>(reinterpret_cast<char*>(b) - kPrefixBytes);
}

// Allocates room for `units` units plus the terminator, writes prefix and terminator.
BSTR allocateBstr(UINT units)
{
    if (units > kMaxBstrUnits) return nullptr;
    const std::size_t bytes = static_cast<std::size_t>(units) * sizeof(OLECHAR);
    void* block = std::malloc(kPrefixBytes + bytes + sizeof(OLECHAR));
    if (block == nullptr) return nullptr;
    *static_cast<uint32_t*>(block) = static_cast<uint32_t>(bytes);
    BSTR b = reinterpret_cast<BSTR>(static_cast<char*>(block) + kPrefixBytes);
    b[units] = u'\0';
    return b;
}

}  // namespace

extern "C" {

KVXCPS_API BSTR SysAllocStringLen(const OLECHAR* strIn, UINT ui)
{
    BSTR b = allocateBstr(ui);
    if (b == nullptr) return nullptr;
    if (strIn != nullptr)
        std::memcpy(b, strIn, static_cast<std::size_t>(ui) * sizeof(OLECHAR));
    else
        std::memset(b, 0, static_cast<std::size_t>(ui) * sizeof(OLECHAR));
    return b;
}

KVXCPS_API BSTR SysAllocString(const OLECHAR* psz)
{
    if (psz == nullptr) return nullptr;
    std::size_t units = 0;
    while (psz[units] != u'\0') {
        if (units == kMaxBstrUnits) return nullptr;
        ++units;
    }
    return SysAllocStringLen(psz, static_cast<UINT>(units));
}

KVXCPS_API void SysFreeString(BSTR bstrString)
{
    if (bstrString != nullptr) std::free(prefixOf(bstrString));
}

KVXCPS_API UINT SysStringLen(BSTR pbstr)
{
    if (pbstr == nullptr) return 0;
    return *prefixOf(pbstr) / sizeof(OLECHAR);
}

}  // extern "C"

namespace kvx::com {

BSTR bstrFromUtf8(std::string_view utf8)
{
    // Converted straight into the BSTR's own block, sized for the most units the text can
    // give, then shrunk to what it gave: one pass, no intermediate copy.
    if (utf8.size() > kMaxBstrUnits) {
        const std::u16string wide = utf16FromUtf8(utf8);
        if (wide.size() > kMaxBstrUnits) return nullptr;
        return SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
    }
    BSTR b = allocateBstr(static_cast<UINT>(utf8.size()));
    if (b == nullptr) return nullptr;
    const std::size_t units = utf16FromUtf8Into(utf8, b);
    if (units == utf8.size()) return b;
    void* block = std::realloc(prefixOf(b), kPrefixBytes + (units + 1) * sizeof(OLECHAR));
    if (block != nullptr) b = reinterpret_cast<BSTR>(static_cast<char*>(block) + kPrefixBytes);
    *prefixOf(b) = static_cast<uint32_t>(units * sizeof(OLECHAR));
    b[units] = u'\0';
    return b;
}

std::size_t bstrRoomBefore(std::size_t textBytes) noexcept
{
    return kPrefixBytes + textBytes + kConversionLead;
}

BSTR bstrFromUtf8InBlock(platform::OwnedBytes bytes, std::string_view utf8)
{
    const auto start = reinterpret_cast<std::uintptr_t>(bytes.block.get());
    const auto at = reinterpret_cast<std::uintptr_t>(utf8.data());
    const std::size_t blockBytes = bytes.blockBytes();
    const bool inside =
        bytes.block && at >= start && at - start <= blockBytes && utf8.size() <= blockBytes - (at - start);
    if (!inside || at - start < bstrRoomBefore(utf8.size()) || utf8.size() > kMaxBstrUnits) return bstrFromUtf8(utf8);
    // Each byte gives at most one unit, and the writing stays behind the reading by more than the
    // conversion's lead, so no byte is overwritten before it is read.
    char* block = bytes.block.release();
    const std::size_t units = utf16FromUtf8Into(utf8, reinterpret_cast<char16_t*>(block + kPrefixBytes));
    if (void* shrunk = std::realloc(block, kPrefixBytes + (units + 1) * sizeof(OLECHAR)))
        block = static_cast<char*>(shrunk);
    *reinterpret_cast<uint32_t*>(block) = static_cast<uint32_t>(units * sizeof(OLECHAR));
    BSTR b = reinterpret_cast<BSTR>(block + kPrefixBytes);
    b[units] = u'\0';
    return b;
}

std::u16string_view bstrView(BSTR bstr)
{
    if (bstr == nullptr) return {};
    return {bstr, SysStringLen(bstr)};
}

std::string utf8FromBstr(BSTR bstr)
{
    return utf8FromUtf16(bstrView(bstr));
}

Bstr Bstr::fromUtf8(std::string_view utf8)
{
    return Bstr(bstrFromUtf8(utf8));
}

std::string Bstr::utf8() const
{
    return utf8FromBstr(bstr_);
}

}  // namespace kvx::com
