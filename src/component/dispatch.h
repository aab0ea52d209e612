// Event dispatch: turns every event of the control point and the runtime into calls on the
// advised sinks of the opened component, makes the device objects the sinks receive, and keeps
// UdnDeviceMap, the table from UDN to device object that the by-UDN methods read.
//
// Threads: DispatchEvent runs on the control-point thread (device and variable events) and on
// the network monitor thread (address changes). It calls sinks on a snapshot of the sink list,
// each sink AddRef'd for the call, and never under a lock of ours, so a sink may advise,
// unadvise or call actions from inside a call (but must not call Close).
#ifndef KVXCPS_COMPONENT_DISPATCH_H
#define KVXCPS_COMPONENT_DISPATCH_H

#include <kvxcps/kvxcps.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "controlpoint/device_model.h"
#include "controlpoint/events.h"
#include "platform/com/com_ptr.h"

namespace kvx::component {

// The installed dispatcher; the record's component is the CKVXCPS that is open.
void DispatchEvent(int32_t eventId, const cp::CPMSEventRecord* record, uintptr_t value);

// UDN (as the device object returns it) -> the device object of the device's last added
// event. Process-wide; each entry holds one reference on its object.
class UdnDeviceMap {
public:
    static UdnDeviceMap& instance();
    void set(const std::u16string& udn, IKVXUpnpDevice* device);
    void erase(const std::u16string& udn);
    // The device object for `udn` (exact, case-sensitive match), AddRef'd; null when none.
    com::ComPtr<IKVXUpnpDevice> find(const std::u16string& udn) const;
    std::size_t size() const;
    void clear();

private:
    mutable std::mutex lock_;
    std::map<std::u16string, com::ComPtr<IKVXUpnpDevice>> map_;
};

// The (container ID, update ID) pairs of a ContainerUpdateIDs value "id,n,id,n,...", in order.
// A pair with an empty ID or an update ID that is not an unsigned 32-bit decimal is skipped;
// "\," inside an ID stands for a comma.
std::vector<std::pair<std::string, uint32_t>> ParseContainerUpdateIDs(std::string_view value);

}  // namespace kvx::component

#endif  // KVXCPS_COMPONENT_DISPATCH_H
