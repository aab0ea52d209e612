// The device access every action worker shares: the record behind the device object the client
// handed in, held for the length of the call, and the service the action is addressed to.
#ifndef KVXCPS_SOAP_DEVICE_ACCESS_H
#define KVXCPS_SOAP_DEVICE_ACCESS_H

#include <kvxcps/kvxcps.h>

#include "controlpoint/device_record.h"

namespace kvx::soap {

class DeviceAccess {
public:
    // Queries the private record interface of `device` and looks up the service of type
    // `serviceType` (version at least the one given). ok() is false when the device object is
    // null or foreign, its server was removed, or it has no such service.
    DeviceAccess(IKVXUpnpDevice* device, const char* serviceType);
    ~DeviceAccess();
    DeviceAccess(const DeviceAccess&) = delete;
    DeviceAccess& operator=(const DeviceAccess&) = delete;

    bool ok() const { return service_ != nullptr; }
    cp::CPMSDevice* device() const { return record_; }
    cp::CPMSService* service() const { return service_; }

private:
    IKVXUpnpDeviceRecord* access_ = nullptr;  // one reference, released at the end of the call
    cp::CPMSDevice* record_ = nullptr;
    cp::CPMSService* service_ = nullptr;
};

}  // namespace kvx::soap

#endif  // KVXCPS_SOAP_DEVICE_ACCESS_H
