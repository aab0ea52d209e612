/*
 * Keeps one process-wide callback table, which a setter replaces whole and a getter hands out by
 * value.
 */
#include "controlpoint/eventing.h"

#include <mutex>

namespace kvx::cp {
namespace {

std::mutex callbacksLock;
CPMSStateVariableCallbacks installed;

}  // namespace

void CPMSSetStateVariableCallbacks(const CPMSStateVariableCallbacks& callbacks)
{
    std::lock_guard lock(callbacksLock);
    installed = callbacks;
}

CPMSStateVariableCallbacks CPMSGetStateVariableCallbacks()
{
    std::lock_guard lock(callbacksLock);
    // Copied before the lock is released, so callbacks run without it.
    return installed;
}

}  // namespace kvx::cp
