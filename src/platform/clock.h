// The time source of an event loop. Production code uses the system clocks; tests hand a
// ManualClock to the loop and move time themselves, so that expiry and renewal intervals of
// minutes are tested without sleeping.
#ifndef KVXCPS_PLATFORM_CLOCK_H
#define KVXCPS_PLATFORM_CLOCK_H

#include <atomic>
#include <chrono>
#include <cstdint>

namespace kvx::platform {

using Duration = std::chrono::milliseconds;
using TimePoint = std::chrono::steady_clock::time_point;

class Clock {
public:
    virtual ~Clock() = default;
    // Monotonic time, for timers.
    virtual TimePoint now() const = 0;
    // Seconds since 1970, for the "last seen" stamps that announcements keep.
    virtual int64_t wallSeconds() const = 0;
};

// The process's steady and system clocks.
class SystemClock final : public Clock {
public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
    int64_t wallSeconds() const override
    {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
    // Never destroyed: an event loop still running at process exit reads it.
    static const SystemClock& instance()
    {
        static const SystemClock* clock = new SystemClock;
        return *clock;
    }
};

// A clock that moves only when told to. Safe to read from any thread; after advance() the test
// wakes the loop so that it re-reads the time and fires what became due.
class ManualClock final : public Clock {
public:
    TimePoint now() const override { return TimePoint{} + Duration{millis_.load()}; }
    int64_t wallSeconds() const override { return kEpochSeconds + millis_.load() / 1000; }
    void advance(Duration d) { millis_ += d.count(); }

private:
    static constexpr int64_t kEpochSeconds = 1'700'000'000;
    std::atomic<int64_t> millis_{1'000'000};
};

}  // namespace kvx::platform

#endif  // KVXCPS_PLATFORM_CLOCK_H
