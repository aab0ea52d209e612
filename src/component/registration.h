// The component's entries in the registry file: its ProgIDs, its class key and its type
// library. Both functions edit the file of kvx::com::registryFilePath() in one locked
// read-modify-write, so a failure leaves the file as it was.
#ifndef KVXCPS_COMPONENT_REGISTRATION_H
#define KVXCPS_COMPONENT_REGISTRATION_H

#include <kvxcps/com.h>

#include <string>

#include "platform/com/registry.h"

namespace kvx::component {

inline constexpr const char* kProgId = "KVXCPS.KVXCPS.1";
inline constexpr const char* kVersionIndependentProgId = "KVXCPS.KVXCPS";

// Writes the keys that let a host find the module at `modulePath` (an absolute path, else
// E_INVALIDARG), replacing any earlier class key of ours. Registry errors as updateRegistry.
HRESULT registerServer(const std::string& modulePath);

// Removes what registerServer() wrote and nothing else. S_OK when nothing was registered.
HRESULT unregisterServer();

// The edits themselves, on a registry in memory.
HRESULT addRegistration(com::Registry& registry, const std::string& modulePath);
void removeRegistration(com::Registry& registry);

}  // namespace kvx::component

#endif  // KVXCPS_COMPONENT_REGISTRATION_H
