// A paged Browse walk of one container through the public interface, as a host does it: find
// the server at a given address by its device-added event, then BrowseDirectChildren page by
// page until TotalMatches. Prints one "call MS" line per Browse, one "walk MS" line per walk and a closing
// "total T returned R calls N" line; exits 1 when a call fails or the pages miss entries.
// OBJECT_ID "@GetSystemUpdateID" or "@GetProtocolInfo" makes each walk one call of that action
// of the exchange path instead. Only the walks run with callgrind's instrumentation on (no-op outside valgrind).
#include <kvxcps/kvxcps.h>
#include <valgrind/callgrind.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "support/host.h"

namespace {

using Clock = std::chrono::steady_clock;

// A walk that needs more pages than this is broken, not big.
constexpr unsigned kMaxPagesPerWalk = 10000;

// Keeps the first described device whose location names the wanted host.
class Sink final : public bench::Sink {
public:
    explicit Sink(const std::string& host) : host_("//" + host + ":") {}
    HRESULT STDMETHODCALLTYPE OnDeviceChanged(LONG id, IKVXUpnpDevice* device) override
    {
        if (id != UPnPEvent_DeviceAdded) return S_OK;
        BSTR location = nullptr;
        device->GetLocationURL(&location);
        const bool wanted = bench::asciiOf(location).find(host_) != std::string::npos;
        SysFreeString(location);
        if (!wanted) return S_OK;
        std::lock_guard lock(lock_);
        if (!device_) {
            device->AddRef();
            device_.reset(device);
        }
        changed_.notify_all();
        return S_OK;
    }
    // The device, once found before the deadline; the caller shares the sink's reference.
    IKVXUpnpDevice* wait(Clock::time_point deadline)
    {
        std::unique_lock lock(lock_);
        changed_.wait_until(lock, deadline, [&] { return device_ != nullptr; });
        return device_.get();
    }
    void drop()
    {
        std::lock_guard lock(lock_);
        device_.reset();
    }

private:
    std::string host_;
    std::mutex lock_;
    std::condition_variable changed_;
    bench::ComPtr<IKVXUpnpDevice> device_;
};

struct WalkResult {
    unsigned calls = 0;
    ULONG total = 0;
    unsigned long returned = 0;
    bool ok = false;
};

WalkResult walk(IKVXCPS& component, IKVXUpnpDevice* device, const std::string& objectId, ULONG page)
{
    using bench::bstrOf;
    const bench::Bstr id = bstrOf(objectId), flag = bstrOf("BrowseDirectChildren"), filter = bstrOf("*"),
                      sort = bstrOf("");
    WalkResult result;
    ULONG start = 0;
    for (; result.calls < kMaxPagesPerWalk; ++result.calls) {
        BSTR text = nullptr;
        ULONG returned = 0, total = 0, update = 0;
        const auto begin = Clock::now();
        const HRESULT hr = component.ContentDirectory_Browse(device, id.get(), flag.get(), filter.get(), start, page,
                                                             sort.get(), &text, &returned, &total, &update);
        const auto end = Clock::now();
        const bool empty = SysStringLen(text) == 0;
        SysFreeString(text);
        if (FAILED(hr) || (returned > 0 && empty)) {
            std::fprintf(stderr, "Browse at %lu failed: 0x%08lx\n", static_cast<unsigned long>(start),
                         static_cast<unsigned long>(hr));
            return result;
        }
        std::printf("call %.3f\n", std::chrono::duration<double, std::milli>(end - begin).count());
        result.total = total;
        result.returned += returned;
        start += returned;
        if (returned == 0 || start >= total) {
            ++result.calls;
            break;
        }
    }
    result.ok = result.returned == result.total;
    return result;
}

// One call of an action of the exchange path ("@GetSystemUpdateID", "@GetProtocolInfo"),
// timed; false when it fails or the action is unknown.
bool callAction(IKVXCPS& component, IKVXUpnpDevice* device, const std::string& action)
{
    const auto begin = Clock::now();
    HRESULT hr = E_INVALIDARG;
    if (action == "@GetSystemUpdateID") {
        ULONG id = 0;
        hr = component.ContentDirectory_GetSystemUpdateID(device, &id);
    } else if (action == "@GetProtocolInfo") {
        BSTR source = nullptr, sink = nullptr;
        hr = component.ConnectionManager_GetProtocolInfo(device, &source, &sink);
        if (SUCCEEDED(hr) && SysStringLen(source) == 0) hr = E_FAIL;
        SysFreeString(source);
        SysFreeString(sink);
    }
    const auto end = Clock::now();
    if (FAILED(hr)) {
        std::fprintf(stderr, "%s failed: 0x%08lx\n", action.c_str(), static_cast<unsigned long>(hr));
        return false;
    }
    std::printf("call %.3f\n", std::chrono::duration<double, std::milli>(end - begin).count());
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s SERVER_ADDRESS OBJECT_ID [WALKS] [PAGE] [TIMEOUT_S]\n", argv[0]);
        return 2;
    }
    const int walks = argc > 3 ? std::atoi(argv[3]) : 1;
    const ULONG page = argc > 4 ? static_cast<ULONG>(std::strtoul(argv[4], nullptr, 10)) : 500;
    const int timeout = argc > 5 ? std::atoi(argv[5]) : 20;
    const bench::ComPtr<IKVXCPS> component = bench::createComponent();
    if (!component) return 1;
    Sink sink(argv[1]);
    component->Advise(&sink);
    if (FAILED(component->Open(nullptr))) return 1;
    IKVXUpnpDevice* device = sink.wait(Clock::now() + std::chrono::seconds(timeout));
    int status = 1;
    if (!device) {
        std::fprintf(stderr, "no server at %s\n", argv[1]);
    } else {
        WalkResult last;
        status = 0;
        CALLGRIND_START_INSTRUMENTATION;
        for (int i = 0; i < walks && status == 0; ++i) {
            const auto begin = Clock::now();
            if (argv[2][0] == '@') {
                // An exchange action instead of a Browse: one call per walk.
                last.ok = callAction(*component, device, argv[2]);
                last.calls = 1;
            } else {
                last = walk(*component, device, argv[2], page);
            }
            std::printf("walk %.3f\n", std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
            if (!last.ok) status = 1;
        }
        CALLGRIND_STOP_INSTRUMENTATION;
        std::printf("total %lu returned %lu calls %u\n", static_cast<unsigned long>(last.total), last.returned,
                    last.calls);
    }
    sink.drop();
    component->Close();
    return status;
}
