#include "host.h"

#include <dlfcn.h>

#include <cstdio>

namespace kvxtool {

std::string HexResult(HRESULT hr)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<uint32_t>(hr));
    return text;
}

std::string LinkedModulePath()
{
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&DllGetClassObject), &info) || !info.dli_fname) return {};
    return info.dli_fname;
}

IKVXCPS* CreateComponent(const ModuleChoice& choice, std::string& error)
{
    void* component = nullptr;
    HRESULT hr;
    if (!choice.modulePath.empty()) {
        hr =
            kvxcps::CreateInstanceFromModule(choice.modulePath.c_str(), CLSID_KVXCPS, nullptr, IID_IKVXCPS, &component);
        if (FAILED(hr)) error = "cannot create the component from " + choice.modulePath + " (" + HexResult(hr) + ")";
    } else {
        hr = kvxcps::CreateInstanceByProgID("KVXCPS.KVXCPS", nullptr, IID_IKVXCPS, &component);
        if (FAILED(hr)) {
            // Not registered (or registered somewhere that does not load): use our own module.
            const std::string linked = LinkedModulePath();
            hr = kvxcps::CreateInstanceFromModule(linked.c_str(), CLSID_KVXCPS, nullptr, IID_IKVXCPS, &component);
            if (FAILED(hr)) error = "cannot create the component (" + HexResult(hr) + ")";
        }
    }
    return SUCCEEDED(hr) ? static_cast<IKVXCPS*>(component) : nullptr;
}

HRESULT RegisterModule(const ModuleChoice& choice, bool doRegister, std::string& usedPath)
{
    usedPath = choice.modulePath.empty() ? LinkedModulePath() : choice.modulePath;
    void* module = dlopen(usedPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) return E_FAIL;
    using EntryPoint = HRESULT (*)();
    auto entry = reinterpret_cast<EntryPoint>(dlsym(module, doRegister ? "DllRegisterServer" : "DllUnregisterServer"));
    return entry ? entry() : E_FAIL;
}

std::unique_ptr<OpenComponent> OpenComponent::open(const ModuleChoice& choice, IKVXCPSEvent* sink, std::string& error)
{
    IKVXCPS* component = CreateComponent(choice, error);
    if (!component) return nullptr;
    std::unique_ptr<OpenComponent> opened(new OpenComponent(component));
    if (sink) component->Advise(sink);
    const HRESULT hr = component->Open(nullptr);
    if (FAILED(hr)) {
        error = "Open failed (" + HexResult(hr) + ")";
        return nullptr;
    }
    return opened;
}

OpenComponent::~OpenComponent()
{
    component_->Close();
    component_->Release();
}

}  // namespace kvxtool
