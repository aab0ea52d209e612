// A small kvxcps host to start from: creates the component, prints the media servers as they
// come and go, browses the root container of the first server found, and closes.
//
//   first_server [SECONDS]    waits at most SECONDS (default 10) for a server
//
// Exit status 0 when a server was found and its root browsed, 1 otherwise, 2 for bad usage.
#include <kvxcps/kvxcps.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

namespace {

constexpr long kDefaultWaitSeconds = 10;
constexpr long kMaxWaitSeconds = 3600;
constexpr ULONG kMaxChildren = 50;  // how many children of the root one Browse asks for

// Every string goes through the module the component came from: kvxcps::Bstr frees what it
// holds with that module's SysFreeString, so this program never needs a copy of its own.
using kvxcps::Bstr;

// The UTF-8 form of UTF-16 text; a unit that is not part of a valid pair becomes U+FFFD.
std::string Utf8(const Bstr& bstr)
{
    std::string out;
    const BSTR text = bstr.get();
    const UINT length = bstr.length();
    for (UINT i = 0; i < length; ++i) {
        char32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < length && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += {static_cast<char>(0xC0 | c >> 6), static_cast<char>(0x80 | (c & 0x3F))};
        } else if (c < 0x10000) {
            out += {static_cast<char>(0xE0 | c >> 12), static_cast<char>(0x80 | (c >> 6 & 0x3F)),
                    static_cast<char>(0x80 | (c & 0x3F))};
        } else {
            out += {static_cast<char>(0xF0 | c >> 18), static_cast<char>(0x80 | (c >> 12 & 0x3F)),
                    static_cast<char>(0x80 | (c >> 6 & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
        }
    }
    return out;
}

// "Friendly Name (uuid:...)" of a device.
std::string Describe(const kvxcps::Module& module, IKVXUpnpDevice* device)
{
    Bstr name(module), udn(module);
    device->GetFriendlyName(name.out());
    device->GetUDN(udn.out());
    return Utf8(name) + " (" + Utf8(udn) + ")";
}

// The sink. The component calls it on its own threads, two calls at a time at most and never
// under a lock of its own; it must not call Close. It lives on main's stack and outlives the
// component, so its reference count only has to be honest, never to delete.
class ServerSink final : public IKVXCPSEvent {
public:
    explicit ServerSink(const kvxcps::Module& module) : module_(module) {}
    ~ServerSink()
    {
        if (first_) first_->Release();
    }

    // The first server to appear, kept by the sink; null when none came within `limit`.
    IKVXUpnpDevice* waitForFirst(std::chrono::seconds limit)
    {
        std::unique_lock lock(lock_);
        arrived_.wait_for(lock, limit, [this] { return first_ != nullptr; });
        return first_;
    }

    HRESULT STDMETHODCALLTYPE OnDeviceChanged(LONG id, IKVXUpnpDevice* device) override
    {
        if (id == UPnPEvent_DeviceAdded || id == UPnPEvent_LocalDeviceAdded) {
            std::printf("server added: %s\n", Describe(module_, device).c_str());
            std::lock_guard lock(lock_);
            if (!first_) {
                device->AddRef();  // a device object stays usable for as long as we hold it
                first_ = device;
                arrived_.notify_all();
            }
        } else if (id == UPnPEvent_DeviceRemoved) {
            std::printf("server removed: %s\n", Describe(module_, device).c_str());
        }
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override
    {
        if (ppv == nullptr) return E_POINTER;
        *ppv = (riid == IID_IUnknown || riid == IID_IKVXCPSEvent) ? this : nullptr;
        if (*ppv == nullptr) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs_; }

    // The state-variable and network events are of no interest here.
    HRESULT STDMETHODCALLTYPE OnEventHandler(LONG, BSTR, BSTR, BSTR, ULONG, ULONG) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnEvent_ContentDirectory_ContainerUpdateIDs(BSTR, BSTR, ULONG) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnEvent_ContentDirectory_SystemUpdateID(BSTR, ULONG) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnEvent_ConnectionManager_SourceProtocolInfo(BSTR, BSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnEvent_ConnectionManager_SinkProtocolInfo(BSTR, BSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnEvent_ConnectionManager_CurrentConnectionIDs(BSTR, BSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnEvent_Network_Broke(int, int*) override { return S_OK; }

private:
    const kvxcps::Module& module_;
    std::atomic<ULONG> refs_{1};
    std::mutex lock_;
    std::condition_variable arrived_;
    IKVXUpnpDevice* first_ = nullptr;
};

// Through the registry when the component is registered (`kvxcps register`), else from the
// installed library (the one this program is linked with). `module` is then the module it
// came from.
IKVXCPS* CreateComponent(kvxcps::Module& module)
{
    const bool registered = SUCCEEDED(module.LoadByProgID("KVXCPS.KVXCPS"));
    if (!registered && FAILED(module.Load(kvxcps::kModuleFileName))) return nullptr;
    void* object = nullptr;
    if (FAILED(module.CreateInstance(CLSID_KVXCPS, nullptr, IID_IKVXCPS, &object))) return nullptr;
    std::printf("component created %s\n", registered ? "through the registry" : "from the linked library");
    return static_cast<IKVXCPS*>(object);
}

// Prints the titles of the root's children. Browse blocks until the server answers or the
// component's time limit for an action has passed.
bool BrowseRoot(const kvxcps::Module& module, IKVXCPS* component, IKVXUpnpDevice* server)
{
    const Bstr root = Bstr::Copy(module, u"0"), flag = Bstr::Copy(module, u"BrowseDirectChildren"),
               filter = Bstr::Copy(module, u"*"), sort = Bstr::Copy(module, u"");
    Bstr result(module);
    ULONG returned = 0, total = 0, updateId = 0;
    const HRESULT hr = component->ContentDirectory_Browse(server, root.get(), flag.get(), filter.get(), 0, kMaxChildren,
                                                          sort.get(), result.out(), &returned, &total, &updateId);
    if (FAILED(hr)) {
        std::printf("browse of %s failed: 0x%08X\n", Describe(module, server).c_str(), static_cast<unsigned>(hr));
        return false;
    }
    std::printf("root of %s: %u of %u children\n", Describe(module, server).c_str(), returned, total);
    // A real host parses the DIDL-Lite document; the titles are enough to show here.
    const std::string didl = Utf8(result);
    static constexpr std::string_view kOpen = "<dc:title>", kClose = "</dc:title>";
    for (std::size_t at = didl.find(kOpen); at != std::string::npos; at = didl.find(kOpen, at)) {
        at += kOpen.size();
        const std::size_t end = didl.find(kClose, at);
        if (end == std::string::npos) break;
        std::printf("  %s\n", didl.substr(at, end - at).c_str());
    }
    return true;
}

// The wait in seconds that the command line gives; 0 when it is not a number in range.
long WaitSeconds(int argc, char** argv)
{
    if (argc == 1) return kDefaultWaitSeconds;
    if (argc != 2) return 0;
    char* end = nullptr;
    const long seconds = std::strtol(argv[1], &end, 10);
    return (end != argv[1] && *end == '\0' && seconds > 0 && seconds <= kMaxWaitSeconds) ? seconds : 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const long seconds = WaitSeconds(argc, argv);
    if (seconds == 0) {
        std::fprintf(stderr, "usage: %s [SECONDS]  (1 to %ld, default %ld)\n", argv[0], kMaxWaitSeconds,
                     kDefaultWaitSeconds);
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // one line at a time, also into a pipe

    kvxcps::Module module;    // declared first: it outlives everything made through it
    ServerSink sink(module);  // declared before the component: it outlives it
    IKVXCPS* component = CreateComponent(module);
    if (component == nullptr) {
        std::fprintf(stderr, "cannot create the component\n");
        return 1;
    }
    component->Advise(&sink);
    int status = 1;
    if (const HRESULT hr = component->Open(nullptr); FAILED(hr)) {
        std::fprintf(stderr, "Open failed: 0x%08X\n", static_cast<unsigned>(hr));
    } else if (IKVXUpnpDevice* server = sink.waitForFirst(std::chrono::seconds(seconds))) {
        status = BrowseRoot(module, component, server) ? 0 : 1;
    } else {
        std::printf("no media server within %ld s\n", seconds);
    }
    component->Close();  // also releases the sink; no sink call runs after it returns
    component->Release();
    return status;
}
