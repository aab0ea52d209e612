// Why a call failed, kept per thread: what failed (the action or step), and the reason as the
// peer or the system gave it (a SOAP fault's UPnP errorCode and errorDescription, an HTTP
// status, an errno value) or as this code found it (a reply without the output it needs).
//
// The layers that see a failure note it on the calling thread as they return their code; the
// component hands the record to its host as COM's IErrorInfo (component/error_info.h). The
// record never changes a result code: it only says why. A call that starts clears it, so it
// always belongs to the last call of the thread that failed.
#ifndef KVXCPS_HTTP_FAILURE_H
#define KVXCPS_HTTP_FAILURE_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"

namespace kvx::http {

struct Failure {
    std::string method;  // the component's method that failed: "Browse", "DownloadFile"
    std::string step;    // within it, when not the method as a whole: "connect to 10.77.0.11:8200"
    std::string reason;  // for a person: "701 No such object", "HTTP 404 Not Found", "Connection refused"
    std::optional<int32_t> upnpErrorCode;
    std::string upnpErrorDescription;
    std::optional<int32_t> httpStatus;
    std::string httpReason;
    std::optional<int32_t> systemError;  // errno
};

// The reasons of the common kinds, with their fields set.
Failure UpnpFailure(int32_t code, std::string description);
Failure HttpStatusFailure(int32_t status, std::string reason);
Failure SystemFailure(int error);
Failure ProtocolFailure(std::string reason);
// "out of memory": made without allocating, so that it can be noted when memory ran out.
Failure OutOfMemoryFailure() noexcept;
// The waits of an exchange that ran out, each with the value of its bound: "no connection
// within 10 s" (ETIMEDOUT as the system error), "the server sent nothing for 60 s", "the
// exchange took over 300 s".
Failure ConnectTimeoutFailure(platform::Duration bound);
Failure SilenceFailure(platform::Duration bound);
// A send that the peer took nothing of within `bound`: "the server took no data for 60 s".
Failure StalledSendFailure(platform::Duration bound);
Failure TotalTimeFailure(platform::Duration bound);

// The calling thread's record.
void ClearFailure() noexcept;
// Keeps `failure` as the thread's record, with `step` when it names none yet. A record that is
// already there (a lower layer saw the failure first, with more detail) stays as it is. When
// memory for the step runs out, the record says "out of memory".
void NoteFailure(Failure failure, std::string_view step = {}) noexcept;
// NoteFailure(ProtocolFailure(reason), step), for a caller that must not throw: "out of memory"
// when there is no memory for the text.
void NoteReason(std::string_view reason, std::string_view step = {}) noexcept;
// Sets the step of the record there is (the action that the lower layer's failure ended).
void NameFailedStep(std::string_view step) noexcept;
// Ends a failed call of `method` with result `hr`: the record there is gets the method; without
// a record, one that gives the result code is made ("out of memory" for E_OUTOFMEMORY).
void NoteFailedCall(std::string_view method, int32_t hr) noexcept;
const std::optional<Failure>& CurrentFailure() noexcept;
std::optional<Failure> TakeFailure() noexcept;

// What failed: the step, else the method.
const std::string& FailedStep(const Failure& failure);
// "METHOD failed: STEP: REASON", without the parts the failure does not have.
std::string DescribeFailure(const Failure& failure);

// The UPnPError of a SOAP fault body (its errorCode and errorDescription); none when the body
// is no fault or carries none.
std::optional<Failure> ReadSoapFault(std::string_view body);

}  // namespace kvx::http

#endif  // KVXCPS_HTTP_FAILURE_H
