/*
 * Hands the failure noted for the calling thread to a COM client. GetErrorInfo takes it from the
 * HTTP layer and moves it into a new ErrorInfo, which answers the general IErrorInfo questions as
 * well as finer ones: step, reason, UPnP error, HTTP status and system error. The stored failure
 * is const and the count atomic, so the object can be read from several threads. Each text is made
 * afresh for its call and is the caller's to free.
 */
#include "component/error_info.h"

#include <kvxcps/interfaces.h>

#include <atomic>
#include <new>
#include <utility>

#include "platform/com/bstr.h"
#include "platform/com/module_lock.h"

namespace kvx::component {
namespace {

constexpr char kSource[] = "KVXCPS.KVXCPS";

// A text into a caller's BSTR; E_POINTER for a null pointer, E_OUTOFMEMORY when no copy can be
// made.
HRESULT giveText(BSTR* out, const std::string& text)
{
    if (out == nullptr) return E_POINTER;
    *out = com::bstrFromUtf8(text);
    return *out != nullptr ? S_OK : E_OUTOFMEMORY;
}

class ErrorInfo final : public IKVXErrorInfo {
public:
    explicit ErrorInfo(http::Failure failure) : failure_(std::move(failure)) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override
    {
        if (ppv == nullptr) return E_POINTER;
        // One pointer answers all three IDs, so a query for IUnknown gives the same address from
        // whichever interface it is made, as COM identity asks.
        if (riid == IID_IUnknown || riid == IID_IErrorInfo || riid == IID_IKVXErrorInfo) {
            *ppv = static_cast<IKVXErrorInfo*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override
    {
        // Kept in a local because refs_ is gone once the object is deleted.
        const ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }

    HRESULT STDMETHODCALLTYPE GetGUID(GUID* pGUID) override
    {
        if (pGUID == nullptr) return E_POINTER;
        *pGUID = IID_IKVXCPS;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetSource(BSTR* out) override { return giveText(out, kSource); }
    HRESULT STDMETHODCALLTYPE GetDescription(BSTR* out) override
    {
        return giveText(out, http::DescribeFailure(failure_));
    }
    HRESULT STDMETHODCALLTYPE GetHelpFile(BSTR* out) override { return giveText(out, ""); }
    HRESULT STDMETHODCALLTYPE GetHelpContext(DWORD* out) override
    {
        if (out == nullptr) return E_POINTER;
        *out = 0;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetStep(BSTR* out) override { return giveText(out, http::FailedStep(failure_)); }
    HRESULT STDMETHODCALLTYPE GetReason(BSTR* out) override { return giveText(out, failure_.reason); }
    HRESULT STDMETHODCALLTYPE GetUpnpError(LONG* code, BSTR* description) override
    {
        return part(failure_.upnpErrorCode, failure_.upnpErrorDescription, code, description);
    }
    HRESULT STDMETHODCALLTYPE GetHttpStatus(LONG* status, BSTR* reason) override
    {
        return part(failure_.httpStatus, failure_.httpReason, status, reason);
    }
    HRESULT STDMETHODCALLTYPE GetSystemError(LONG* error) override
    {
        if (error == nullptr) return E_POINTER;
        *error = failure_.systemError.value_or(0);
        // The result tells a noted error from none, since the number is 0 when nothing was noted.
        return failure_.systemError ? S_OK : S_FALSE;
    }

private:
    ~ErrorInfo() = default;

    // A number with its text: S_OK when the failure has it, S_FALSE (0 and null) when not.
    static HRESULT part(const std::optional<int32_t>& number, const std::string& text, LONG* outNumber, BSTR* outText)
    {
        // Both pointers are checked before either is written. If the text cannot be copied later,
        // the number stays set beside a null text and the result is E_OUTOFMEMORY.
        if (outNumber == nullptr || outText == nullptr) return E_POINTER;
        *outNumber = number.value_or(0);
        *outText = nullptr;
        if (!number) return S_FALSE;
        return giveText(outText, text);
    }

    com::ModuleLock moduleLock_;  // the module's code must stay while a host holds a record
    // Starts at 1 for the caller of MakeErrorInfo; GetErrorInfo passes that reference to its
    // client without another AddRef.
    std::atomic<ULONG> refs_{1};
    const http::Failure failure_;
};

}  // namespace

IKVXErrorInfo* MakeErrorInfo(http::Failure failure)
{
    return new (std::nothrow) ErrorInfo(std::move(failure));
}

}  // namespace kvx::component

extern "C" KVXCPS_API HRESULT GetErrorInfo(ULONG dwReserved, IErrorInfo** ppErrorInfo)
{
    if (ppErrorInfo == nullptr) return E_POINTER;
    *ppErrorInfo = nullptr;
    if (dwReserved != 0) return E_INVALIDARG;
    // Taken only after the arguments are checked, so a refused call leaves the failure in place
    // for the next one. No failure is S_FALSE with a null record, not an error.
    std::optional<kvx::http::Failure> failure = kvx::http::TakeFailure();
    if (!failure) return S_FALSE;
    try {
        *ppErrorInfo = kvx::component::MakeErrorInfo(std::move(*failure));
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return *ppErrorInfo != nullptr ? S_OK : E_OUTOFMEMORY;
}
