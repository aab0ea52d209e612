// A single-threaded event loop over epoll, with a timer heap and a cross-thread wake.
//
// Threads: run() executes every handler, hook and timer callback on the thread that called it
// (the loop thread). post(), wake(), stop() and terminating() may be called from any thread;
// everything else belongs to the loop thread (or to the time before run() starts).
//
// Time is read once per turn from the loop's Clock and cached (now()), so every callback of
// one turn sees the same instant. Timers fire in (deadline, sequence) order: equal deadlines
// fire in the order they were added. Due timers are collected first and then called, so a
// callback may add or cancel timers, including itself, safely.
//
// Loop objects: an Object added with addObject() is owned by the loop. Its preSelect() runs
// before every wait and its postSelect() after every wait, both on the loop thread. When run()
// returns (after stop()), the objects are destroyed on the loop thread in reverse order of
// addition, while timers and watches can still be cancelled: that destruction is the
// object's destroy hook.
#ifndef KVXCPS_PLATFORM_EVENT_LOOP_H
#define KVXCPS_PLATFORM_EVENT_LOOP_H

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/clock.h"

namespace kvx::platform {

// Interest and readiness bits for watch() and its handlers.
enum : uint32_t {
    kReadable = 1u << 0,
    kWritable = 1u << 1,
    kHangup = 1u << 2,  // error or hang-up; reported whatever the interest
};

using TimerId = uint64_t;  // 0 is never a valid id

class EventLoop {
public:
    class Object {
    public:
        virtual ~Object() = default;
        virtual void preSelect() {}
        virtual void postSelect() {}
    };
    using FdHandler = std::function<void(uint32_t ready)>;

    // `clock` must outlive the loop; null means the system clock.
    explicit EventLoop(const Clock* clock = nullptr);
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // False when the epoll or wake descriptor could not be made; such a loop must not run.
    bool ok() const;

    void addObject(std::unique_ptr<Object> object);

    // Watches `fd` for `interest`; the handler is called on the loop thread with the ready bits.
    // Returns false when the descriptor cannot be watched or is watched already (use modify()
    // to change the interest). The caller keeps owning the fd and
    // must unwatch() it before closing it. A handler may unwatch its own or any other fd.
    bool watch(int fd, uint32_t interest, FdHandler handler);
    bool modify(int fd, uint32_t interest);
    void unwatch(int fd);

    // Calls `callback` once after `delay` (measured from now()). Never returns 0. Negative
    // delays count as 0; delays of years are clamped. Timers still pending when the loop is
    // destroyed are dropped without being called.
    TimerId addTimer(Duration delay, std::function<void()> callback);
    // Cancels a pending timer; returns false when it already fired or was cancelled.
    bool cancelTimer(TimerId id);

    // Runs `task` on the loop thread during its next turn. From any thread. Tasks are run in
    // the order posted; those still queued when the loop is destroyed are dropped unrun.
    void post(std::function<void()> task);

    // Runs turns until stop(), then destroys the loop objects. Returns at once if not ok().
    // Neither run() nor runOnce() may be called from inside a handler, hook, timer or task.
    void run();
    // One turn that waits at most `maxWait` (for tests and callers that drive the loop): the
    // pre-select hooks, the wait, descriptor handlers, post-select hooks, due timers, posted
    // tasks. A negative `maxWait` counts as 0.
    void runOnce(Duration maxWait);

    // Sets the terminate flag and wakes the loop. From any thread.
    void stop();
    // Makes a waiting loop return from its wait without stopping it. From any thread.
    void wake();
    bool terminating() const;
    bool inLoopThread() const;

    // The time read when the current turn's wait ended; outside a turn, the clock's time.
    TimePoint now() const;
    const Clock& clock() const;

    // Number of pending timers, watched descriptors and loop objects, for leak checks in tests.
    std::size_t pendingTimers() const;
    std::size_t watchedDescriptors() const;
    std::size_t objectCount() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Timers grouped by an owner key, as a control point needs them: "cancel every pending entry
// of this device". Loop thread only. Entries of a key fire in the loop's timer order. The
// monitor must be destroyed before its loop.
class TimerMonitor {
public:
    explicit TimerMonitor(EventLoop& loop);
    ~TimerMonitor();  // cancels every entry
    TimerMonitor(const TimerMonitor&) = delete;
    TimerMonitor& operator=(const TimerMonitor&) = delete;

    void add(const void* key, Duration delay, std::function<void()> callback);
    // Cancels every pending entry of `key`.
    void removeAll(const void* key);
    std::size_t pending(const void* key) const;
    std::size_t size() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kvx::platform

#endif  // KVXCPS_PLATFORM_EVENT_LOOP_H
