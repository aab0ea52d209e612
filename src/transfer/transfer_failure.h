// Why a transfer failed, for its outcome event: the transfer client's codes in words, with what
// the peer or the system said (the HTTP status, the connect's errno), noted on the worker's
// thread as the failure happens (http/failure.h), and the text the outcome event carries.
#ifndef KVXCPS_TRANSFER_TRANSFER_FAILURE_H
#define KVXCPS_TRANSFER_TRANSFER_FAILURE_H

#include <cstdint>
#include <string>

namespace kvx::xfer {

// Notes the failure of a transfer client step that returned `code` on `client`.
void NoteClientFailure(int32_t code, uint32_t client);
// Notes a failure of the system call `step` ("open /tmp/x") with the errno value `error`.
void NoteSystemFailure(const std::string& step, int error);
// Notes a failure found by the transfer itself.
void NoteTransferFailure(const std::string& reason);

// The second text of a transfer's outcome event: the URL as it was, and for a failure a line
// feed and the reason the worker's thread noted ("HTTP 404 Not Found"; the result code when
// none was noted). The thread's record is taken.
std::string OutcomeText(const std::string& url, int32_t result);

}  // namespace kvx::xfer

#endif  // KVXCPS_TRANSFER_TRANSFER_FAILURE_H
