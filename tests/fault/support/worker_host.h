// A transfer host for the fault tests: counts the worker's holds and drops and keeps the
// result it reported, so a test can wait (bounded) for a transfer worker to end.
#ifndef KVXCPS_TESTS_FAULT_SUPPORT_WORKER_HOST_H
#define KVXCPS_TESTS_FAULT_SUPPORT_WORKER_HOST_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "transfer/transfer.h"

namespace kvx::test {

class WorkerHost final : public xfer::TransferHost {
public:
    void Hold() override
    {
        std::lock_guard guard(lock_);
        ++holds_;
    }
    void Drop() override
    {
        std::lock_guard guard(lock_);
        ++drops_;
        changed_.notify_all();
    }
    void ReportProgress(xfer::TransferKind, const std::string&, const std::string&, const std::string&, uint64_t,
                        uint64_t) override
    {}
    void ReportComplete(xfer::TransferKind, const std::string&, const std::string&, const std::string& text,
                        int32_t result) override
    {
        std::lock_guard guard(lock_);
        result_ = result;
        text_ = text;
        ++completions_;
    }

    // True once the worker let go of every hold it took, within `limit`.
    bool waitDone(std::chrono::milliseconds limit)
    {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, limit, [&] { return holds_ > 0 && drops_ == holds_; });
    }
    // The reported result; 1 until one is reported.
    int32_t result() const
    {
        std::lock_guard guard(lock_);
        return result_;
    }
    // The outcome's text: the URL, and for a failure a line feed and why.
    std::string text() const
    {
        std::lock_guard guard(lock_);
        return text_;
    }
    int completions() const
    {
        std::lock_guard guard(lock_);
        return completions_;
    }

private:
    mutable std::mutex lock_;
    std::condition_variable changed_;
    int holds_ = 0, drops_ = 0, completions_ = 0;
    int32_t result_ = 1;
    std::string text_;
};

}  // namespace kvx::test

#endif  // KVXCPS_TESTS_FAULT_SUPPORT_WORKER_HOST_H
