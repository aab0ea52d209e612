// Small device trees for tests, built as a description would build them.
#ifndef KVXCPS_TESTS_COMMON_DEVICE_FIXTURES_H
#define KVXCPS_TESTS_COMMON_DEVICE_FIXTURES_H

#include <memory>
#include <string>

#include "controlpoint/device_model.h"

namespace kvx::test {

// A MediaServer:1 root with a ContentDirectory:1 and a ConnectionManager:1 service.
inline std::shared_ptr<cp::CPMSDevice> MakeMediaServer(
    const std::string& udn, const std::string& location = "http://10.0.0.5:8200/rootDesc.xml")
{
    auto root = std::make_shared<cp::CPMSDevice>();
    root->DeviceType = "urn:schemas-upnp-org:device:MediaServer:1";
    root->UDN = udn;
    root->FriendlyName = "Server " + udn;
    root->LocationURL = location;
    root->LocalAddress = "10.0.0.1";
    root->MaxAge = 1800;
    for (const char* type : {cp::kConnectionManager1, cp::kContentDirectory1}) {
        auto service = std::make_unique<cp::CPMSService>();
        service->ServiceType = type;
        service->ControlURL = "http://127.0.0.1:9/ctl";  // nothing listens: a call is refused at once
        service->Parent = root.get();
        root->Services.push_back(std::move(service));
    }
    return root;
}

}  // namespace kvx::test

#endif  // KVXCPS_TESTS_COMMON_DEVICE_FIXTURES_H
