/*
 * Writes and removes the registry entries through which a COM host finds the component.
 * registerServer and unregisterServer each hand updateRegistry a callback, which runs
 * addRegistration or removeRegistration on the Registry it is given, and they return
 * updateRegistry's result. Adding and removing build their paths from the same key helpers and
 * constants, so a change to one of these moves both sides together.
 */
#include "component/registration.h"

#include <kvxcps/interfaces.h>

#include "platform/com/guid.h"

namespace kvx::component {

namespace {

constexpr const char* kClassName = "KVXCPS Class";
constexpr const char* kTypeLibraryName = "KVXCPS 1.0 Type Library";
constexpr const char* kTypeLibraryVersion = "1.0";
// "Both" lets the class be created directly in a single-threaded or a multithreaded apartment,
// which fits a component that any client thread may call.
constexpr const char* kThreadingModel = "Both";

std::string classKey()
{
    return "CLSID\\" + com::guidToString(CLSID_KVXCPS);
}
std::string typeLibraryKey()
{
    return "TypeLib\\" + com::guidToString(LIBID_KVXCPSLib);
}

// Applies a sequence of edits, stopping at the first failure.
class Edits {
public:
    explicit Edits(com::Registry& registry) : registry_(registry) {}
    Edits& key(const std::string& path)
    {
        if (SUCCEEDED(hr_)) hr_ = registry_.createKey(path);
        return *this;
    }
    Edits& value(const std::string& path, const std::string& data)
    {
        if (SUCCEEDED(hr_)) hr_ = registry_.setDefaultValue(path, data);
        return *this;
    }
    Edits& named(const std::string& path, const std::string& name, const std::string& data)
    {
        if (SUCCEEDED(hr_)) hr_ = registry_.setValue(path, name, data);
        return *this;
    }
    // S_OK, or the code of the first edit that failed; edits made before it stay in the registry,
    // as nothing here undoes them.
    HRESULT result() const { return hr_; }

private:
    com::Registry& registry_;
    HRESULT hr_ = S_OK;
};

}  // namespace

HRESULT addRegistration(com::Registry& registry, const std::string& modulePath)
{
    // Checked before the first deletion, so a relative path such as "lib/x.so" gives E_INVALIDARG
    // and leaves an earlier registration untouched.
    if (modulePath.empty() || modulePath.front() != '/') return E_INVALIDARG;
    const std::string clsid = com::guidToString(CLSID_KVXCPS);
    const std::string libid = com::guidToString(LIBID_KVXCPSLib);
    const std::string progId = kProgId;
    const std::string independent = kVersionIndependentProgId;
    const std::string cls = classKey();
    const std::string version = typeLibraryKey() + "\\" + kTypeLibraryVersion;

    // The class key is written anew, so that no value of an earlier registration survives.
    registry.deleteTree(cls);
    return Edits(registry)
        .value(progId, kClassName)
        .value(progId + "\\CLSID", clsid)
        .value(independent, kClassName)
        .value(independent + "\\CLSID", clsid)
        .value(independent + "\\CurVer", progId)
        .key("CLSID")
        .value(cls, kClassName)
        .value(cls + "\\ProgID", progId)
        .value(cls + "\\VersionIndependentProgID", independent)
        .value(cls + "\\InprocServer32", modulePath)
        .named(cls + "\\InprocServer32", "ThreadingModel", kThreadingModel)
        .value(cls + "\\TypeLib", libid)
        .value(version, kTypeLibraryName)
        .value(version + "\\0\\linux64", modulePath)
        .value(version + "\\FLAGS", "0")
        .result();
}

void removeRegistration(com::Registry& registry)
{
    registry.deleteTree(kProgId);
    registry.deleteTree(kVersionIndependentProgId);
    registry.deleteTree(classKey());
    // The library key goes with its last version; "CLSID" and "TypeLib" themselves stay.
    const std::string library = typeLibraryKey();
    registry.deleteTree(library + "\\" + kTypeLibraryVersion);
    const auto* key = registry.find(library);
    // The library key stays if it holds a default value, a named value or a subkey such as another
    // version "2.0"; a null key means there is nothing left to delete.
    if (key != nullptr && !key->defaultValue && key->values.empty() && registry.isLeaf(library))
        registry.deleteTree(library);
}

HRESULT registerServer(const std::string& modulePath)
{
    // Refuses a bad path before updateRegistry is called at all.
    if (modulePath.empty() || modulePath.front() != '/') return E_INVALIDARG;
    return com::updateRegistry(com::registryFilePath(),
                               [&modulePath](com::Registry& r) { return addRegistration(r, modulePath); });
}

HRESULT unregisterServer()
{
    return com::updateRegistry(com::registryFilePath(), [](com::Registry& r) {
        // Removal reports no failure of its own, so an error can come only from updateRegistry.
        removeRegistration(r);
        return S_OK;
    });
}

}  // namespace kvx::component
