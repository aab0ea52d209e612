// How the tool gets at the component: exactly as any host does, through the public header.
#ifndef KVXCPS_TOOL_HOST_H
#define KVXCPS_TOOL_HOST_H

#include <kvxcps/kvxcps.h>

#include <memory>
#include <string>
#include <string_view>

namespace kvxtool {

struct ModuleChoice {
    std::string modulePath;  // --module: load this file; empty: the registry, then the linked module
};

// Creates the component and returns its IKVXCPS (null on failure, with `error` set).
IKVXCPS* CreateComponent(const ModuleChoice& choice, std::string& error);
// The path of the module this tool was linked against.
std::string LinkedModulePath();
// Calls the module's DllRegisterServer or DllUnregisterServer; on failure `why` says what
// failed (the loader's reason when the module did not load).
HRESULT RegisterModule(const ModuleChoice& choice, bool doRegister, std::string& usedPath, std::string& why);

std::string HexResult(HRESULT hr);

// Why the last call on this thread to a method of `object`'s module failed, for one line on
// standard error: the reason from the module's error record ("701 No such object", "HTTP 404
// Not Found"), with the step in front when it is not `action` itself; the HRESULT when the
// module left no record.
std::string FailureReason(IUnknown* object, std::string_view action, HRESULT hr);

// A component created as `choice` says, with `sink` advised and opened; closed and released
// when it goes.
class OpenComponent {
public:
    // Null on failure, with the reason (for the user) in `error`.
    static std::unique_ptr<OpenComponent> open(const ModuleChoice& choice, IKVXCPSEvent* sink, std::string& error);
    ~OpenComponent();
    OpenComponent(const OpenComponent&) = delete;
    OpenComponent& operator=(const OpenComponent&) = delete;
    IKVXCPS* get() const { return component_; }

private:
    explicit OpenComponent(IKVXCPS* component) : component_(component) {}
    IKVXCPS* component_;
};

}  // namespace kvxtool

#endif  // KVXCPS_TOOL_HOST_H
