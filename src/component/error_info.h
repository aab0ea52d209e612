// The error record a failed method leaves its calling thread, as COM's IErrorInfo: the object
// that holds one failure (http/failure.h), and GetErrorInfo, which hands it out.
#ifndef KVXCPS_COMPONENT_ERROR_INFO_H
#define KVXCPS_COMPONENT_ERROR_INFO_H

#include <kvxcps/error_info.h>

#include <string>
#include <utility>

#include "http/failure.h"

namespace kvx::component {

// A new record object for `failure`, with one reference; null without memory.
IKVXErrorInfo* MakeErrorInfo(http::Failure failure);

// A method's call as its thread's error record sees it: the record is cleared as the call
// starts, so that it never tells of an earlier call, named after the method when the call
// fails (http/failure.h), and cleared again when it succeeds (a layer may have noted a failure
// that the call then got past). The result is passed on unchanged.
class RecordedCall {
public:
    explicit RecordedCall(const char* method) : method_(method) { http::ClearFailure(); }
    HRESULT operator()(HRESULT hr) const
    {
        if (FAILED(hr)) {
            http::NoteFailedCall(method_, hr);
        } else {
            http::ClearFailure();
        }
        return hr;
    }
    // Fails the call with `hr`, for `reason`.
    HRESULT refuse(HRESULT hr, std::string reason) const
    {
        http::NoteFailure(http::ProtocolFailure(std::move(reason)));
        return (*this)(hr);
    }

private:
    const char* method_;
};

}  // namespace kvx::component

#endif  // KVXCPS_COMPONENT_ERROR_INFO_H
