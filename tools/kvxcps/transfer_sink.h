// The sink of one transfer command: receives the transfer events of one local file and hands
// them to the command's waiting thread, which shows the progress and takes the outcome.
//
// It lives on the command's stack, but the component's worker thread holds a reference on it
// while it calls it, and gives that back only after the call returns, when the waiting thread
// may already be on its way out. So the command waits (SinkBase::waitUnreferenced) for the
// worker's reference to come back before the sink goes.
#ifndef KVXCPS_TOOL_TRANSFER_SINK_H
#define KVXCPS_TOOL_TRANSFER_SINK_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "printing_sink.h"
#include "progress_view.h"

namespace kvxtool {

// The worker's own waits are bounded (a silent server fails it within a few minutes), so a
// transfer that reports nothing for this long has gone wrong in a way no event will tell.
inline constexpr auto kTransferStallLimit = std::chrono::seconds(300);

// The direction a TransferComplete event carries.
inline constexpr uint32_t kUploadDirection = 1;
inline constexpr uint32_t kDownloadDirection = 2;

class TransferSink final : public SinkBase {
public:
    TransferSink(std::string path, uint32_t direction) : path_(std::move(path)), direction_(direction) {}

    HRESULT STDMETHODCALLTYPE OnEventHandler(LONG id, BSTR, BSTR p1, BSTR p2, ULONG u1, ULONG u2) override;

    // Waits for the outcome, showing the progress; none when nothing came for kTransferStallLimit
    // or when `interrupted` (asked a few times a second, when given) said to stop.
    std::optional<int32_t> wait(ProgressView& view, const std::function<bool()>& interrupted = {});

    // The bytes moved so far, as last reported.
    uint64_t done();
    // Why the transfer failed, as its outcome event said; empty when it did not say.
    std::string reason();

private:
    const std::string path_;
    const uint32_t direction_;
    std::mutex lock_;
    std::condition_variable changed_;
    uint64_t done_ = 0, total_ = 0;
    bool fresh_ = false;
    std::optional<int32_t> result_;
    std::string reason_;
};

}  // namespace kvxtool

#endif  // KVXCPS_TOOL_TRANSFER_SINK_H
