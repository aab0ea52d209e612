/*
 * Turns a failure into an http::Failure and leaves it in a record that OutcomeText later takes to
 * build the event text. The three Note functions differ only in where the reason comes from: the
 * client's own detail, an errno value, or a ready sentence.
 */
#include "transfer/transfer_failure.h"

#include "http/failure.h"
#include "platform/transfer_client.h"

namespace kvx::xfer {
namespace {

// Has no case for kPhdHttpStatus, so that code gets the default text when the client holds no
// status.
std::string clientCodeText(int32_t code)
{
    switch (code) {
        case platform::kPhdBadUrl:
            return "the URL is not http://host[:port]/path";
        case platform::kPhdConnectFailed:
            return "the connection failed";
        case platform::kPhdSendFailed:
            return "the request could not be sent";
        case platform::kPhdReceiveFailed:
            return "the connection broke, or the server sent nothing for too long";
        case platform::kPhdBadReply:
            return "the reply is malformed";
        case platform::kPhdTruncated:
            return "the server closed the connection before the end of the body";
        case platform::kPhdFileFailed:
            return "the file cannot be opened or read";
        default:
            return "the transfer client failed (code " + std::to_string(code) + ")";
    }
}

}  // namespace

void NoteClientFailure(int32_t code, uint32_t client)
{
    // Read while the client is still open: callers note the failure before their handle closes it.
    const platform::PhdFailureDetail detail = platform::PHD_failureDetail(client);
    if (code == platform::kPhdHttpStatus && detail.status != 0) {
        http::NoteFailure(http::HttpStatusFailure(detail.status, detail.reason));
    } else if ((code == platform::kPhdConnectFailed || code == platform::kPhdSendFailed) && detail.systemError != 0) {
        http::NoteFailure(http::SystemFailure(detail.systemError));
    } else if (code == platform::kPhdSendFailed && detail.sendIdleMs != 0) {
        // Reached for a failed send only when there is no system error, which takes precedence
        // over the idle time.
        http::NoteFailure(http::StalledSendFailure(platform::Duration(detail.sendIdleMs)));
    } else {
        http::NoteFailure(http::ProtocolFailure(clientCodeText(code)));
    }
}

void NoteSystemFailure(const std::string& step, int error)
{
    http::NoteFailure(http::SystemFailure(error), step);
}

void NoteTransferFailure(const std::string& reason)
{
    http::NoteFailure(http::ProtocolFailure(reason));
}

std::string OutcomeText(const std::string& url, int32_t result)
{
    // Taken before the result is looked at, so a success also clears a reason noted earlier.
    const std::optional<http::Failure> failure = http::TakeFailure();
    if (result == 0) return url;
    if (!failure) return url + "\nresult code " + std::to_string(result);
    // With step "open /tmp/x", the second line reads "open /tmp/x: " and then the reason.
    return url + "\n" + (failure->step.empty() ? failure->reason : failure->step + ": " + failure->reason);
}

}  // namespace kvx::xfer
