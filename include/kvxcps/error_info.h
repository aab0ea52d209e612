// Why a method of the component failed: COM's per-thread error record.
//
// When a method of the component fails, the calling thread gets an error record that says why;
// every HRESULT stays what the method returns. A host takes the record with GetErrorInfo (an
// export of libkvxcps.so; kvxcps::GetErrorInfoOf finds it through any object of the module)
// right after the failed call, on the same thread. The record is the module's IErrorInfo: its
// description is the reason in a few words ("701 No such object", "HTTP 404 Not Found",
// "Connection refused"), and IKVXErrorInfo, reached by QueryInterface on it, gives the parts:
// the step that failed (the action or transfer method, or a step within one), the UPnP
// errorCode and errorDescription of a SOAP fault, the HTTP status of a reply outside 2xx, and
// the system's error number (errno). Every method that starts clears the thread's record, so
// a record is only ever the one of the thread's last failed call. Taking it clears it too.
//
// Transfers fail on the component's worker threads, after UploadFile or DownloadFile have
// returned; their outcome event (UPnPEvent_TransferComplete) carries the same description in its
// second text when the result is a failure.
#ifndef KVXCPS_ERROR_INFO_H
#define KVXCPS_ERROR_INFO_H

#include <kvxcps/com.h>

// COM's IErrorInfo, in its slot order.
// {1CF2B120-547D-101B-8E65-08002B2BD119}
inline constexpr IID IID_IErrorInfo = {0x1CF2B120, 0x547D, 0x101B, {0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19}};

struct IErrorInfo : IUnknown {
    // The interface that defined the error: IID_IKVXCPS.
    virtual HRESULT STDMETHODCALLTYPE GetGUID(GUID* pGUID) = 0;
    // The ProgID of the class that raised it: "KVXCPS.KVXCPS".
    virtual HRESULT STDMETHODCALLTYPE GetSource(BSTR* pBstrSource) = 0;
    // "STEP failed: REASON".
    virtual HRESULT STDMETHODCALLTYPE GetDescription(BSTR* pBstrDescription) = 0;
    // No help file: an empty string, and context 0.
    virtual HRESULT STDMETHODCALLTYPE GetHelpFile(BSTR* pBstrHelpFile) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetHelpContext(DWORD* pdwHelpContext) = 0;

protected:
    ~IErrorInfo() = default;
};

// The parts of a kvxcps error record. A part the failure does not have gives S_FALSE with the
// out-parameters set to 0 and null.
// {0BF31C28-22A1-48BA-88D4-4006FB092AAD}
inline constexpr IID IID_IKVXErrorInfo = {0x0BF31C28, 0x22A1, 0x48BA, {0x88, 0xD4, 0x40, 0x06, 0xFB, 0x09, 0x2A, 0xAD}};

struct IKVXErrorInfo : IErrorInfo {
    // What failed: "Browse", "DownloadFile", "connect to 10.77.0.11:8200".
    virtual HRESULT STDMETHODCALLTYPE GetStep(BSTR* pBstrStep) = 0;
    // The reason alone: "701 No such object".
    virtual HRESULT STDMETHODCALLTYPE GetReason(BSTR* pBstrReason) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetUpnpError(LONG* plErrorCode, BSTR* pBstrErrorDescription) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetHttpStatus(LONG* plStatus, BSTR* pBstrReasonPhrase) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetSystemError(LONG* plErrno) = 0;

protected:
    ~IKVXErrorInfo() = default;
};

extern "C" {
// The calling thread's error record, handed over with one reference (and cleared): S_OK, or
// S_FALSE with *ppErrorInfo null when there is none; E_INVALIDARG when dwReserved is not 0,
// E_POINTER for a null pointer.
KVXCPS_API HRESULT GetErrorInfo(ULONG dwReserved, IErrorInfo** ppErrorInfo);
}

#endif  // KVXCPS_ERROR_INFO_H
