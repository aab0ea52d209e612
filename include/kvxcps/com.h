// The subset of the COM binary interface that kvxcps speaks: fixed-width types, HRESULT codes,
// GUIDs, IUnknown, IClassFactory and the BSTR functions. The widths are those of the Windows
// ABI on purpose: LONG and ULONG are 32-bit here although a Linux `long` is 64-bit, so that every
// ui4 parameter keeps its size on both platforms.
#ifndef KVXCPS_COM_H
#define KVXCPS_COM_H

#include <cstddef>
#include <cstdint>

typedef int32_t HRESULT;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef uint32_t UINT;
typedef uint32_t DWORD;
typedef int32_t BOOL;
#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
typedef uintptr_t WPARAM;
typedef intptr_t LPARAM;

// A BSTR points at the first UTF-16 unit of a string that is preceded by a 32-bit byte length
// and followed by a NUL unit. Make and free them only with the Sys* functions below.
typedef char16_t OLECHAR;
typedef OLECHAR* BSTR;
typedef const OLECHAR* LPCOLESTR;

#define STDMETHODCALLTYPE

// Marks the few functions that libkvxcps.so exports; everything else in it is hidden.
#define KVXCPS_API __attribute__((visibility("default")))

#define KVX_HR(x) static_cast<HRESULT>(static_cast<uint32_t>(x))
#define S_OK KVX_HR(0x00000000u)
#define S_FALSE KVX_HR(0x00000001u)
#define E_NOTIMPL KVX_HR(0x80004001u)
#define E_NOINTERFACE KVX_HR(0x80004002u)
#define E_POINTER KVX_HR(0x80004003u)
#define E_ABORT KVX_HR(0x80004004u)
#define E_FAIL KVX_HR(0x80004005u)
#define E_UNEXPECTED KVX_HR(0x8000FFFFu)
#define E_ACCESSDENIED KVX_HR(0x80070005u)
#define E_OUTOFMEMORY KVX_HR(0x8007000Eu)
#define E_INVALIDARG KVX_HR(0x80070057u)
#define CLASS_E_NOAGGREGATION KVX_HR(0x80040110u)
#define CLASS_E_CLASSNOTAVAILABLE KVX_HR(0x80040111u)
#define REGDB_E_CLASSNOTREG KVX_HR(0x80040154u)
#define REGDB_E_READREGDB KVX_HR(0x80040150u)
#define REGDB_E_WRITEREGDB KVX_HR(0x80040151u)
#define SELFREG_E_TYPELIB KVX_HR(0x80040200u)
#define SELFREG_E_CLASS KVX_HR(0x80040201u)

#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
#define FAILED(hr) (static_cast<HRESULT>(hr) < 0)

struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
typedef GUID IID;
typedef GUID CLSID;
typedef const GUID& REFGUID;
typedef const IID& REFIID;
typedef const CLSID& REFCLSID;

constexpr bool operator==(const GUID& a, const GUID& b) noexcept
{
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i]) return false;
    return true;
}
constexpr bool operator!=(const GUID& a, const GUID& b) noexcept
{
    return !(a == b);
}

inline constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

struct IUnknown {
    virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) = 0;
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;

protected:
    ~IUnknown() = default;  // objects are destroyed through Release, never through delete
};

struct IClassFactory : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) = 0;
    virtual HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) = 0;

protected:
    ~IClassFactory() = default;
};

extern "C" {
// Allocates a BSTR holding a copy of the NUL-terminated text; null text gives a null BSTR.
KVXCPS_API BSTR SysAllocString(const OLECHAR* psz);
// Allocates a BSTR of `ui` units copied from `strIn` (left zeroed when `strIn` is null).
KVXCPS_API BSTR SysAllocStringLen(const OLECHAR* strIn, UINT ui);
// Frees a BSTR made by the functions above; null is allowed.
KVXCPS_API void SysFreeString(BSTR bstrString);
// Number of UTF-16 units in the BSTR, 0 for null.
KVXCPS_API UINT SysStringLen(BSTR pbstr);
}

#endif  // KVXCPS_COM_H
