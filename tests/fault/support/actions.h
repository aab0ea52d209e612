// The two action transports as a client reaches them: a component (IKVXCPS) and a device object
// whose ContentDirectory control URL names a test server. GetSystemUpdateID goes over the
// general exchange of the fourteen actions, Browse over the POST client.
#ifndef KVXCPS_TESTS_FAULT_SUPPORT_ACTIONS_H
#define KVXCPS_TESTS_FAULT_SUPPORT_ACTIONS_H

#include <kvxcps/kvxcps.h>

#include <chrono>
#include <memory>
#include <string>

#include "controlpoint/device_model.h"
#include "platform/com/com_ptr.h"

namespace kvx::test {

enum class Transport { Exchange, Socket };
const char* TransportId(Transport transport);

// What an output holds until a call writes it.
inline constexpr ULONG kUntouched = 0xDEADBEEF;

// A device object over a record of its own, alive as long as this is.
struct ActionTarget {
    std::shared_ptr<cp::CPMSDevice> record;
    com::ComPtr<IKVXUpnpDevice> device;
};
// Null device on failure (a test assertion reports it).
ActionTarget MakeActionTarget(const std::string& contentDirectoryControlUrl);
com::ComPtr<IKVXCPS> MakeComponent();

struct ActionOutcome {
    HRESULT hr = E_UNEXPECTED;
    ULONG number = kUntouched;      // SystemUpdateID, or Browse's NumberReturned
    ULONG updateId = kUntouched;    // Browse's UpdateID
    std::string result = "(null)";  // Browse's Result, as written
    std::chrono::steady_clock::duration elapsed{};
};

// GetSystemUpdateID (Exchange) or Browse of "0" (Socket) through the component.
ActionOutcome CallAction(IKVXCPS& component, IKVXUpnpDevice* device, Transport transport);
// Browse of "0" on the local server (IKVXCPSLocal), at the port RegisterLocalServer was given.
ActionOutcome CallLocalBrowse(IKVXCPSLocal& local);

}  // namespace kvx::test

#endif  // KVXCPS_TESTS_FAULT_SUPPORT_ACTIONS_H
