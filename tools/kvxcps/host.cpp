/*
 * Creates the component from a module file or by ProgID, registers modules, and turns failed calls
 * into one-line reasons. OpenComponent::open builds on CreateComponent, connects the sink, opens
 * the component and returns an owner whose destructor closes and releases it. Loader failures are
 * read from dlerror(), which holds only the latest one, so it is cleared before the loader is used
 * and read directly after a failure.
 */
#include "host.h"

#include <dlfcn.h>

#include <cstdio>

#include "text.h"

namespace kvxtool {

std::string HexResult(HRESULT hr)
{
    char text[16];
    // The cast gives %X the unsigned 32-bit value it expects: E_FAIL becomes "0x80004005".
    std::snprintf(text, sizeof text, "0x%08X", static_cast<uint32_t>(hr));
    return text;
}

std::string FailureReason(IUnknown* object, std::string_view action, HRESULT hr)
{
    const std::string code = "error " + HexResult(hr);
    IErrorInfo* info = nullptr;
    // Without an error record the HRESULT is the only thing left to report.
    if (!object || kvxcps::GetErrorInfoOf(object, &info) != S_OK || !info) return code;
    IKVXErrorInfo* parts = nullptr;
    std::string reason, step;
    if (SUCCEEDED(info->QueryInterface(IID_IKVXErrorInfo, reinterpret_cast<void**>(&parts))) && parts) {
        BSTR text = nullptr;
        if (parts->GetReason(&text) == S_OK) reason = Utf8(text);
        SysFreeString(text);
        // Cleared after the free, so that a GetStep that fails without setting `text` does not
        // make the next SysFreeString free the same string twice.
        text = nullptr;
        if (parts->GetStep(&text) == S_OK) step = Utf8(text);
        SysFreeString(text);
        parts->Release();
    } else {
        BSTR text = nullptr;
        if (info->GetDescription(&text) == S_OK) reason = Utf8(text);
        SysFreeString(text);
    }
    info->Release();
    if (reason.empty()) return code;
    // With action "Open", a step "Open" gives just the reason, while another step is put in front
    // of it as "step: reason".
    return OneLine(step.empty() || step == action ? reason : step + ": " + reason);
}

std::string LinkedModulePath()
{
    Dl_info info{};
    // dladdr maps the address of a function to the file it was loaded from, so the path is that of
    // the module in use in this process.
    if (!dladdr(reinterpret_cast<void*>(&DllGetClassObject), &info) || !info.dli_fname) return {};
    return info.dli_fname;
}

namespace {

// The loader's reason for the last failed dlopen or dlsym, or the HRESULT when the loader
// did not fail. dlerror() is cleared before the call that may set it.
std::string loadFailure(HRESULT hr)
{
    const char* why = dlerror();
    return why ? std::string(why) : "error " + HexResult(hr);
}

HRESULT createFromModule(const std::string& path, void** component, std::string& why)
{
    dlerror();
    const HRESULT hr = kvxcps::CreateInstanceFromModule(path.c_str(), CLSID_KVXCPS, nullptr, IID_IKVXCPS, component);
    if (FAILED(hr)) why = loadFailure(hr);
    return hr;
}

}  // namespace

IKVXCPS* CreateComponent(const ModuleChoice& choice, std::string& error)
{
    void* component = nullptr;
    std::string why;
    HRESULT hr;
    // A module named by the user has no fallback: its failure is reported instead of quietly using
    // another module.
    if (!choice.modulePath.empty()) {
        hr = createFromModule(choice.modulePath, &component, why);
        if (FAILED(hr)) error = "cannot create the component from " + choice.modulePath + ": " + why;
    } else {
        hr = kvxcps::CreateInstanceByProgID("KVXCPS.KVXCPS", nullptr, IID_IKVXCPS, &component);
        if (FAILED(hr)) {
            // Not registered (or registered somewhere that does not load): use our own module.
            const std::string linked = LinkedModulePath();
            hr = createFromModule(linked, &component, why);
            if (FAILED(hr)) error = "cannot create the component from " + linked + ": " + why;
        }
    }
    return SUCCEEDED(hr) ? static_cast<IKVXCPS*>(component) : nullptr;
}

HRESULT RegisterModule(const ModuleChoice& choice, bool doRegister, std::string& usedPath, std::string& why)
{
    // Set before anything can fail, because the caller names this path in its error message too.
    usedPath = choice.modulePath.empty() ? LinkedModulePath() : choice.modulePath;
    dlerror();
    void* module = dlopen(usedPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        why = loadFailure(E_FAIL);
        return E_FAIL;
    }
    using EntryPoint = HRESULT (*)();
    const char* name = doRegister ? "DllRegisterServer" : "DllUnregisterServer";
    auto entry = reinterpret_cast<EntryPoint>(dlsym(module, name));
    if (!entry) {
        why = loadFailure(E_FAIL);
        return E_FAIL;
    }
    const HRESULT hr = entry();
    if (FAILED(hr)) why = std::string(name) + " returned " + HexResult(hr);
    return hr;
}

std::unique_ptr<OpenComponent> OpenComponent::open(const ModuleChoice& choice, IKVXCPSEvent* sink, std::string& error)
{
    IKVXCPS* component = CreateComponent(choice, error);
    if (!component) return nullptr;
    // Ownership starts before Advise and Open, so the failure return below also closes and
    // releases the component. The error text is built before that, while the object still exists.
    std::unique_ptr<OpenComponent> opened(new OpenComponent(component));
    // Advised before Open, so that events raised during Open can reach the sink. The sink has to
    // outlive the returned object.
    if (sink) component->Advise(sink);
    const HRESULT hr = component->Open(nullptr);
    if (FAILED(hr)) {
        error = "Open failed: " + FailureReason(component, "Open", hr);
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
