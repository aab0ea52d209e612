// The event loop: epoll for descriptors, an eventfd for cross-thread wakes, a min-heap of
// timers ordered by (deadline, id). Timer ids grow monotonically, so the id doubles as the
// sequence number that makes equal deadlines fire in the order they were added.
//
// A cancelled timer only leaves the id table; its heap entry stays until it reaches the top or
// until dead entries outnumber live ones, when the heap is rebuilt. That keeps cancel O(1)
// while a control point that restarts an expiry timer on every announcement cannot grow the
// heap without bound.
#include "platform/event_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/fd.h"

namespace kvx::platform {
namespace {

constexpr int kMaxEventsPerWait = 64;
// Longer delays are clamped, so that deadline arithmetic cannot overflow the clock's range.
constexpr Duration kMaxTimerDelay = std::chrono::hours(24 * 366 * 10);
// The heap is rebuilt when it holds more than this many dead entries and more dead than live.
constexpr std::size_t kMinDeadEntriesToCompact = 64;
// The epoll tag of the wake descriptor; watch tags start at 1.
constexpr uint32_t kWakeTag = 0;

struct HeapEntry {
    TimePoint deadline;
    TimerId id;
};

// std::*_heap build a max-heap; "later" on top-of-heap comparison makes it a min-heap.
struct FiresLater {
    bool operator()(const HeapEntry& a, const HeapEntry& b) const
    {
        if (a.deadline != b.deadline) return a.deadline > b.deadline;
        return a.id > b.id;
    }
};

uint32_t toEpollEvents(uint32_t interest)
{
    uint32_t events = 0;
    if (interest & kReadable) events |= EPOLLIN;
    if (interest & kWritable) events |= EPOLLOUT;
    return events;
}

uint32_t fromEpollEvents(uint32_t events)
{
    uint32_t ready = 0;
    if (events & EPOLLIN) ready |= kReadable;
    if (events & EPOLLOUT) ready |= kWritable;
    if (events & (EPOLLERR | EPOLLHUP)) ready |= kHangup;
    return ready;
}

// An epoll tag carries the watch's serial number beside the descriptor, so that an event that
// was collected for a descriptor which a handler of the same turn unwatched (and perhaps
// re-watched under the same number) is recognised as stale and dropped.
uint64_t makeTag(uint32_t serial, int fd)
{
    return (uint64_t{serial} << 32) | static_cast<uint32_t>(fd);
}
uint32_t tagSerial(uint64_t tag)
{
    return static_cast<uint32_t>(tag >> 32);
}
int tagFd(uint64_t tag)
{
    return static_cast<int>(static_cast<uint32_t>(tag));
}

int millisUntil(TimePoint now, TimePoint deadline)
{
    if (deadline <= now) return 0;
    // Round up: waking a fraction of a millisecond early would only cost an empty turn.
    const auto wait = std::chrono::ceil<Duration>(deadline - now).count();
    return wait > INT_MAX ? INT_MAX : static_cast<int>(wait);
}

}  // namespace

struct EventLoop::Impl {
    struct Watch {
        uint32_t serial;
        uint32_t interest;
        // Shared so that a handler that unwatches its own descriptor is not destroyed mid-call.
        std::shared_ptr<FdHandler> handler;
    };

    const Clock* clock;
    UniqueFd epoll;
    UniqueFd wakeFd;
    std::atomic<bool> terminate{false};
    std::atomic<std::thread::id> loopThread{std::this_thread::get_id()};

    TimePoint now;
    bool inTurn = false;

    std::vector<std::unique_ptr<Object>> objects;

    std::unordered_map<int, Watch> watches;
    uint32_t nextSerial = 1;

    std::vector<HeapEntry> heap;
    std::unordered_map<TimerId, std::function<void()>> timers;
    TimerId nextTimerId = 1;

    std::mutex postMutex;
    std::vector<std::function<void()>> posted;  // guarded by postMutex

    explicit Impl(const Clock* c) : clock(c ? c : &SystemClock::instance()), now(clock->now()) {}

    TimePoint currentTime() const { return inTurn ? now : clock->now(); }

    // The epoll seam.
    bool apiAdd(int fd, uint32_t interest, uint64_t tag)
    {
        epoll_event ev{};
        ev.events = toEpollEvents(interest);
        ev.data.u64 = tag;
        return ::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, fd, &ev) == 0;
    }
    bool apiModify(int fd, uint32_t interest, uint64_t tag)
    {
        epoll_event ev{};
        ev.events = toEpollEvents(interest);
        ev.data.u64 = tag;
        return ::epoll_ctl(epoll.get(), EPOLL_CTL_MOD, fd, &ev) == 0;
    }
    void apiDelete(int fd)
    {
        // Fails harmlessly when the caller already closed the descriptor.
        ::epoll_ctl(epoll.get(), EPOLL_CTL_DEL, fd, nullptr);
    }
    int apiPoll(epoll_event* events, int timeoutMs)
    {
        const int n = ::epoll_wait(epoll.get(), events, kMaxEventsPerWait, timeoutMs);
        return n < 0 ? 0 : n;  // EINTR: an empty turn
    }

    uint32_t takeSerial()
    {
        if (nextSerial == kWakeTag) ++nextSerial;
        return nextSerial++;
    }

    void signalWake()
    {
        const uint64_t one = 1;
        // EAGAIN means the counter is saturated, so the loop is woken anyway.
        [[maybe_unused]] const auto n = ::write(wakeFd.get(), &one, sizeof one);
    }
    void drainWake()
    {
        uint64_t count = 0;
        [[maybe_unused]] const auto n = ::read(wakeFd.get(), &count, sizeof count);
    }

    bool hasPosted()
    {
        std::lock_guard lock(postMutex);
        return !posted.empty();
    }

    void dropDeadTop()
    {
        while (!heap.empty() && !timers.contains(heap.front().id)) {
            std::pop_heap(heap.begin(), heap.end(), FiresLater{});
            heap.pop_back();
        }
    }

    void compactIfMostlyDead()
    {
        const std::size_t dead = heap.size() - timers.size();
        if (dead <= kMinDeadEntriesToCompact || dead <= timers.size()) return;
        std::erase_if(heap, [this](const HeapEntry& e) { return !timers.contains(e.id); });
        std::make_heap(heap.begin(), heap.end(), FiresLater{});
    }

    int waitTimeout(int capMs)
    {
        if (terminate.load() || hasPosted()) return 0;
        dropDeadTop();
        int timeout = capMs;
        if (!heap.empty()) {
            const int untilTimer = millisUntil(now, heap.front().deadline);
            timeout = timeout < 0 ? untilTimer : std::min(timeout, untilTimer);
        }
        return timeout;
    }

    void dispatch(const epoll_event& ev)
    {
        const uint32_t serial = tagSerial(ev.data.u64);
        if (serial == kWakeTag) {
            drainWake();
            return;
        }
        const auto it = watches.find(tagFd(ev.data.u64));
        if (it == watches.end() || it->second.serial != serial) return;
        // An earlier handler of this turn may have narrowed the interest.
        const uint32_t ready = fromEpollEvents(ev.events) & (it->second.interest | kHangup);
        if (ready == 0) return;
        const std::shared_ptr<FdHandler> handler = it->second.handler;
        (*handler)(ready);
    }

    // Due timers are collected first, then fired one by one; a timer cancelled by an earlier
    // callback of the same batch is skipped, and one added by a callback waits for a later turn.
    void fireTimers()
    {
        std::vector<TimerId> due;
        while (!heap.empty() && heap.front().deadline <= now) {
            std::pop_heap(heap.begin(), heap.end(), FiresLater{});
            const TimerId id = heap.back().id;
            heap.pop_back();
            if (timers.contains(id)) due.push_back(id);
        }
        for (const TimerId id : due) {
            const auto it = timers.find(id);
            if (it == timers.end()) continue;
            std::function<void()> callback = std::move(it->second);
            timers.erase(it);
            callback();
        }
    }

    void runPosted()
    {
        std::vector<std::function<void()>> tasks;
        {
            std::lock_guard lock(postMutex);
            tasks.swap(posted);
        }
        for (auto& task : tasks) task();
    }

    // One turn. The clock is read once, right after the wait, so that every handler, hook and
    // timer of the turn sees the instant at which it woke; the next wait is computed from it.
    void turn(int capMs)
    {
        loopThread.store(std::this_thread::get_id());
        inTurn = true;
        for (std::size_t i = 0; i < objects.size(); ++i) objects[i]->preSelect();
        epoll_event events[kMaxEventsPerWait];
        const int n = apiPoll(events, waitTimeout(capMs));
        now = clock->now();
        for (int i = 0; i < n; ++i) dispatch(events[i]);
        for (std::size_t i = 0; i < objects.size(); ++i) objects[i]->postSelect();
        fireTimers();
        runPosted();
        inTurn = false;
    }

    // Reverse order of addition; an object may still cancel timers and unwatch here, and one
    // that adds another object while being destroyed gets it destroyed as well.
    void destroyObjects()
    {
        while (!objects.empty()) {
            std::unique_ptr<Object> last = std::move(objects.back());
            objects.pop_back();
            last.reset();
        }
    }
};

EventLoop::EventLoop(const Clock* clock) : impl_(std::make_unique<Impl>(clock))
{
    impl_->epoll.reset(::epoll_create1(EPOLL_CLOEXEC));
    impl_->wakeFd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!impl_->epoll || !impl_->wakeFd) return;
    if (!impl_->apiAdd(impl_->wakeFd.get(), kReadable, makeTag(kWakeTag, impl_->wakeFd.get()))) {
        impl_->wakeFd.reset();
    }
}

EventLoop::~EventLoop()
{
    impl_->destroyObjects();
    // Callbacks are destroyed outside the tables, so that whatever they captured may still
    // cancel, unwatch or post while it goes away.
    auto timers = std::move(impl_->timers);
    impl_->timers.clear();
    auto watches = std::move(impl_->watches);
    impl_->watches.clear();
    std::vector<std::function<void()>> posted;
    {
        std::lock_guard lock(impl_->postMutex);
        posted.swap(impl_->posted);
    }
}

bool EventLoop::ok() const
{
    return impl_->epoll.valid() && impl_->wakeFd.valid();
}

void EventLoop::addObject(std::unique_ptr<Object> object)
{
    if (object) impl_->objects.push_back(std::move(object));
}

bool EventLoop::watch(int fd, uint32_t interest, FdHandler handler)
{
    if (!ok() || fd < 0 || !handler || impl_->watches.contains(fd)) return false;
    const uint32_t serial = impl_->takeSerial();
    if (!impl_->apiAdd(fd, interest, makeTag(serial, fd))) return false;
    impl_->watches.emplace(fd, Impl::Watch{serial, interest, std::make_shared<FdHandler>(std::move(handler))});
    return true;
}

bool EventLoop::modify(int fd, uint32_t interest)
{
    const auto it = impl_->watches.find(fd);
    if (it == impl_->watches.end()) return false;
    if (!impl_->apiModify(fd, interest, makeTag(it->second.serial, fd))) return false;
    it->second.interest = interest;
    return true;
}

void EventLoop::unwatch(int fd)
{
    const auto it = impl_->watches.find(fd);
    if (it == impl_->watches.end()) return;
    impl_->watches.erase(it);
    impl_->apiDelete(fd);
}

TimerId EventLoop::addTimer(Duration delay, std::function<void()> callback)
{
    delay = std::clamp(delay, Duration::zero(), kMaxTimerDelay);
    const TimerId id = impl_->nextTimerId++;
    impl_->timers.emplace(id, std::move(callback));
    impl_->heap.push_back(HeapEntry{impl_->currentTime() + delay, id});
    std::push_heap(impl_->heap.begin(), impl_->heap.end(), FiresLater{});
    return id;
}

bool EventLoop::cancelTimer(TimerId id)
{
    if (impl_->timers.erase(id) == 0) return false;
    impl_->compactIfMostlyDead();
    return true;
}

void EventLoop::post(std::function<void()> task)
{
    {
        std::lock_guard lock(impl_->postMutex);
        impl_->posted.push_back(std::move(task));
    }
    impl_->signalWake();
}

void EventLoop::run()
{
    if (!ok()) return;
    impl_->loopThread.store(std::this_thread::get_id());
    while (!impl_->terminate.load()) impl_->turn(-1);
    impl_->destroyObjects();
}

void EventLoop::runOnce(Duration maxWait)
{
    if (!ok()) return;
    const auto cap = std::clamp<Duration::rep>(maxWait.count(), 0, INT_MAX);
    impl_->turn(static_cast<int>(cap));
}

void EventLoop::stop()
{
    impl_->terminate.store(true);
    wake();
}

void EventLoop::wake()
{
    if (impl_->wakeFd) impl_->signalWake();
}

bool EventLoop::terminating() const
{
    return impl_->terminate.load();
}

bool EventLoop::inLoopThread() const
{
    return impl_->loopThread.load() == std::this_thread::get_id();
}

TimePoint EventLoop::now() const
{
    return impl_->currentTime();
}

const Clock& EventLoop::clock() const
{
    return *impl_->clock;
}

std::size_t EventLoop::pendingTimers() const
{
    return impl_->timers.size();
}

std::size_t EventLoop::watchedDescriptors() const
{
    return impl_->watches.size();
}

std::size_t EventLoop::objectCount() const
{
    return impl_->objects.size();
}

// ---------------------------------------------------------------------------------------------

struct TimerMonitor::Impl {
    EventLoop& loop;
    std::unordered_map<const void*, std::unordered_set<TimerId>> byKey;
    std::size_t total = 0;

    explicit Impl(EventLoop& l) : loop(l) {}

    void forget(const void* key, TimerId id)
    {
        const auto it = byKey.find(key);
        if (it == byKey.end() || it->second.erase(id) == 0) return;
        --total;
        if (it->second.empty()) byKey.erase(it);
    }
};

TimerMonitor::TimerMonitor(EventLoop& loop) : impl_(std::make_unique<Impl>(loop)) {}

TimerMonitor::~TimerMonitor()
{
    for (const auto& [key, ids] : impl_->byKey) {
        for (const TimerId id : ids) impl_->loop.cancelTimer(id);
    }
}

void TimerMonitor::add(const void* key, Duration delay, std::function<void()> callback)
{
    // The entry learns its own id only after addTimer returns; it cannot fire before that,
    // because timers fire on the loop thread, which is the caller's.
    auto self = std::make_shared<TimerId>(0);
    Impl* impl = impl_.get();
    const TimerId id = impl->loop.addTimer(delay, [impl, key, self, callback = std::move(callback)] {
        impl->forget(key, *self);
        callback();
    });
    *self = id;
    impl->byKey[key].insert(id);
    ++impl->total;
}

void TimerMonitor::removeAll(const void* key)
{
    const auto it = impl_->byKey.find(key);
    if (it == impl_->byKey.end()) return;
    for (const TimerId id : it->second) impl_->loop.cancelTimer(id);
    impl_->total -= it->second.size();
    impl_->byKey.erase(it);
}

std::size_t TimerMonitor::pending(const void* key) const
{
    const auto it = impl_->byKey.find(key);
    return it == impl_->byKey.end() ? 0 : it->second.size();
}

std::size_t TimerMonitor::size() const
{
    return impl_->total;
}

}  // namespace kvx::platform
