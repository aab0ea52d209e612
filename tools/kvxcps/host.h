// How the tool gets at the component: exactly as any host does, through the public header.
#ifndef KVXCPS_TOOL_HOST_H
#define KVXCPS_TOOL_HOST_H

#include <kvxcps/kvxcps.h>

#include <string>

namespace kvxtool {

struct ModuleChoice {
    std::string modulePath;  // --module: load this file; empty: the registry, then the linked module
};

// Creates the component and returns its IKVXCPS (null on failure, with `error` set).
IKVXCPS* CreateComponent(const ModuleChoice& choice, std::string& error);
// The path of the module this tool was linked against.
std::string LinkedModulePath();
// Calls the module's DllRegisterServer or DllUnregisterServer.
HRESULT RegisterModule(const ModuleChoice& choice, bool doRegister, std::string& usedPath);

std::string HexResult(HRESULT hr);

}  // namespace kvxtool

#endif  // KVXCPS_TOOL_HOST_H
