// Evented state variables of ContentDirectory and ConnectionManager, as the event server hands
// them on: one callback per variable, installed by the runtime before a control point exists.
#ifndef KVXCPS_CONTROLPOINT_EVENTING_H
#define KVXCPS_CONTROLPOINT_EVENTING_H

#include <cstdint>

#include "controlpoint/device_model.h"

namespace kvx::cp {

using CPMSTextVariableFn = void (*)(CPMSService* service, const char* value);
using CPMSNumberVariableFn = void (*)(CPMSService* service, uint32_t value);

struct CPMSStateVariableCallbacks {
    CPMSTextVariableFn SourceProtocolInfo = nullptr;    // ConnectionManager
    CPMSTextVariableFn SinkProtocolInfo = nullptr;      // ConnectionManager
    CPMSTextVariableFn CurrentConnectionIDs = nullptr;  // ConnectionManager
    CPMSTextVariableFn TransferIDs = nullptr;           // ContentDirectory
    CPMSTextVariableFn ContainerUpdateIDs = nullptr;    // ContentDirectory
    CPMSNumberVariableFn SystemUpdateID = nullptr;      // ContentDirectory
};

// Installs the callbacks (process-wide; set before a control point is created, read on the
// control-point thread).
void CPMSSetStateVariableCallbacks(const CPMSStateVariableCallbacks& callbacks);
CPMSStateVariableCallbacks CPMSGetStateVariableCallbacks();

}  // namespace kvx::cp

#endif  // KVXCPS_CONTROLPOINT_EVENTING_H
