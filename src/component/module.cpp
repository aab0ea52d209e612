// The module's exported entry points. Hosts reach everything else through the class factory.
#include <dlfcn.h>

#include <kvxcps/interfaces.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "component/kvxcps_object.h"
#include "component/registration.h"
#include "controlpoint/runtime.h"
#include "platform/com/class_factory.h"
#include "platform/com/module_lock.h"
#include "platform/resolve.h"

namespace {

// The absolute path of the file this code was loaded from; "" when the loader cannot tell.
std::string thisModulePath()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<const void*>(&DllRegisterServer), &info) == 0 || info.dli_fname == nullptr) return {};
    char resolved[PATH_MAX];
    return realpath(info.dli_fname, resolved) != nullptr ? std::string(resolved) : std::string();
}

// The BSTR functions are exported from the COM subset's archive. Naming them here makes the
// linker take them into every module that has these entry points, whether or not other code of
// the module calls them.
[[gnu::used]] const void* const kExportedBstrFunctions[] = {
    reinterpret_cast<const void*>(&SysAllocString), reinterpret_cast<const void*>(&SysAllocStringLen),
    reinterpret_cast<const void*>(&SysFreeString), reinterpret_cast<const void*>(&SysStringLen)};

}  // namespace

extern "C" {

KVXCPS_API HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv)
{
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (rclsid != CLSID_KVXCPS) return CLASS_E_CLASSNOTAVAILABLE;
    return kvx::com::ClassFactory::make(&kvx::component::CreateKVXCPSInstance, riid, ppv);
}

KVXCPS_API HRESULT DllCanUnloadNow()
{
    // Threads of a runtime stopped from inside itself still run the module's code until joined.
    if (!kvx::cp::ReapControlPoint()) return S_FALSE;
    // So do the threads of host name lookups until they end (within the resolver's own time).
    if (kvx::platform::lookupsUnderWay() > 0) return S_FALSE;
    return kvx::com::moduleLockCount() == 0 ? S_OK : S_FALSE;
}

KVXCPS_API HRESULT DllRegisterServer()
{
    const std::string path = thisModulePath();
    if (path.empty()) return SELFREG_E_CLASS;
    return kvx::component::registerServer(path);
}

KVXCPS_API HRESULT DllUnregisterServer()
{
    return kvx::component::unregisterServer();
}

}  // extern "C"
