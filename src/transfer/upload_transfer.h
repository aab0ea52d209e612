// The upload's use of the transfer client: one client per upload, closed when the upload ends,
// and the file sent to the importUri in one request, its progress passed on at most about ten
// times a second and once at the end.
#ifndef KVXCPS_TRANSFER_UPLOAD_TRANSFER_H
#define KVXCPS_TRANSFER_UPLOAD_TRANSFER_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "transfer/transfer.h"

namespace kvx::xfer {

// The least time between two progress reports of one transfer (the last one always goes).
inline constexpr std::chrono::milliseconds kProgressInterval{100};

// Passes on `done` of `total` when kProgressInterval has passed since the last report, or when
// the transfer is complete. `now` is read once per call; tests give their own clock.
class ProgressThrottle {
public:
    using Clock = std::chrono::steady_clock;
    using Report = std::function<void(uint64_t done, uint64_t total)>;
    explicit ProgressThrottle(Report report) : report_(std::move(report)) {}
    void update(uint64_t done, uint64_t total, Clock::time_point now = Clock::now());
    // The last report, unless the transfer's end was reported already.
    void finish(uint64_t done, uint64_t total);

private:
    Report report_;
    bool reported_ = false;
    bool ended_ = false;
    Clock::time_point last_{};
};

class TransferClient {
public:
    // `host`, when given, may abort the client while it is open.
    explicit TransferClient(TransferHost* host = nullptr) : host_(host) {}
    ~TransferClient();
    TransferClient(const TransferClient&) = delete;
    TransferClient& operator=(const TransferClient&) = delete;

    // Creates the client with the configuration {0, 10}. False when it cannot be had.
    bool open();
    // Sends the file at `filePath` to `url` as `mimeType`; `progress` gets the bytes sent of
    // `size`, throttled. 0 (kUploadOk) when the server took it, kUploadRequestRecord when the
    // request's texts cannot be attached, kUploadTransferFailed otherwise.
    int32_t upload(const std::string& url, const std::string& filePath, const std::string& mimeType,
                   const std::string& protocolInfo, uint64_t size,
                   const std::function<void(uint64_t, uint64_t)>& progress);

private:
    TransferHost* host_;
    uint32_t handle_ = 0;
};

}  // namespace kvx::xfer

#endif  // KVXCPS_TRANSFER_UPLOAD_TRANSFER_H
