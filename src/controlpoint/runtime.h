// The control-point runtime: the process-wide background machinery of an open component.
//
// Threads: StartControlPoint and StopControlPoint run on a client thread. They start and stop
// the control-point thread, which owns the event loop and the control point and on which every
// discovery, description and eventing callback runs, and the network monitor thread, which
// reports address changes. Sinks may therefore be called from those two threads at once.
// A stop from one of those threads (a component released inside a sink call) cannot join them:
// they are told to end and are joined by the next start or stop on another thread, or by
// ReapControlPoint.
//
// One component may own the runtime at a time: a start while it runs fails, and a stop by a
// component that does not own it does nothing.
#ifndef KVXCPS_CONTROLPOINT_RUNTIME_H
#define KVXCPS_CONTROLPOINT_RUNTIME_H

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "controlpoint/control_point.h"
#include "controlpoint/events.h"

namespace kvx::cp {

// How a dispatch keeps the component alive while it runs: tryHold takes a reference unless the
// last one is already gone (false then, and the event is dropped), drop gives it back. Both
// null: the component outlives the runtime by other means.
struct ComponentHold {
    bool (*tryHold)(void* component) = nullptr;
    void (*drop)(void* component) = nullptr;
};

// Why a start failed, for the caller's error record: what could not be done ("open the SSDP
// socket on port 1900"), and the errno value when the system said why (0 when it did not).
struct StartRefusal {
    std::string what;
    int systemError = 0;
};

// Starts the runtime for `component`, whose events go to `dispatcher`. Returns 1 when the
// control point and the monitor run, 0 otherwise (the runtime is then stopped again, and
// `refusal`, when given, says why). Blocks until the control-point thread is ready.
int StartControlPoint(void* component, CPMSDispatchFn dispatcher, const ControlPointOptions& options = {},
                      ComponentHold hold = {}, StartRefusal* refusal = nullptr);

// Stops the runtime if `component` owns it: the monitor thread ends, the loop stops and
// destroys the control point, both threads are joined. Also joins the threads of a runtime
// that an earlier stop left to end. Returns 1.
int StopControlPoint(void* component);

// Joins the threads that a stop from inside the runtime left to end. False when some are left
// (the caller is one of them).
bool ReapControlPoint();

// True while a runtime is started (for tests and the component's checks).
bool ControlPointRunning();

// Hands an event to the installed dispatcher with the runtime's component; dropped when no
// dispatcher or component is installed. Used by the control point's sinks and callbacks.
void CPMSDispatch(int32_t eventId, const void* subject, uintptr_t value);

// How long CPMSAddLocalDevice waits for the control-point thread to take a description: that
// thread is only this late when a sink call on it blocks.
inline constexpr std::chrono::seconds kLocalDeviceWait{10};

// Enters the server whose description `description` was read from `location` (over the
// interface `localAddress`, network order) into the running control point's tables, as
// discovery would. The description steps run on the control-point thread (as does the report,
// 18 for 127.0.0.x); the caller waits for them, at most kLocalDeviceWait. False when no control
// point runs, the runtime stops first, the wait runs out or the description is refused.
bool CPMSAddLocalDevice(uint32_t localAddress, const std::string& location, std::string_view description);

// The control point's sinks: report a device as added (18 for a server on 127.0.0.x), then
// subscribe to its services' events; report a device removed.
void DiscoverSink(CPMSDevice* device);
void RemoveSink(CPMSDevice* device);

}  // namespace kvx::cp

#endif  // KVXCPS_CONTROLPOINT_RUNTIME_H
