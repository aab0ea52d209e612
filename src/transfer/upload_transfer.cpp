/*
 * Sends one file through the platform's HTTP client and thins out the progress it reports. A
 * client must be opened before it uploads; its destructor closes it, and the host, if given, knows
 * the handle for that time. During the request the client's counts pass through a throttle on the
 * stack of upload, which sees to it that a successful transfer ends with one final report.
 */
#include "transfer/upload_transfer.h"

#include "platform/transfer_client.h"
#include "transfer/transfer_failure.h"
#include "transfer/upload.h"

namespace kvx::xfer {

void ProgressThrottle::update(uint64_t done, uint64_t total, Clock::time_point now)
{
    if (ended_) return;
    const bool end = total > 0 && done >= total;
    // With reports at 0 ms and then calls at 40 and 100 ms, the second is dropped and the third
    // goes. A total of 0 never counts as the end here.
    if (!end && reported_ && now - last_ < kProgressInterval) return;
    reported_ = true;
    ended_ = end;
    last_ = now;
    report_(done, total);
}

void ProgressThrottle::finish(uint64_t done, uint64_t total)
{
    if (ended_) return;
    ended_ = true;
    report_(done, total);
}

TransferClient::~TransferClient()
{
    if (handle_ == 0) return;
    // Detached before the close, so that the host no longer holds a handle that is gone.
    if (host_) host_->Detach(handle_);
    platform::PHD_closeHttpClient(&handle_);
}

bool TransferClient::open()
{
    const platform::PHD_ClientConfig config{0, 10};
    handle_ = 0;
    if (platform::InitParvaHttpClient(&handle_, &config) <= 0 || handle_ == 0) return false;
    if (host_) host_->Attach(handle_);
    return true;
}

int32_t TransferClient::upload(const std::string& url, const std::string& filePath, const std::string& mimeType,
                               const std::string& protocolInfo, uint64_t size,
                               const std::function<void(uint64_t, uint64_t)>& progress)
{
    platform::PHD_Request request{};
    request.kind = platform::kPhdKindUpload;
    request.url = platform::PHD_attachText(handle_, url.c_str());
    request.filePath = platform::PHD_attachText(handle_, filePath.c_str());
    request.mimeType = platform::PHD_attachText(handle_, mimeType.c_str());
    request.protocolInfo = platform::PHD_attachText(handle_, protocolInfo.c_str());
    if (!request.url || !request.filePath || !request.mimeType || !request.protocolInfo) return kUploadRequestRecord;

    ProgressThrottle throttle(progress);
    throttle.update(0, size);
    platform::PHD_setUploadProgress(handle_, [&](uint64_t done, uint64_t total) { throttle.update(done, total); });
    const int32_t result = platform::PHD_issueUploadRequest(handle_, &request);
    // The callback refers to the local throttle, so it is taken out before either return.
    platform::PHD_setUploadProgress(handle_, {});
    if (result <= 0) {
        NoteClientFailure(result, handle_);
        return kUploadTransferFailed;
    }
    // An empty file gives no block to report: its end is reported here.
    throttle.finish(size, size);
    return kUploadOk;
}

}  // namespace kvx::xfer
