/*
 * Hands out a heap-allocated factory whose reference count starts at one and which deletes itself
 * at zero. Creation requests go to the stored function after the argument checks, while server
 * locks leave the reference count alone.
 */
#include "platform/com/class_factory.h"

#include <new>

namespace kvx::com {

HRESULT ClassFactory::make(CreateFunction create, REFIID riid, void** ppv)
{
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    ClassFactory* factory = new (std::nothrow) ClassFactory(create);
    if (factory == nullptr) return E_OUTOFMEMORY;
    // On success the count goes 1, 2, 1; a refused IID leaves it at 1, so the Release below
    // deletes the factory.
    const HRESULT hr = factory->QueryInterface(riid, ppv);
    factory->Release();  // the caller's reference, if any, is the one QueryInterface took
    return hr;
}

HRESULT ClassFactory::QueryInterface(REFIID riid, void** ppv)
{
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
        *ppv = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

ULONG ClassFactory::AddRef()
{
    return refs_.fetch_add(1, std::memory_order_relaxed) + 1;
}

ULONG ClassFactory::Release()
{
    // Acquire-release ordering makes other threads' earlier writes visible before the delete;
    // `left` is a local because refs_ may be gone afterwards.
    const ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
}

HRESULT ClassFactory::CreateInstance(IUnknown* outer, REFIID riid, void** ppv)
{
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (outer != nullptr && riid != IID_IUnknown) return CLASS_E_NOAGGREGATION;
    return create_(outer, riid, ppv);
}

HRESULT ClassFactory::LockServer(BOOL lock)
{
    if (lock) {
        lockServer();
        return S_OK;
    }
    return unlockServer() ? S_OK : E_UNEXPECTED;
}

}  // namespace kvx::com
