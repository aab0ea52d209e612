// The calling thread's error record as a host reads it (GetErrorInfo, then IKVXErrorInfo for
// its parts), taken and so cleared, for the tests of why calls failed.
#ifndef KVXCPS_TESTS_COMMON_ERROR_RECORD_H
#define KVXCPS_TESTS_COMMON_ERROR_RECORD_H

#include <kvxcps/kvxcps.h>

#include <string>

#include "platform/com/bstr.h"
#include "platform/com/com_ptr.h"

namespace kvx::test {

// The parts of the calling thread's record; `present` false when there is none.
struct Record {
    bool present = false;
    std::string description, step, reason;
    LONG upnpCode = 0, httpStatus = 0, systemError = 0;
};

// The text of `value`, which it frees.
inline std::string text(BSTR value)
{
    std::string out = value ? com::utf8FromBstr(value) : "";
    SysFreeString(value);
    return out;
}

inline Record takeRecord()
{
    Record record;
    IErrorInfo* info = nullptr;
    if (GetErrorInfo(0, &info) != S_OK || !info) return record;
    record.present = true;
    BSTR value = nullptr;
    info->GetDescription(&value);
    record.description = text(value);
    com::ComPtr<IKVXErrorInfo> parts;
    if (SUCCEEDED(info->QueryInterface(IID_IKVXErrorInfo, parts.out()))) {
        parts->GetStep(&value);
        record.step = text(value);
        parts->GetReason(&value);
        record.reason = text(value);
        parts->GetUpnpError(&record.upnpCode, &value);
        text(value);
        parts->GetHttpStatus(&record.httpStatus, &value);
        text(value);
        parts->GetSystemError(&record.systemError);
    }
    info->Release();
    return record;
}

}  // namespace kvx::test

#endif  // KVXCPS_TESTS_COMMON_ERROR_RECORD_H
