/*
 * Drives EventLoop and TimerMonitor through their public calls and compares what ran, in which
 * order and on which thread. Timer tests advance a ManualClock and then call runOnce(0ms), so a
 * deadline is reached by arithmetic and not by sleeping. Thread tests let run() go on a second
 * thread and wait for futures with a time limit. Callbacks report by writing to locals captured by
 * reference, so those locals have to exist for as long as the loop may call back.
 */
#include "platform/event_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/fd.h"

namespace kvx::platform {
namespace {

using namespace std::chrono_literals;

// An upper limit, not a delay: wait_for() returns as soon as the future is ready, so only a stuck
// loop costs the full five seconds.
constexpr auto kBoundedWait = 5s;

// Runs loop.run() on its own thread; the destructor stops and joins it, so no test can leave
// a loop running behind it.
class LoopThread {
public:
    // Keeps a reference, so the loop must outlive this object.
    explicit LoopThread(EventLoop& loop) : loop_(loop)
    {
        // Started in the body, when done_ and ended_ already exist, because the new thread may
        // reach set_value() at once if the loop was stopped beforehand.
        thread_ = std::thread([this] {
            loop_.run();
            done_.set_value();
        });
    }
    ~LoopThread()
    {
        // Must come before join(), which would otherwise wait on a run() that nobody ends. It may
        // be a repeated stop, as in DoesNotSpin.
        loop_.stop();
        thread_.join();
    }
    // True when run() returned within the bounded wait.
    bool waitForEnd() { return ended_.wait_for(kBoundedWait) == std::future_status::ready; }

private:
    EventLoop& loop_;
    std::promise<void> done_;
    // Initialized from done_, so it has to stay declared after it: members are built in
    // declaration order.
    std::future<void> ended_ = done_.get_future();
    std::thread thread_;
};

UniqueFd makeEventFd()
{
    // The counter starts at 0, so the descriptor is not readable until signal() is called. Being
    // non-blocking, a read at 0 fails instead of hanging the loop.
    return UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
}

// Makes the eventfd readable by adding 1 to its counter; the kernel wants a full 8-byte value. A
// failed ASSERT here returns from this helper only, and the calling test goes on.
void signal(const UniqueFd& fd)
{
    const uint64_t one = 1;
    ASSERT_EQ(::write(fd.get(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
}

TEST(EventLoopTimers, FireInDeadlineOrderAndFifoForEqualDeadlines)
{
    ManualClock clock;
    EventLoop loop(&clock);
    ASSERT_TRUE(loop.ok());
    std::string order;
    struct Entry {
        int delayMs;
        char name;
    };
    // Added out of order on purpose. Sorted by deadline this gives a at 0, then b, c, g at 10 in
    // the order they were added, d at 20, and e, f at 30: "abcgdef".
    for (const Entry e : {Entry{30, 'e'}, {10, 'b'}, {10, 'c'}, {0, 'a'}, {20, 'd'}, {30, 'f'}, {10, 'g'}}) {
        // The id must not be 0, since callers such as RecordingObject use 0 for "no timer". The
        // entry is captured by copy because the loop variable is gone when the callback runs.
        EXPECT_NE(loop.addTimer(Duration{e.delayMs}, [&order, e] { order += e.name; }), 0u);
    }
    // One jump makes all seven due in a single turn, so the order checked is the loop's own and
    // not that of separate turns.
    clock.advance(30ms);
    loop.runOnce(0ms);
    EXPECT_EQ(order, "abcgdef");
    EXPECT_EQ(loop.pendingTimers(), 0u);
}

TEST(EventLoopTimers, OnlyDueTimersFireAndTimeIsCachedPerTurn)
{
    ManualClock clock;
    EventLoop loop(&clock);
    std::vector<TimePoint> seen;
    loop.addTimer(10ms, [&] {
        seen.push_back(loop.now());
        clock.advance(500ms);  // the turn keeps the instant it woke at
    });
    loop.addTimer(10ms, [&] { seen.push_back(loop.now()); });
    loop.addTimer(11ms, [&] { seen.push_back(loop.now()); });

    clock.advance(9ms);
    loop.runOnce(0ms);
    EXPECT_TRUE(seen.empty());
    clock.advance(1ms);
    // The turn wakes at 10 ms and fires the two 10 ms timers. The first callback moves the clock
    // to 510 ms, yet the second still sees 10 ms, and the 11 ms timer stays pending until the next
    // turn.
    loop.runOnce(0ms);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(loop.pendingTimers(), 1u);
    loop.runOnce(0ms);  // the clock moved 500 ms inside the previous turn
    EXPECT_EQ(seen.size(), 3u);
}

TEST(EventLoopTimers, DelayIsMeasuredFromTheCurrentTimeOutsideATurn)
{
    ManualClock clock;
    EventLoop loop(&clock);
    clock.advance(1000ms);  // long after the loop was made
    bool fired = false;
    // Due at 1000 + 100 = 1100 ms. Had the loop counted from a time cached at its construction,
    // the deadline would be 100 ms and the timer would already fire at 1099.
    loop.addTimer(100ms, [&] { fired = true; });
    clock.advance(99ms);
    loop.runOnce(0ms);
    EXPECT_FALSE(fired);
    clock.advance(1ms);
    loop.runOnce(0ms);
    EXPECT_TRUE(fired);
}

TEST(EventLoopTimers, CancelInsideACallback)
{
    ManualClock clock;
    EventLoop loop(&clock);
    std::string order;
    // Declared ahead of the callback, which captures them by reference and so reads the ids
    // assigned after its own creation.
    TimerId second = 0;
    TimerId self = 0;
    // Both flags start at the opposite of the expected result, so a callback that never ran cannot
    // pass the checks.
    bool cancelSecond = false;
    bool cancelSelf = true;
    self = loop.addTimer(5ms, [&] {
        order += 'a';
        cancelSecond = loop.cancelTimer(second);  // due in the same turn, not yet fired
        cancelSelf = loop.cancelTimer(self);      // already firing
    });
    second = loop.addTimer(5ms, [&] { order += 'b'; });
    loop.addTimer(5ms, [&] { order += 'c'; });
    clock.advance(5ms);
    loop.runOnce(0ms);
    EXPECT_EQ(order, "ac");
    EXPECT_TRUE(cancelSecond);
    EXPECT_FALSE(cancelSelf);
    // An id already cancelled and the id 0 both give false, so a caller may cancel twice without
    // harm.
    EXPECT_FALSE(loop.cancelTimer(second));
    EXPECT_FALSE(loop.cancelTimer(0));
    EXPECT_EQ(loop.pendingTimers(), 0u);
}

TEST(EventLoopTimers, TimerAddedByACallbackWaitsForTheNextTurn)
{
    ManualClock clock;
    EventLoop loop(&clock);
    int fired = 0;
    loop.addTimer(0ms, [&] {
        ++fired;
        // Already due when added, but held back for the next turn; otherwise a callback that keeps
        // adding zero-delay timers would never let its turn end.
        loop.addTimer(0ms, [&] { ++fired; });
    });
    loop.runOnce(0ms);
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(loop.pendingTimers(), 1u);
    loop.runOnce(0ms);
    EXPECT_EQ(fired, 2);
    EXPECT_EQ(loop.pendingTimers(), 0u);
}

TEST(EventLoopTimers, RestartingATimerManyTimesKeepsOnlyTheLastOne)
{
    ManualClock clock;
    EventLoop loop(&clock);
    int fired = 0;
    TimerId id = 0;
    for (int i = 0; i < 1000; ++i) {
        // Skipped in the first round only, while there is no timer yet. The other 999 rounds must
        // each find the previous timer still pending.
        if (id != 0) {
            EXPECT_TRUE(loop.cancelTimer(id));
        }
        id = loop.addTimer(1800s, [&] { ++fired; });
    }
    EXPECT_EQ(loop.pendingTimers(), 1u);
    clock.advance(1800s);
    loop.runOnce(0ms);
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(loop.pendingTimers(), 0u);
}

TEST(EventLoopTimers, HugeAndNegativeDelaysAreClamped)
{
    ManualClock clock;
    EventLoop loop(&clock);
    bool soon = false;
    bool never = false;
    loop.addTimer(Duration{-5}, [&] { soon = true; });
    // Adding this to a positive current time would overflow a signed count and could yield a
    // deadline in the past, firing at once. The timer must still be pending after a simulated
    // year.
    loop.addTimer(Duration::max(), [&] { never = true; });
    loop.runOnce(0ms);
    EXPECT_TRUE(soon);
    clock.advance(std::chrono::hours(24 * 365));
    loop.runOnce(0ms);
    EXPECT_FALSE(never);
    EXPECT_EQ(loop.pendingTimers(), 1u);
}

TEST(EventLoopThreads, ManualClockAdvanceAndWakeFromAnotherThread)
{
    ManualClock clock;
    EventLoop loop(&clock);
    std::atomic<bool> fired{false};
    std::promise<void> firedPromise;
    // Added before the loop thread starts, so the timer list is not touched from two threads.
    loop.addTimer(100ms, [&] {
        fired = true;
        firedPromise.set_value();
    });
    LoopThread runner(loop);

    // A posted task runs after the timers of its turn, so it tells whether the timer fired.
    clock.advance(99ms);
    std::promise<bool> early;
    loop.post([&] { early.set_value(fired.load()); });
    auto earlyResult = early.get_future();
    ASSERT_EQ(earlyResult.wait_for(kBoundedWait), std::future_status::ready);
    EXPECT_FALSE(earlyResult.get());

    clock.advance(1ms);
    // The clock has to move first: a turn started by a wake() that came earlier could still read
    // 99 ms and leave the timer waiting.
    loop.wake();
    EXPECT_EQ(firedPromise.get_future().wait_for(kBoundedWait), std::future_status::ready);
}

// Order is promised per posting thread only; tasks of different posters may interleave, so each
// poster has its own list to compare.
TEST(EventLoopThreads, PostFromManyThreadsRunsEveryTaskInOrderOnTheLoopThread)
{
    constexpr int kThreads = 4;
    constexpr int kTasksPerThread = 500;
    EventLoop loop;
    std::vector<std::vector<int>> received(kThreads);  // touched on the loop thread only
    std::atomic<int> total{0};
    std::atomic<int> offThread{0};
    std::promise<void> allDone;
    {
        // The inner scope ends by joining the loop thread, after which the lists can be read here
        // without a lock.
        LoopThread runner(loop);
        std::vector<std::thread> posters;
        for (int t = 0; t < kThreads; ++t) {
            posters.emplace_back([&, t] {
                for (int i = 0; i < kTasksPerThread; ++i) {
                    loop.post([&, t, i] {
                        if (!loop.inLoopThread()) ++offThread;
                        received[t].push_back(i);
                        // Just one task sees the count reach 4 * 500 = 2000. A second set_value()
                        // on the same promise would throw.
                        if (++total == kThreads * kTasksPerThread) allDone.set_value();
                    });
                }
            });
        }
        // Joined before the ASSERT below, whose early return would destroy threads still joinable
        // and so terminate the process.
        for (auto& p : posters) p.join();
        ASSERT_EQ(allDone.get_future().wait_for(kBoundedWait), std::future_status::ready);
    }
    EXPECT_EQ(offThread.load(), 0);
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(received[t].size(), static_cast<std::size_t>(kTasksPerThread));
        for (int i = 0; i < kTasksPerThread; ++i) EXPECT_EQ(received[t][i], i);
    }
}

TEST(EventLoopThreads, StopFromAnotherThreadEndsAnIdleRun)
{
    EventLoop loop;
    std::promise<void> started;
    // Once this task has run, run() is known to be in progress, so the stop() below meets a
    // running loop and not one yet to start.
    loop.post([&] { started.set_value(); });
    std::promise<void> ended;
    std::thread runner([&] {
        loop.run();
        ended.set_value();
    });
    ASSERT_EQ(started.get_future().wait_for(kBoundedWait), std::future_status::ready);
    EXPECT_FALSE(loop.terminating());
    loop.stop();
    EXPECT_TRUE(loop.terminating());
    // Kept in a variable and checked after join(), so that a timeout does not leave the test with
    // the thread still joinable.
    const bool endedInTime = ended.get_future().wait_for(kBoundedWait) == std::future_status::ready;
    if (!endedInTime) loop.stop();  // cannot help a hung loop, but keeps the join below honest
    runner.join();
    EXPECT_TRUE(endedInTime);
}

TEST(EventLoopThreads, StopBeforeRunReturnsAtOnce)
{
    EventLoop loop;
    // The stop has to be remembered: run() is called on the test's own thread, with nobody left to
    // end it.
    loop.stop();
    loop.run();
    EXPECT_TRUE(loop.terminating());
}

// Records its hooks in a shared log; its destructor also cancels a timer and unwatches a
// descriptor, which the loop must still allow at that point.
class RecordingObject : public EventLoop::Object {
public:
    RecordingObject(EventLoop& loop, std::vector<std::string>& log, std::string name)
        : loop_(loop), log_(log), name_(std::move(name))
    {}
    ~RecordingObject() override
    {
        log_.push_back("destroy " + name_);
        if (timer_) loop_.cancelTimer(timer_);
        // Runs while fd_ is still open. The member closes only after this body, so the number
        // cannot yet belong to another descriptor.
        if (fd_) loop_.unwatch(fd_.get());
    }
    void preSelect() override { log_.push_back("pre " + name_); }
    void postSelect() override { log_.push_back("post " + name_); }
    // Gives the destructor something to release. Objects that skip this keep 0 and an empty fd_,
    // and their destructor leaves the loop's timers and watches alone.
    void holdResources()
    {
        timer_ = loop_.addTimer(1h, [] {});
        fd_ = makeEventFd();
        loop_.watch(fd_.get(), kReadable, [](uint32_t) {});
    }

private:
    EventLoop& loop_;
    std::vector<std::string>& log_;
    std::string name_;
    TimerId timer_ = 0;
    UniqueFd fd_;
};

TEST(EventLoopObjects, HooksRunEveryTurnAndObjectsDieInReverseOrder)
{
    EventLoop loop;
    std::vector<std::string> log;
    auto first = std::make_unique<RecordingObject>(loop, log, "a");
    auto second = std::make_unique<RecordingObject>(loop, log, "b");
    first->holdResources();
    second->holdResources();
    loop.addObject(std::move(first));
    loop.addObject(std::move(second));
    EXPECT_EQ(loop.objectCount(), 2u);
    EXPECT_EQ(loop.pendingTimers(), 2u);
    EXPECT_EQ(loop.watchedDescriptors(), 2u);

    loop.runOnce(0ms);
    loop.runOnce(0ms);
    // All pre hooks come before the first post hook, each group in the order of adding. No
    // "destroy" appears, because runOnce() leaves the objects in place.
    const std::vector<std::string> twoTurns = {"pre a", "pre b", "post a", "post b",
                                               "pre a", "pre b", "post a", "post b"};
    EXPECT_EQ(log, twoTurns);

    log.clear();
    // The task runs after the post hooks of its turn, and run() then ends without another turn,
    // destroying b before a. Their destructors release the timers and watches, which brings all
    // the counts below to 0.
    loop.post([&] {
        log.push_back("stop");
        loop.stop();
    });
    loop.run();
    const std::vector<std::string> lastTurn = {"pre a", "pre b", "post a", "post b", "stop", "destroy b", "destroy a"};
    EXPECT_EQ(log, lastTurn);
    EXPECT_EQ(loop.objectCount(), 0u);
    EXPECT_EQ(loop.pendingTimers(), 0u);
    EXPECT_EQ(loop.watchedDescriptors(), 0u);
}

TEST(EventLoopDescriptors, ReadinessReachesTheHandler)
{
    EventLoop loop;
    UniqueFd fd = makeEventFd();
    uint32_t seen = 0;
    int calls = 0;
    ASSERT_TRUE(loop.watch(fd.get(), kReadable, [&](uint32_t ready) {
        seen = ready;
        ++calls;
        uint64_t value = 0;
        // Reading resets the counter to 0, so the descriptor stops being readable.
        ASSERT_EQ(::read(fd.get(), &value, sizeof value), static_cast<ssize_t>(sizeof value));
    }));
    EXPECT_FALSE(loop.watch(fd.get(), kReadable, [](uint32_t) {}));  // already watched
    loop.runOnce(0ms);
    EXPECT_EQ(calls, 0);
    signal(fd);
    // The descriptor is already readable, so the timeout is only a limit for a failing run.
    loop.runOnce(1000ms);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seen, kReadable);
    loop.unwatch(fd.get());
    EXPECT_EQ(loop.watchedDescriptors(), 0u);
}

TEST(EventLoopDescriptors, ModifyChangesInterestAndHangupIsReported)
{
    EventLoop loop;
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    UniqueFd readEnd(fds[0]);
    UniqueFd writeEnd(fds[1]);
    int writable = 0;
    // An empty pipe has room, so its write end is ready at once and the first turn counts 1.
    ASSERT_TRUE(loop.watch(writeEnd.get(), kWritable, [&](uint32_t ready) {
        if (ready & kWritable) ++writable;
    }));
    loop.runOnce(1000ms);
    EXPECT_EQ(writable, 1);
    ASSERT_TRUE(loop.modify(writeEnd.get(), kReadable));  // a pipe's write end never reads
    loop.runOnce(0ms);
    EXPECT_EQ(writable, 1);
    EXPECT_FALSE(loop.modify(readEnd.get(), kReadable));  // not watched
    // Unwatched before it is closed below, while the number still refers to this pipe.
    loop.unwatch(writeEnd.get());

    uint32_t readSide = 0;
    ASSERT_TRUE(loop.watch(readEnd.get(), kReadable, [&](uint32_t ready) { readSide = ready; }));
    // Closing the only write end makes the read end report a hangup, though just kReadable was
    // asked for. The check masks the bit because others may be set with it.
    writeEnd.reset();
    loop.runOnce(1000ms);
    EXPECT_TRUE(readSide & kHangup);
    loop.unwatch(readEnd.get());
    EXPECT_EQ(loop.watchedDescriptors(), 0u);
}

TEST(EventLoopDescriptors, HandlerMayUnwatchItselfAndOthersInTheSameTurn)
{
    EventLoop loop;
    UniqueFd a = makeEventFd();
    UniqueFd b = makeEventFd();
    int aCalls = 0;
    int bCalls = 0;
    int replacementCalls = 0;
    // Whichever of the two runs first unwatches both, closes the other and watches a new
    // descriptor (which may reuse the closed number). The other's already collected event
    // must reach neither its old handler nor the new one.
    auto takeOver = [&](UniqueFd& mine, UniqueFd& other, int& calls) {
        return [&](uint32_t) {
            ++calls;
            // This handler is running while it is unwatched, and the lines below still use its
            // captures, so the loop must keep it alive until it returns.
            loop.unwatch(mine.get());
            loop.unwatch(other.get());
            other = makeEventFd();
            ASSERT_TRUE(loop.watch(other.get(), kReadable, [&](uint32_t) { ++replacementCalls; }));
        };
    };
    ASSERT_TRUE(loop.watch(a.get(), kReadable, takeOver(a, b, aCalls)));
    ASSERT_TRUE(loop.watch(b.get(), kReadable, takeOver(b, a, bCalls)));
    signal(a);
    signal(b);
    loop.runOnce(1000ms);
    // Which event is handled first is left open, so only the sum is checked. The one watch
    // remaining is the replacement, whose fresh counter is 0 and gives no event in the next turn
    // either.
    EXPECT_EQ(aCalls + bCalls, 1);
    EXPECT_EQ(replacementCalls, 0);
    EXPECT_EQ(loop.watchedDescriptors(), 1u);
    loop.runOnce(0ms);
    EXPECT_EQ(replacementCalls, 0);
    // Only one of the two is still watched, depending on which handler ran; unwatching the other
    // has no effect.
    loop.unwatch(a.get());
    loop.unwatch(b.get());
    EXPECT_EQ(loop.watchedDescriptors(), 0u);
}

// Counts turns through an object's pre-select hook.
class TurnCounter : public EventLoop::Object {
public:
    explicit TurnCounter(std::atomic<int>& turns) : turns_(turns) {}
    void preSelect() override { ++turns_; }

private:
    std::atomic<int>& turns_;
};

// One loop setup that ought to sleep; name becomes the suffix of the test's name.
struct IdleCase {
    const char* name;
    bool manualClock;
    bool farTimer;
};

class EventLoopIdle : public testing::TestWithParam<IdleCase> {};

TEST_P(EventLoopIdle, DoesNotSpin)
{
    // Leaves room for a few wakeups. A loop that polls without blocking would pass through far
    // more turns in the one second slept below.
    constexpr int kMaxIdleTurns = 5;
    ManualClock manual;
    // A null clock leaves the loop on its own default. With the manual one, time stands still, so
    // the one-hour deadline never comes nearer while the thread really sleeps.
    EventLoop loop(GetParam().manualClock ? &manual : nullptr);
    std::atomic<int> turns{0};
    loop.addObject(std::make_unique<TurnCounter>(turns));
    if (GetParam().farTimer) loop.addTimer(1h, [] {});
    {
        LoopThread runner(loop);
        std::this_thread::sleep_for(1s);
        // Stopped here and not only in the destructor, so that waitForEnd() can report a loop that
        // fails to leave its wait.
        loop.stop();
        EXPECT_TRUE(runner.waitForEnd());
    }
    EXPECT_GE(turns.load(), 1);
    EXPECT_LE(turns.load(), kMaxIdleTurns);
}

INSTANTIATE_TEST_SUITE_P(Clocks, EventLoopIdle,
                         testing::Values(IdleCase{"NoTimers", false, false}, IdleCase{"FarTimer", false, true},
                                         IdleCase{"ManualClockFarTimer", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TimerMonitor, RemoveAllCancelsEveryEntryOfOneKey)
{
    ManualClock clock;
    EventLoop loop(&clock);
    TimerMonitor timers(loop);
    int device1 = 0;
    int device2 = 0;
    std::string fired;
    // The key is the device's address, so entries group by object and the two ints' values play no
    // part.
    timers.add(&device1, 10ms, [&] { fired += "1a"; });
    timers.add(&device1, 20ms, [&] { fired += "1b"; });
    timers.add(&device2, 10ms, [&] { fired += "2a"; });
    timers.add(&device2, 5ms, [&] { fired += "2b"; });
    EXPECT_EQ(timers.size(), 4u);
    EXPECT_EQ(timers.pending(&device1), 2u);

    timers.removeAll(&device1);
    EXPECT_EQ(timers.pending(&device1), 0u);
    EXPECT_EQ(timers.size(), 2u);
    EXPECT_EQ(loop.pendingTimers(), 2u);
    timers.removeAll(&device1);  // nothing left: harmless

    clock.advance(20ms);
    loop.runOnce(0ms);
    // Only the second device's entries are left and fire by deadline, 5 ms before 10 ms. Fired
    // entries leave the monitor by themselves, hence size 0.
    EXPECT_EQ(fired, "2b2a");
    EXPECT_EQ(timers.size(), 0u);
    EXPECT_EQ(loop.pendingTimers(), 0u);
}

TEST(TimerMonitor, CallbackMayRemoveAndRescheduleItsOwnKey)
{
    ManualClock clock;
    EventLoop loop(&clock);
    TimerMonitor timers(loop);
    int device = 0;
    std::string fired;
    timers.add(&device, 10ms, [&] {
        fired += "expire ";
        timers.removeAll(&device);  // drops the renewal due in the same turn
        // Must follow removeAll(), which would drop it too. Added at 10 ms, it is due at 7010 ms,
        // exactly where the second advance lands.
        timers.add(&device, 7000ms, [&] { fired += "refetch"; });
    });
    timers.add(&device, 10ms, [&] { fired += "renew "; });
    clock.advance(10ms);
    loop.runOnce(0ms);
    EXPECT_EQ(fired, "expire ");
    EXPECT_EQ(timers.pending(&device), 1u);
    clock.advance(7000ms);
    loop.runOnce(0ms);
    EXPECT_EQ(fired, "expire refetch");
    EXPECT_EQ(timers.size(), 0u);
}

TEST(TimerMonitor, DestructionCancelsEverything)
{
    ManualClock clock;
    EventLoop loop(&clock);
    bool fired = false;
    {
        // The inner scope destroys the monitor while the loop lives on. Moving to 5 ms afterwards
        // passes both deadlines, so a timer left behind would fire.
        TimerMonitor timers(loop);
        int a = 0;
        int b = 0;
        timers.add(&a, 1ms, [&] { fired = true; });
        timers.add(&b, 2ms, [&] { fired = true; });
        EXPECT_EQ(loop.pendingTimers(), 2u);
    }
    EXPECT_EQ(loop.pendingTimers(), 0u);
    clock.advance(5ms);
    loop.runOnce(0ms);
    EXPECT_FALSE(fired);
}

}  // namespace
}  // namespace kvx::platform
