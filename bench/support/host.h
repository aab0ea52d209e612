// What the benchmarks' hosts share: the component created from the linked module as a host
// does it, owning pointers for its interfaces and BSTRs, and a sink that answers every event
// with S_OK, for each benchmark to override the events it times.
#ifndef KVXCPS_BENCH_SUPPORT_HOST_H
#define KVXCPS_BENCH_SUPPORT_HOST_H

#include <kvxcps/kvxcps.h>

#include <memory>
#include <string>

namespace bench {

struct Releaser {
    void operator()(IUnknown* object) const noexcept { object->Release(); }
};
template <typename T>
using ComPtr = std::unique_ptr<T, Releaser>;

struct BstrFree {
    void operator()(OLECHAR* text) const noexcept { SysFreeString(text); }
};
using Bstr = std::unique_ptr<OLECHAR, BstrFree>;

inline Bstr bstrOf(const std::string& ascii)
{
    std::u16string wide(ascii.begin(), ascii.end());
    return Bstr(SysAllocString(wide.c_str()));
}

inline std::string asciiOf(BSTR text)
{
    std::string out;
    for (UINT i = 0; text && i < SysStringLen(text); ++i) out += static_cast<char>(text[i]);
    return out;
}

// The component from the module's class factory; null when either refuses.
inline ComPtr<IKVXCPS> createComponent()
{
    void* object = nullptr;
    if (FAILED(DllGetClassObject(CLSID_KVXCPS, IID_IClassFactory, &object))) return nullptr;
    ComPtr<IClassFactory> factory(static_cast<IClassFactory*>(object));
    IKVXCPS* created = nullptr;
    if (FAILED(factory->CreateInstance(nullptr, IID_IKVXCPS, reinterpret_cast<void**>(&created)))) return nullptr;
    return ComPtr<IKVXCPS>(created);
}

// Owned by the benchmark, on its stack: reference counting is a no-op.
class Sink : public IKVXCPSEvent {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override
    {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE OnEventHandler(LONG, BSTR, BSTR, BSTR, ULONG, ULONG) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnEvent_ContentDirectory_ContainerUpdateIDs(BSTR, BSTR, ULONG) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnEvent_ContentDirectory_SystemUpdateID(BSTR, ULONG) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnEvent_ConnectionManager_SourceProtocolInfo(BSTR, BSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnEvent_ConnectionManager_SinkProtocolInfo(BSTR, BSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnEvent_ConnectionManager_CurrentConnectionIDs(BSTR, BSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnEvent_Network_Broke(int, int*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnDeviceChanged(LONG, IKVXUpnpDevice*) override { return S_OK; }

protected:
    ~Sink() = default;
};

}  // namespace bench

#endif  // KVXCPS_BENCH_SUPPORT_HOST_H
