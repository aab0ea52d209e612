#include "controlpoint/runtime.h"

#include <pthread.h>

#include <mutex>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "controlpoint/description.h"
#include "controlpoint/eventing.h"
#include "controlpoint/subscription.h"
#include "platform/address_monitor.h"
#include "platform/net_addresses.h"

namespace kvx::cp {
namespace {

// The process-wide runtime. `lock` serialises starts and stops; the atomics are read by the
// control-point and monitor threads while events flow.
struct Runtime {
    std::mutex lock;
    void* owner = nullptr;
    std::atomic<void*> component{nullptr};
    std::atomic<CPMSDispatchFn> dispatcher{nullptr};
    // Released once by the control-point thread when it is ready and once when its loop ended.
    std::unique_ptr<std::counting_semaphore<64>> startSemaphore;
    std::thread controlPointThread;
    // Made by the control-point thread before its first release; freed by the stopper after
    // the thread was joined, so that stop() never meets a destroyed loop.
    std::unique_ptr<platform::EventLoop> loop;
    std::atomic<CPMSControlPoint*> controlPoint{nullptr};
    std::unique_ptr<platform::AddressMonitor> monitor;
    std::atomic<std::thread::id> monitorThread{};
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

// Runs on the network monitor thread at each change of the address list.
void onAddressListChange()
{
    Runtime& r = runtime();
    r.monitorThread = std::this_thread::get_id();
    platform::EventLoop* loop = r.loop.get();
    CPMSControlPoint* cp = r.controlPoint.load();
    if (loop && cp && !loop->terminating()) {
        cp->AddressesChanged = true;
        loop->wake();
    }
    const std::vector<uint32_t> addresses = platform::localIPv4Addresses();
    std::vector<int> array(addresses.begin(), addresses.end());
    int count = static_cast<int>(array.size());
    CPMSDispatch(17, count > 0 ? array.data() : nullptr, reinterpret_cast<uintptr_t>(&count));
}

void controlPointThread(Runtime& r, ControlPointOptions options)
{
    pthread_setname_np(pthread_self(), "kvx-cp");  // so hosts can tell our threads apart
    installStateVariableCallbacks();
    r.loop = std::make_unique<platform::EventLoop>();
    CPMSControlPoint* cp = nullptr;
    if (r.loop->ok()) cp = CPMSCreateControlPoint(*r.loop, DiscoverSink, RemoveSink, options);
    r.controlPoint = cp;
    r.monitor = std::make_unique<platform::AddressMonitor>(onAddressListChange);
    r.startSemaphore->release();
    r.loop->run();  // returns after stop(), having destroyed the control point
    r.controlPoint = nullptr;
    r.startSemaphore->release();
}

bool onRuntimeThread(const Runtime& r)
{
    const std::thread::id self = std::this_thread::get_id();
    return self == r.controlPointThread.get_id() || self == r.monitorThread.load();
}

// Joins the threads of a runtime that was stopped from inside itself.
void reapLocked(Runtime& r)
{
    if (!r.reapPending) return;
    r.monitor.reset();
    r.startSemaphore->acquire();
    r.controlPointThread.join();
    r.loop.reset();
    r.startSemaphore.reset();
    r.reapPending = false;
}

void stopLocked(Runtime& r)
{
    if (onRuntimeThread(r)) {
        r.dispatcher = nullptr;
        r.component = nullptr;
        if (r.loop) r.loop->stop();
        r.owner = nullptr;
        r.reapPending = true;
        return;
    }
    r.monitor.reset();  // signals the monitor's stop event and joins its thread
    if (r.loop) r.loop->stop();
    r.startSemaphore->acquire();
    r.controlPointThread.join();
    r.loop.reset();
    r.dispatcher = nullptr;
    r.component = nullptr;
    r.startSemaphore.reset();
    r.owner = nullptr;
}

}  // namespace

int StartControlPoint(void* component, CPMSDispatchFn dispatcher, const ControlPointOptions& options)
{
    Runtime& r = runtime();
    std::lock_guard lock(r.lock);
    if (r.owner || !component) return 0;
    if (r.reapPending && onRuntimeThread(r)) return 0;
    reapLocked(r);
    r.startSemaphore = std::make_unique<std::counting_semaphore<64>>(0);
    // Installed before the thread starts, so that a device found at once is not lost.
    r.component = component;
    r.dispatcher = dispatcher;
    r.owner = component;
    try {
        r.controlPointThread = std::thread(controlPointThread, std::ref(r), options);
    } catch (const std::system_error&) {
        r.dispatcher = nullptr;
        r.component = nullptr;
        r.owner = nullptr;
        r.startSemaphore.reset();
        return 0;
    }
    r.startSemaphore->acquire();
    if (!r.controlPoint.load()) {
        // A runtime without a control point would run on with nobody able to stop it.
        stopLocked(r);
        return 0;
    }
    return 1;
}

int StopControlPoint(void* component)
{
    Runtime& r = runtime();
    std::lock_guard lock(r.lock);
    if (!r.owner || r.owner != component) return 1;
    stopLocked(r);
    return 1;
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
    CPMSDispatchFn dispatcher = r.dispatcher.load();
    void* component = r.component.load();
    if (!dispatcher || !component) return;
    CPMSEventRecord record;
    record.component = component;
    record.subject = subject;
    dispatcher(eventId, &record, value);
}

bool CPMSAddLocalDevice(uint32_t localAddress, const std::string& location, std::string_view description)
{
    CPMSControlPoint* cp = runtime().controlPoint.load();
    return cp != nullptr && CPMSAddDeviceFromDescription(cp, localAddress, location, description);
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
