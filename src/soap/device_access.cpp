/*
 * Turns a client's device object into this component's record and looks up one service in it, all
 * in the constructor. Each failed step notes its reason and ends the lookup, so later steps can
 * rely on earlier ones. The destructor releases the queried interface.
 */
#include "soap/device_access.h"

#include <cstring>
#include <string>

#include "http/failure.h"

namespace kvx::soap {

namespace {

void refuse(const std::string& reason)
{
    http::NoteFailure(http::ProtocolFailure(reason));
}

}  // namespace

DeviceAccess::DeviceAccess(IKVXUpnpDevice* device, const char* serviceType)
{
    if (!device) {
        refuse("no device was given");
        return;
    }
    if (FAILED(device->QueryInterface(IID_IKVXUpnpDeviceRecord, reinterpret_cast<void**>(&access_)))) {
        // Cleared so that the destructor does not release a pointer from a failed query.
        access_ = nullptr;
        refuse("the device object is not one of this component's");
        return;
    }
    if (FAILED(access_->GetRecord(&record_)) || !record_) {
        refuse("the device object holds no server");
        return;
    }
    const cp::CPMSDevice* root = cp::CPMSRoot(record_);
    // Read on the root, so an embedded device counts as gone together with it.
    if (root->Removed.load()) {
        refuse("the server has left the network");
        return;
    }
    service_ = cp::CPMSGetService(record_, serviceType, std::strlen(serviceType));
    if (!service_) refuse(std::string("the server has no ") + serviceType + " service");
}

DeviceAccess::~DeviceAccess()
{
    if (access_) access_->Release();
}

}  // namespace kvx::soap
