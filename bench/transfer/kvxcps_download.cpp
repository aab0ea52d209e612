// One download through the component's public interface, as a host does it: DownloadFile, then
// wait for the sink's transfer-complete event. The component is not opened (a download needs no
// discovery), so nothing leaves the loopback. Prints "bytes N seconds S" from the progress
// events; exits 1 when the outcome is a failure or does not come before the deadline.
// Usage: bench_transfer_kvxcps URL FILE [TIMEOUT_S]
#include <kvxcps/kvxcps.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDefaultTimeoutSeconds = 120;

struct Releaser {
    void operator()(IUnknown* object) const noexcept { object->Release(); }
};
template <typename T>
using ComPtr = std::unique_ptr<T, Releaser>;

struct BstrFree {
    void operator()(OLECHAR* text) const noexcept { SysFreeString(text); }
};
using Bstr = std::unique_ptr<OLECHAR, BstrFree>;

Bstr bstrOf(const std::string& ascii)
{
    std::u16string wide(ascii.begin(), ascii.end());
    return Bstr(SysAllocString(wide.c_str()));
}

// Records the last progress figure and the transfer's outcome.
class Sink final : public IKVXCPSEvent {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override
    {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE OnEventHandler(LONG id, BSTR, BSTR, BSTR, ULONG param1, ULONG) override
    {
        std::lock_guard lock(lock_);
        if (id == UPnPEvent_TransferProgress) bytes_ = param1;
        if (id == UPnPEvent_TransferComplete) {
            result_ = static_cast<int32_t>(param1);
            done_ = true;
            changed_.notify_all();
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnEvent_ContentDirectory_ContainerUpdateIDs(BSTR, BSTR, ULONG) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnEvent_ContentDirectory_SystemUpdateID(BSTR, ULONG) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnEvent_ConnectionManager_SourceProtocolInfo(BSTR, BSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnEvent_ConnectionManager_SinkProtocolInfo(BSTR, BSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnEvent_ConnectionManager_CurrentConnectionIDs(BSTR, BSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnEvent_Network_Broke(int, int*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnDeviceChanged(LONG, IKVXUpnpDevice*) override { return S_OK; }

    // True when the outcome came before the deadline; then `result` and `bytes` hold it.
    bool wait(Clock::time_point deadline, int32_t& result, unsigned long& bytes)
    {
        std::unique_lock lock(lock_);
        if (!changed_.wait_until(lock, deadline, [&] { return done_; })) return false;
        result = result_;
        bytes = bytes_;
        return true;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool done_ = false;
    int32_t result_ = -1;
    unsigned long bytes_ = 0;
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: %s URL FILE [TIMEOUT_S]\n", argv[0]);
        return 2;
    }
    const int timeout = argc == 4 ? std::atoi(argv[3]) : kDefaultTimeoutSeconds;
    void* object = nullptr;
    if (FAILED(DllGetClassObject(CLSID_KVXCPS, IID_IClassFactory, &object))) return 1;
    ComPtr<IClassFactory> factory(static_cast<IClassFactory*>(object));
    IKVXCPS* created = nullptr;
    if (FAILED(factory->CreateInstance(nullptr, IID_IKVXCPS, reinterpret_cast<void**>(&created)))) return 1;
    ComPtr<IKVXCPS> component(created);
    Sink sink;
    component->Advise(&sink);
    const Bstr url = bstrOf(argv[1]);
    const Bstr path = bstrOf(argv[2]);
    const Clock::time_point start = Clock::now();
    if (FAILED(component->DownloadFile(url.get(), path.get()))) {
        std::fprintf(stderr, "DownloadFile refused\n");
        return 1;
    }
    int32_t result = -1;
    unsigned long bytes = 0;
    const bool done = sink.wait(start + std::chrono::seconds(timeout), result, bytes);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    component->Close();
    if (!done || result != 0) {
        std::fprintf(stderr, done ? "download failed: %d\n" : "no outcome within the deadline\n", result);
        return 1;
    }
    std::printf("bytes %lu seconds %.4f\n", bytes, seconds);
    return 0;
}
