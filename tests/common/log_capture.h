// Collects what the library logs, at every level, while it exists: the texts as the code wrote
// them, in order, without the timestamp and thread of the standard-error form.
#ifndef KVXCPS_TESTS_COMMON_LOG_CAPTURE_H
#define KVXCPS_TESTS_COMMON_LOG_CAPTURE_H

#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/log.h"

namespace kvx::test {

class LogCapture {
public:
    LogCapture() { log::SetSink(&LogCapture::append, this); }
    ~LogCapture() { log::SetSink(nullptr, nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Every text so far run together, and forgotten.
    std::string take()
    {
        const std::lock_guard lock(mutex_);
        std::string all;
        for (const auto& entry : entries_) all += entry.text;
        entries_.clear();
        return all;
    }
    // The texts so far that the calling thread wrote, run together; everything is forgotten. For
    // the trace of one call while the component's own threads trace what they do meanwhile.
    std::string takeOwn()
    {
        const std::lock_guard lock(mutex_);
        std::string own;
        for (const auto& entry : entries_)
            if (entry.thread == std::this_thread::get_id()) own += entry.text;
        entries_.clear();
        return own;
    }
    // Every text so far, one entry per line written (kept).
    std::vector<std::string> texts() const
    {
        const std::lock_guard lock(mutex_);
        std::vector<std::string> all;
        for (const auto& entry : entries_) all.push_back(entry.text);
        return all;
    }
    // Every text so far of `level` run together (kept).
    std::string of(log::Level level) const
    {
        const std::lock_guard lock(mutex_);
        std::string all;
        for (const auto& entry : entries_)
            if (entry.level == level) all += entry.text;
        return all;
    }

private:
    static void append(void* user, log::Level level, std::string_view text)
    {
        auto* self = static_cast<LogCapture*>(user);
        const std::lock_guard lock(self->mutex_);
        self->entries_.push_back({level, std::string(text), std::this_thread::get_id()});
    }

    struct Entry {
        log::Level level;
        std::string text;
        std::thread::id thread;
    };
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

}  // namespace kvx::test

#endif  // KVXCPS_TESTS_COMMON_LOG_CAPTURE_H
