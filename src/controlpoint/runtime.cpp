#include "controlpoint/runtime.h"

#include <pthread.h>

#include <cerrno>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <semaphore>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "controlpoint/description.h"
#include "controlpoint/eventing.h"
#include "controlpoint/subscription.h"
#include "platform/address_monitor.h"
#include "platform/net_addresses.h"

namespace kvx::cp {
namespace {

// Set on the control-point and network monitor threads. A mark that lives and dies with the
// thread, so that a host thread can never inherit it the way it can inherit a thread id.
thread_local bool tRuntimeThread = false;

// The process-wide runtime. `lock` serialises starts and stops. `dispatchLock` guards the
// component, its dispatcher and its hold, so that a dispatch either holds the component before
// a stop clears them or finds them cleared.
struct Runtime {
    std::mutex lock;
    void* owner = nullptr;
    std::mutex dispatchLock;
    void* component = nullptr;
    CPMSDispatchFn dispatcher = nullptr;
    ComponentHold hold;
    // Released once by the control-point thread when it is ready and once when its loop ended.
    std::unique_ptr<std::counting_semaphore<64>> startSemaphore;
    std::thread controlPointThread;
    // Made by the control-point thread before its first release; freed by the stopper after
    // the thread was joined, so that stop() never meets a destroyed loop.
    std::unique_ptr<platform::EventLoop> loop;
    std::atomic<CPMSControlPoint*> controlPoint{nullptr};
    std::unique_ptr<platform::AddressMonitor> monitor;
    // Set by the control-point thread before its first release: whether the monitor runs, and
    // why the start failed when it did.
    bool monitorStarted = false;
    StartRefusal refusal;
    // Set when the runtime was stopped from one of its own threads (a host releasing the
    // component inside a sink call): the threads are told to end and are joined at the next
    // start instead of joining themselves.
    bool reapPending = false;
};

// Never destroyed: a runtime still running at process exit must not be torn down by a static
// destructor behind the host's back.
Runtime& runtime()
{
    static Runtime* instance = new Runtime;
    return *instance;
}

void onTextVariable(int32_t eventId, CPMSService* service, const char* value)
{
    CPMSDispatch(eventId, service, reinterpret_cast<uintptr_t>(value));
}

void installStateVariableCallbacks()
{
    CPMSStateVariableCallbacks callbacks;
    callbacks.SourceProtocolInfo = [](CPMSService* s, const char* v) { onTextVariable(8, s, v); };
    callbacks.SinkProtocolInfo = [](CPMSService* s, const char* v) { onTextVariable(9, s, v); };
    callbacks.CurrentConnectionIDs = [](CPMSService* s, const char* v) { onTextVariable(10, s, v); };
    callbacks.TransferIDs = [](CPMSService* s, const char* v) { onTextVariable(5, s, v); };
    callbacks.ContainerUpdateIDs = [](CPMSService* s, const char* v) { onTextVariable(6, s, v); };
    callbacks.SystemUpdateID = [](CPMSService* s, uint32_t v) { CPMSDispatch(7, s, reinterpret_cast<uintptr_t>(&v)); };
    CPMSSetStateVariableCallbacks(callbacks);
}

// Where the monitor reads the list that it compares and the network event carries: the
// provider's when the options name one, else the machine's (nullopt when it cannot be read).
platform::AddressMonitor::AddressReader addressReader(const ControlPointOptions& options)
{
    if (!options.addressProvider) return platform::readLocalIPv4Addresses;
    return [provider = options.addressProvider] { return std::optional<std::vector<uint32_t>>(provider()); };
}

// Runs on the network monitor thread when the set of usable addresses changed (not when an
// address was only re-announced, as at a lease renewal); empty when it cannot be read.
void onAddressListChange(const std::vector<uint32_t>& addresses)
{
    tRuntimeThread = true;
    Runtime& r = runtime();
    // The flag belongs to the control point, which only the loop thread may touch: the task
    // runs there while the control point lives, and is dropped unrun once the loop has ended.
    // The loop itself outlives this thread (it is freed after the monitor was joined).
    if (platform::EventLoop* loop = r.loop.get()) {
        loop->post([&r] {
            if (CPMSControlPoint* cp = r.controlPoint.load()) cp->AddressesChanged = true;
        });
    }
    std::vector<int> array(addresses.begin(), addresses.end());
    int count = static_cast<int>(array.size());
    CPMSDispatch(17, count > 0 ? array.data() : nullptr, reinterpret_cast<uintptr_t>(&count));
}

// The monitor, or null when its thread could not be started.
std::unique_ptr<platform::AddressMonitor> startMonitor(const ControlPointOptions& options)
{
    try {
        auto monitor = std::make_unique<platform::AddressMonitor>(addressReader(options), onAddressListChange);
        if (monitor->running()) return monitor;
    } catch (const std::bad_alloc&) {
    }
    return nullptr;
}

// The step that failed, with the errno its system call left (read before anything else runs).
StartRefusal refusalOf(std::string what)
{
    const int error = errno;
    return StartRefusal{std::move(what), error};
}

// Makes the loop and the control point on it; null, with `refusal` set, when either fails.
// The control point fails when its event server's or SSDP socket cannot be opened (the SSDP
// port is held by a program that does not share it, no local port is free, or the process is
// out of descriptors).
CPMSControlPoint* createControlPoint(platform::EventLoop& loop, const ControlPointOptions& options,
                                     StartRefusal& refusal)
{
    errno = 0;
    if (!loop.ok()) {
        refusal = refusalOf("make the event loop");
        return nullptr;
    }
    std::string failedStep;
    CPMSControlPoint* cp = CPMSCreateControlPoint(loop, DiscoverSink, RemoveSink, options, &failedStep);
    if (!cp) refusal = refusalOf(std::move(failedStep));
    return cp;
}

void controlPointThread(Runtime& r, ControlPointOptions options)
{
    tRuntimeThread = true;
    pthread_setname_np(pthread_self(), "kvx-cp");  // so hosts can tell our threads apart
    installStateVariableCallbacks();
    r.loop = std::make_unique<platform::EventLoop>();
    CPMSControlPoint* cp = createControlPoint(*r.loop, options, r.refusal);
    r.controlPoint = cp;
    if (cp) {
        r.monitor = startMonitor(options);
        r.monitorStarted = r.monitor != nullptr;
        if (!r.monitorStarted) r.refusal = {"start the network monitor thread", 0};
    }
    r.startSemaphore->release();
    r.loop->run();  // returns after stop(), having destroyed the control point
    r.controlPoint = nullptr;
    r.startSemaphore->release();
}

void clearComponent(Runtime& r)
{
    std::lock_guard lock(r.dispatchLock);
    r.dispatcher = nullptr;
    r.component = nullptr;
    r.hold = {};
}

// Ends and joins the threads; the caller is none of them.
void joinThreads(Runtime& r)
{
    r.monitor.reset();  // signals the monitor's stop event and joins its thread
    if (r.loop) r.loop->stop();
    r.startSemaphore->acquire();
    r.controlPointThread.join();
    r.loop.reset();
    r.startSemaphore.reset();
}

// Joins the threads of a runtime that was stopped from inside itself, unless the caller is one
// of them. False when they are still left.
bool reapLocked(Runtime& r)
{
    if (!r.reapPending) return true;
    if (tRuntimeThread) return false;
    joinThreads(r);
    r.reapPending = false;
    return true;
}

void stopLocked(Runtime& r)
{
    r.owner = nullptr;
    if (tRuntimeThread) {
        // A thread cannot join itself: the loop is told to end and the threads are joined by
        // the next start or stop on another thread. The component goes right after this.
        clearComponent(r);
        if (r.loop) r.loop->stop();
        r.reapPending = true;
        return;
    }
    // The removals that the loop reports as it ends still reach the dispatcher (which finds
    // the component closed).
    joinThreads(r);
    clearComponent(r);
}

}  // namespace

namespace {

int refuse(StartRefusal* refusal, StartRefusal why)
{
    if (refusal) *refusal = std::move(why);
    return 0;
}

}  // namespace

int StartControlPoint(void* component, CPMSDispatchFn dispatcher, const ControlPointOptions& options,
                      ComponentHold hold, StartRefusal* refusal)
{
    Runtime& r = runtime();
    std::lock_guard lock(r.lock);
    if (!component) return refuse(refusal, {"no component was given", 0});
    if (r.owner) return refuse(refusal, {"another component of this process is open", 0});
    if (!reapLocked(r))
        return refuse(refusal, {"the threads of the last Close are still ending (called from one of them)", 0});
    r.startSemaphore = std::make_unique<std::counting_semaphore<64>>(0);
    r.monitorStarted = false;
    r.refusal = {};
    // Installed before the thread starts, so that a device found at once is not lost.
    {
        std::lock_guard dispatchLock(r.dispatchLock);
        r.component = component;
        r.dispatcher = dispatcher;
        r.hold = hold;
    }
    r.owner = component;
    try {
        r.controlPointThread = std::thread(controlPointThread, std::ref(r), options);
    } catch (const std::system_error& error) {
        clearComponent(r);
        r.owner = nullptr;
        r.startSemaphore.reset();
        return refuse(refusal, {"start the control-point thread", error.code().value()});
    }
    r.startSemaphore->acquire();
    if (!r.controlPoint.load() || !r.monitorStarted) {
        // A runtime without a control point or without its monitor is not one that runs:
        // everything started is stopped again.
        StartRefusal why = r.refusal;
        stopLocked(r);
        return refuse(refusal, std::move(why));
    }
    return 1;
}

int StopControlPoint(void* component)
{
    Runtime& r = runtime();
    std::lock_guard lock(r.lock);
    if (r.owner && r.owner == component) stopLocked(r);
    reapLocked(r);
    return 1;
}

bool ReapControlPoint()
{
    Runtime& r = runtime();
    std::lock_guard lock(r.lock);
    return reapLocked(r);
}

bool ControlPointRunning()
{
    Runtime& r = runtime();
    std::lock_guard lock(r.lock);
    return r.owner != nullptr;
}

void CPMSDispatch(int32_t eventId, const void* subject, uintptr_t value)
{
    Runtime& r = runtime();
    CPMSDispatchFn dispatcher = nullptr;
    void* component = nullptr;
    ComponentHold hold;
    {
        std::lock_guard lock(r.dispatchLock);
        if (!r.dispatcher || !r.component) return;
        // A component whose last reference is gone is being destroyed: nothing reaches it.
        if (r.hold.tryHold && !r.hold.tryHold(r.component)) return;
        dispatcher = r.dispatcher;
        component = r.component;
        hold = r.hold;
    }
    CPMSEventRecord record;
    record.component = component;
    record.subject = subject;
    dispatcher(eventId, &record, value);
    // May be the component's last reference, and its destruction stop the runtime from here.
    if (hold.drop) hold.drop(component);
}

namespace {

// One description handed to the loop thread, and its outcome for the waiting caller.
struct LocalDeviceHandOver {
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    bool accepted = false;

    void finish(bool result)
    {
        std::lock_guard guard(lock);
        if (finished) return;
        finished = true;
        accepted = result;
        done.notify_all();
    }
};

// Finishes the hand-over as refused if the task is dropped unrun (the loop ended first).
struct HandOverTicket {
    explicit HandOverTicket(std::shared_ptr<LocalDeviceHandOver> h) : handOver(std::move(h)) {}
    ~HandOverTicket() { handOver->finish(false); }
    HandOverTicket(const HandOverTicket&) = delete;
    HandOverTicket& operator=(const HandOverTicket&) = delete;
    std::shared_ptr<LocalDeviceHandOver> handOver;
};

}  // namespace

bool CPMSAddLocalDevice(uint32_t localAddress, const std::string& location, std::string_view description)
{
    Runtime& r = runtime();
    auto handOver = std::make_shared<LocalDeviceHandOver>();
    {
        // Under the runtime's lock the loop cannot be stopped and freed before the task is
        // queued; once it is queued, the loop either runs it or drops it when it is freed.
        std::lock_guard lock(r.lock);
        CPMSControlPoint* cp = r.controlPoint.load();
        if (!r.owner || !r.loop || !cp) return false;
        if (r.loop->inLoopThread()) return CPMSAddDeviceFromDescription(cp, localAddress, location, description);
        auto ticket = std::make_shared<HandOverTicket>(handOver);
        r.loop->post([cp, ticket, localAddress, location, text = std::string(description)] {
            ticket->handOver->finish(CPMSAddDeviceFromDescription(cp, localAddress, location, text));
        });
    }
    std::unique_lock wait(handOver->lock);
    handOver->done.wait_for(wait, kLocalDeviceWait, [&] { return handOver->finished; });
    return handOver->finished && handOver->accepted;
}

void DiscoverSink(CPMSDevice* device)
{
    const bool local = device->LocationURL && device->LocationURL->find("127.0.0") != std::string::npos;
    CPMSDispatch(local ? 18 : 1, nullptr, reinterpret_cast<uintptr_t>(device));
    // Then its events: the services of the device and of the devices after it under its parent.
    CPMSSubscribeDevice(device);
}

void RemoveSink(CPMSDevice* device)
{
    CPMSDispatch(2, nullptr, reinterpret_cast<uintptr_t>(device));
}

}  // namespace kvx::cp
