#include "soap/device_access.h"

#include <cstring>

namespace kvx::soap {

DeviceAccess::DeviceAccess(IKVXUpnpDevice* device, const char* serviceType)
{
    if (!device) return;
    if (FAILED(device->QueryInterface(IID_IKVXUpnpDeviceRecord, reinterpret_cast<void**>(&access_)))) {
        access_ = nullptr;
        return;
    }
    if (FAILED(access_->GetRecord(&record_)) || !record_) return;
    const cp::CPMSDevice* root = cp::CPMSRoot(record_);
    if (root->Removed.load()) return;
    service_ = cp::CPMSGetService(record_, serviceType, std::strlen(serviceType));
}

DeviceAccess::~DeviceAccess()
{
    if (access_) access_->Release();
}

}  // namespace kvx::soap
