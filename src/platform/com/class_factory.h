// The class factory that DllGetClassObject hands out: IClassFactory over a creation function.
//
// The creation function does the class's own work (allocate, construct, query `riid`, and for
// an aggregated instance answer through a separate inner IUnknown). The factory checks the
// arguments first: a null out-pointer is E_POINTER, and an outer object that asks for anything
// but IID_IUnknown is CLASS_E_NOAGGREGATION, since only the inner IUnknown can be handed to
// the outer object. A factory holds one module lock while it lives, because its code must stay
// loaded for as long as a host holds it.
#ifndef KVXCPS_PLATFORM_COM_CLASS_FACTORY_H
#define KVXCPS_PLATFORM_COM_CLASS_FACTORY_H

#include <kvxcps/com.h>

#include <atomic>

#include "platform/com/module_lock.h"

namespace kvx::com {

using CreateFunction = HRESULT (*)(IUnknown* outer, REFIID riid, void** ppv);

class ClassFactory final : public IClassFactory {
public:
    // Makes a factory over `create` and queries `riid` on it (IID_IUnknown or
    // IID_IClassFactory). E_POINTER for a null `ppv`, E_NOINTERFACE for another IID,
    // E_OUTOFMEMORY when it cannot be allocated.
    static HRESULT make(CreateFunction create, REFIID riid, void** ppv);

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override;
    // TRUE takes a server lock, FALSE drops one (E_UNEXPECTED when no server lock is held).
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override;

private:
    explicit ClassFactory(CreateFunction create) : create_(create) {}
    ~ClassFactory() = default;

    CreateFunction create_;
    std::atomic<ULONG> refs_{1};
    ModuleLock moduleLock_;
};

}  // namespace kvx::com

#endif  // KVXCPS_PLATFORM_COM_CLASS_FACTORY_H
