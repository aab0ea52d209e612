// How the control point and the runtime hand events to the component: an event identifier, a
// small record valid for the call only, and a pointer-sized value (a device record, a text, a
// pointer to a number).
#ifndef KVXCPS_CONTROLPOINT_EVENTS_H
#define KVXCPS_CONTROLPOINT_EVENTS_H

#include <cstdint>

namespace kvx::cp {

struct CPMSEventRecord {
    void* component = nullptr;      // the opened component
    const void* subject = nullptr;  // CPMSService for variable events, address array for 17
};

// The component's event dispatcher. Called on the control-point thread (device and variable
// events) and on the network monitor thread (address changes).
using CPMSDispatchFn = void (*)(int32_t eventId, const CPMSEventRecord* record, uintptr_t value);

}  // namespace kvx::cp

#endif  // KVXCPS_CONTROLPOINT_EVENTS_H
