// One client of the API benchmark: CALLS Browses of the benchmark server's 1000 items (on
// 127.0.0.1:PORT, entered with RegisterLocalServer), in one of three ways:
//   raw       IKVXCPS::ContentDirectory_Browse, the Result BSTR freed unread (the floor);
//   raw-read  the same, plus what a host then does by hand: the Result to UTF-8 and read with
//             <kvxcps/didl.hpp> into objects;
//   facade    kvxcps::Controller::browse, which does all of that and returns a Page.
// Instrumentation for callgrind is on only around the Browses. Prints one "call MS" line per
// Browse and "objects N" for the last one.
//   api_browse raw|raw-read|facade PORT CALLS
#include <dlfcn.h>
#include <valgrind/callgrind.h>

#include <kvxcps/controller.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "support/host.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kFindLimit = std::chrono::seconds(10);
constexpr char kUdn[] = "be0c0a91-0000-4000-8000-000000000001";

// Keeps the server that RegisterLocalServer entered.
class LocalSink final : public bench::Sink {
public:
    HRESULT STDMETHODCALLTYPE OnDeviceChanged(LONG id, IKVXUpnpDevice* device) override
    {
        if (id != UPnPEvent_LocalDeviceAdded) return S_OK;
        device->AddRef();
        std::lock_guard lock(lock_);
        device_.reset(device);
        found_.notify_all();
        return S_OK;
    }
    IKVXUpnpDevice* wait()
    {
        std::unique_lock lock(lock_);
        found_.wait_for(lock, kFindLimit, [this] { return device_ != nullptr; });
        return device_.get();
    }
    void drop() { device_.reset(); }

private:
    std::mutex lock_;
    std::condition_variable found_;
    bench::ComPtr<IKVXUpnpDevice> device_;
};

bool registerLocal(IKVXCPS* component, int port)
{
    IKVXCPSLocal* local = nullptr;
    if (FAILED(component->QueryInterface(IID_IKVXCPSLocal, reinterpret_cast<void**>(&local)))) return false;
    const HRESULT hr = local->RegisterLocalServer(port, 0);
    local->Release();
    return SUCCEEDED(hr);
}

void report(Clock::time_point begin)
{
    std::printf("call %.3f\n", std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
}

int raw(int port, int calls, bool read)
{
    bench::ComPtr<IKVXCPS> component = bench::createComponent();
    LocalSink sink;
    if (!component || FAILED(component->Advise(&sink)) || FAILED(component->Open(nullptr)) ||
        !registerLocal(component.get(), port))
        return 1;
    IKVXUpnpDevice* device = sink.wait();
    if (!device) return 1;
    const bench::Bstr id = bench::bstrOf("64$1"), flag = bench::bstrOf("BrowseDirectChildren");
    const bench::Bstr filter = bench::bstrOf("*"), sort = bench::bstrOf("");
    std::size_t objects = 0;
    CALLGRIND_START_INSTRUMENTATION;
    for (int i = 0; i < calls; ++i) {
        const auto begin = Clock::now();
        BSTR result = nullptr;
        ULONG returned = 0, total = 0, update = 0;
        if (FAILED(component->ContentDirectory_Browse(device, id.get(), flag.get(), filter.get(), 0, 0, sort.get(),
                                                      &result, &returned, &total, &update)))
            return 1;
        if (read) {
            const std::string text = kvxcps::detail::utf8(result, SysStringLen(result));
            kvxcps::didl::Document document;
            std::string error;
            if (!kvxcps::didl::Read(text, document, error)) return 1;
            objects = document.objects.size();
        } else {
            objects = returned;
        }
        SysFreeString(result);
        report(begin);
    }
    CALLGRIND_STOP_INSTRUMENTATION;
    std::printf("objects %zu\n", objects);
    sink.drop();
    component->Close();
    return 0;
}

int facade(int port, int calls)
{
    Dl_info linked{};
    if (dladdr(reinterpret_cast<void*>(&DllGetClassObject), &linked) == 0) return 1;
    kvxcps::ControllerOptions options;
    options.modulePath = linked.dli_fname;  // the module the raw modes use
    kvxcps::Controller controller(options);
    controller.register_local_server(static_cast<uint16_t>(port));
    if (!controller.wait_for_server(kUdn, kFindLimit)) return 1;
    std::size_t objects = 0;
    CALLGRIND_START_INSTRUMENTATION;
    for (int i = 0; i < calls; ++i) {
        const auto begin = Clock::now();
        objects = controller.browse(kUdn, "64$1").items.size();
        report(begin);
    }
    CALLGRIND_STOP_INSTRUMENTATION;
    std::printf("objects %zu\n", objects);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s raw|raw-read|facade PORT CALLS\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    const int port = std::atoi(argv[2]), calls = std::atoi(argv[3]);
    try {
        if (mode == "raw" || mode == "raw-read") return raw(port, calls, mode == "raw-read");
        if (mode == "facade") return facade(port, calls);
    } catch (const kvxcps::Error& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 2;
}
