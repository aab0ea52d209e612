// A C++ face of the component: kvxcps::Controller creates, opens and closes it, keeps the table
// of servers, turns the sink's events into std::function callbacks with value types, and offers
// the actions as methods that return what they read (DIDL-Lite as kvxcps::didl objects) and
// throw kvxcps::Error on failure. Header-only, over the public interfaces alone.
//
// Everything it returns owns its memory: a host never frees a BSTR nor releases a device. A UDN
// it gives is in the form IKVXUpnpDevice::GetUDN gives it, without "uuid:"; wherever it takes
// one, it takes it with or without "uuid:" (the prefix in any letter case).
//
// Threads: the callbacks are called on the component's threads, as the sink's methods are
// (two may run at once; see docs/events.md), and must not destroy the Controller. The methods
// may be called from any thread, callbacks included; the actions of one component run one at a
// time.
#ifndef KVXCPS_CONTROLLER_HPP
#define KVXCPS_CONTROLLER_HPP

#include <arpa/inet.h>
#include <netinet/in.h>

#include <kvxcps/kvxcps.h>
#include <kvxcps/didl.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kvxcps {

using didl::Object;
using didl::Resource;

// Why a call failed: the HRESULT the component returned, the action or step that failed and the
// reason from the module's error record ("701 No such object"), or the facade's own reason.
class Error : public std::runtime_error {
public:
    Error(HRESULT hr, std::string action, std::string message)
        : std::runtime_error(describe(hr, action, message)),
          hr_(hr),
          action_(std::move(action)),
          message_(std::move(message))
    {}
    HRESULT hresult() const { return hr_; }
    const std::string& action() const { return action_; }
    const std::string& message() const { return message_; }

private:
    static std::string describe(HRESULT hr, const std::string& action, const std::string& message)
    {
        static constexpr char kDigits[] = "0123456789ABCDEF";
        std::string code = "0x";
        for (int shift = 28; shift >= 0; shift -= 4) code += kDigits[(static_cast<uint32_t>(hr) >> shift) & 0xF];
        return action + " failed (" + code + ")" + (message.empty() ? "" : ": " + message);
    }

    HRESULT hr_;
    std::string action_;
    std::string message_;
};

struct Icon {
    std::string mimetype;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t depth = 0;
    std::string url;  // absolute
};

// A media server as its description gives it; a field it does not give is empty.
struct Server {
    std::string udn;  // without "uuid:"
    std::string deviceType;
    std::string locationURL;
    std::string presentationURL;
    std::string friendlyName;
    std::string manufacturer;
    std::string manufacturerURL;
    std::string modelName;
    std::string modelDescription;
    std::string modelNumber;
    std::string modelURL;
    std::vector<Icon> icons;
    bool local = false;  // reported as a server on this machine (RegisterLocalServer)
};

// Names a server for a method: a Server, or its UDN with or without "uuid:".
struct ServerRef {
    ServerRef(const Server& server) : udn(server.udn) {}
    ServerRef(std::string_view text) : udn(text) {}
    ServerRef(const std::string& text) : udn(text) {}
    ServerRef(const char* text) : udn(text != nullptr ? text : "") {}
    std::string udn;
};

enum class ServerChange { Added, Removed };

// One evented state variable of a server. `name` is the variable's name; for
// ContainerUpdateIDs, one event per (container, update ID) pair with `containerID` set; for
// SystemUpdateID, `updateID` holds the number (and `value` its decimal text); for the
// ConnectionManager variables, `value` holds the text.
struct Variable {
    std::string udn;
    std::string name;
    std::string value;
    std::string containerID;
    uint32_t updateID = 0;
};

enum class TransferKind { Upload = 1, Download = 2 };

// A transfer's progress (`done` false) or outcome (`done` true, `result` 0 for success or the
// negative code of its cause, `reason` what the component said about a failure).
struct TransferEvent {
    TransferKind kind = TransferKind::Download;
    bool done = false;
    std::string udn;  // the server of an upload; empty for a download
    std::string path;
    std::string url;
    uint64_t bytes = 0;
    uint64_t total = 0;  // 0 when unknown
    int32_t result = 0;
    std::string reason;
};

struct BrowseOptions {
    std::string filter = "*";
    uint32_t start = 0;
    uint32_t count = 0;  // 0: as many as the server gives in one reply
    std::string sort;    // e.g. "+dc:title"
};

// One reply of Browse or Search: its objects, the reply's counts and its DIDL-Lite, whole, for
// what the objects do not cover.
struct Page {
    std::vector<Object> items;
    uint32_t returned = 0;
    uint32_t total = 0;
    uint32_t update_id = 0;
    std::string didl;
};

struct CreatedObject {
    std::string id;
    std::string didl;
};

struct TransferProgress {
    std::string status;  // IN_PROGRESS, STOPPED, ERROR, COMPLETED
    std::string length;
    std::string total;
};

struct ProtocolInfo {
    std::string source;
    std::string sink;
};

struct ConnectionInfo {
    uint32_t rcsID = 0;
    uint32_t avTransportID = 0;
    std::string protocolInfo;
    std::string peerConnectionManager;
    uint32_t peerConnectionID = 0;
    std::string direction;
    std::string status;
};

enum class MediaKind { Image = 1, Audio = 2, Video = 3 };

struct UploadOptions {
    std::string title;  // empty: the file's name
    MediaKind kind = MediaKind::Image;
};

// How the Controller finds the component: the module at `modulePath` when one is given, else the
// module registered for KVXCPS.KVXCPS, else the installed one (kModuleFileName, as the dynamic
// loader finds it). The callbacks given here are in place before the component opens, so they
// see every event from the first (the first values of the evented variables come within a
// second of a server's discovery); the on_* methods replace them later.
struct ControllerOptions {
    std::string modulePath;
    std::function<void(ServerChange, const Server&)> onServer;
    std::function<void(const Variable&)> onVariable;
    std::function<void(const std::vector<std::string>&)> onNetwork;
    std::function<void(const TransferEvent&)> onTransfer;
};

// Progress of a blocking transfer: bytes done and in all (0 when unknown), on the caller's thread.
using ProgressCallback = std::function<void(uint64_t done, uint64_t total)>;

// browse_all stops after this many objects: a server that claims a huge TotalMatches and hands
// out entries one by one cannot make us hold more.
inline constexpr std::size_t kMaxBrowseAllObjects = 1'000'000;
// download and upload give up when the transfer reported nothing for this long; the component's
// own bounds end a transfer with a silent server well before.
inline constexpr std::chrono::seconds kTransferSilenceLimit{300};

namespace detail {

inline std::string utf8(const char16_t* text, std::size_t length)
{
    std::string out;
    out.reserve(length);
    for (std::size_t i = 0; i < length; ++i) {
        uint32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < length && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;  // a lone surrogate
        }
        didl::detail::appendUtf8(out, c);
    }
    return out;
}

// Ill-formed UTF-8 (a bad or overlong sequence, a surrogate) becomes U+FFFD.
inline std::u16string utf16(std::string_view text)
{
    std::u16string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        uint32_t c = 0xFFFD;
        std::size_t n = 1;
        if (b < 0x80) {
            c = b;
        } else if (b >= 0xC2 && b <= 0xF4) {
            const std::size_t need = b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
            uint32_t value = b & (0xFF >> (need + 1));
            std::size_t k = 1;
            for (; k < need && i + k < text.size(); ++k) {
                const auto t = static_cast<unsigned char>(text[i + k]);
                if ((t & 0xC0) != 0x80) break;
                value = value << 6 | (t & 0x3F);
            }
            const uint32_t least = need == 2 ? 0x80 : need == 3 ? 0x800 : 0x10000;
            if (k == need && value >= least && value <= 0x10FFFF && (value < 0xD800 || value > 0xDFFF)) {
                c = value;
                n = need;
            } else {
                n = std::max<std::size_t>(k, 1);
            }
        }
        if (c >= 0x10000) {
            out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
        i += n;
    }
    return out;
}

inline std::string bareUdn(std::string_view udn)
{
    if (udn.size() >= 5 && kvxcps::detail::foldCase(udn.substr(0, 5)) == "uuid:") udn.remove_prefix(5);
    return std::string(udn);
}

// A reference on a COM object, released when it goes.
template <typename T>
class Ref {
public:
    Ref() = default;
    explicit Ref(T* owned) : p_(owned) {}  // takes the reference
    ~Ref() { reset(); }
    Ref(const Ref& other) : p_(other.p_)
    {
        if (p_) p_->AddRef();
    }
    Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Ref& operator=(Ref other) noexcept
    {
        std::swap(p_, other.p_);
        return *this;
    }
    static Ref share(T* borrowed)
    {
        if (borrowed) borrowed->AddRef();
        return Ref(borrowed);
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    void reset()
    {
        if (p_) std::exchange(p_, nullptr)->Release();
    }

private:
    T* p_ = nullptr;
};

// The text of an element of the icon list, entity references resolved.
inline std::vector<Icon> parseIcons(const std::string& xml)
{
    std::vector<Icon> icons;
    didl::detail::XmlScanner scanner(xml);
    didl::detail::XmlScanner::Event event;
    Icon* icon = nullptr;
    std::string element, text;
    while (scanner.next(event) && event.kind != didl::detail::XmlScanner::Kind::Done) {
        using Kind = didl::detail::XmlScanner::Kind;
        if (event.kind == Kind::Start) {
            if (event.name == "icon") icon = &icons.emplace_back();
            element = std::string(event.name);
            text.clear();
        } else if (event.kind == Kind::Text) {
            text += event.text;
        } else if (icon != nullptr && event.name == element) {
            const auto number = [&text] { return didl::detail::number<uint32_t>(text).value_or(0); };
            if (element == "mimetype") icon->mimetype = didl::detail::trimmed(text);
            if (element == "width") icon->width = number();
            if (element == "height") icon->height = number();
            if (element == "depth") icon->depth = number();
            if (element == "iconURL") icon->url = didl::detail::trimmed(text);
            element.clear();
        }
    }
    return icons;
}

// What the sink shares with the Controller: the servers present, the callbacks, and the
// transfers that download and upload wait for.
struct State {
    struct Entry {
        Server server;
        Ref<IKVXUpnpDevice> device;
    };
    struct Waiter {
        std::string path;
        TransferKind kind;
        bool fresh = false;
        uint64_t bytes = 0, total = 0;
        std::optional<int32_t> result;
        std::string reason;
    };

    explicit State(const Module& module) : module(module) {}

    std::string text(BSTR value) const { return value ? utf8(value, module.SysStringLen(value)) : std::string(); }

    const Module& module;
    std::mutex lock;
    std::condition_variable changed;  // servers or waiters changed
    std::map<std::string, Entry> servers;
    std::vector<std::shared_ptr<Waiter>> waiters;
    std::shared_ptr<const std::function<void(ServerChange, const Server&)>> onServer;
    std::shared_ptr<const std::function<void(const Variable&)>> onVariable;
    std::shared_ptr<const std::function<void(const std::vector<std::string>&)>> onNetwork;
    std::shared_ptr<const std::function<void(const TransferEvent&)>> onTransfer;

    template <typename Callback>
    std::shared_ptr<const Callback> take(const std::shared_ptr<const Callback>& slot)
    {
        std::lock_guard guard(lock);
        return slot;
    }
};

// The sink the Controller advises: forwards each event to its State.
class Sink final : public IKVXCPSEvent {
public:
    explicit Sink(std::shared_ptr<State> state) : state_(std::move(state)) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override
    {
        if (ppv == nullptr) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IKVXCPSEvent) {
            *ppv = static_cast<IKVXCPSEvent*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override
    {
        const ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }

    HRESULT STDMETHODCALLTYPE OnEventHandler(LONG id, BSTR udn, BSTR p1, BSTR p2, ULONG u1, ULONG u2) override
    {
        if (id != UPnPEvent_TransferProgress && id != UPnPEvent_TransferComplete) return S_OK;
        TransferEvent event;
        event.done = id == UPnPEvent_TransferComplete;
        event.udn = state_->text(udn);
        event.path = state_->text(p1);
        event.url = state_->text(p2);
        if (event.done) {
            event.kind = u2 == 1 ? TransferKind::Upload : TransferKind::Download;
            event.result = static_cast<int32_t>(u1);
            // A failed transfer's second text is its URL, a line feed and the reason.
            const std::size_t feed = event.url.find('\n');
            if (feed != std::string::npos) {
                event.reason = event.url.substr(feed + 1);
                event.url.resize(feed);
            }
        } else {
            event.kind = event.udn.empty() ? TransferKind::Download : TransferKind::Upload;
            event.bytes = u1;
            event.total = u2;
        }
        // The callback first: a download or upload returns only after its outcome was reported.
        if (const auto callback = state_->take(state_->onTransfer)) (*callback)(event);
        {
            std::lock_guard guard(state_->lock);
            for (const auto& waiter : state_->waiters) {
                if (waiter->path != event.path || waiter->kind != event.kind || waiter->result) continue;
                if (event.done) {
                    waiter->result = event.result;
                    waiter->reason = event.reason;
                } else {
                    waiter->bytes = event.bytes;
                    waiter->total = event.total;
                    waiter->fresh = true;
                }
                break;
            }
        }
        state_->changed.notify_all();
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE OnEvent_ContentDirectory_ContainerUpdateIDs(BSTR udn, BSTR container,
                                                                          ULONG update) override
    {
        Variable v{state_->text(udn), "ContainerUpdateIDs", std::to_string(update), state_->text(container), update};
        return variable(v);
    }
    HRESULT STDMETHODCALLTYPE OnEvent_ContentDirectory_SystemUpdateID(BSTR udn, ULONG update) override
    {
        return variable({state_->text(udn), "SystemUpdateID", std::to_string(update), {}, update});
    }
    HRESULT STDMETHODCALLTYPE OnEvent_ConnectionManager_SourceProtocolInfo(BSTR udn, BSTR text) override
    {
        return variable({state_->text(udn), "SourceProtocolInfo", state_->text(text), {}, 0});
    }
    HRESULT STDMETHODCALLTYPE OnEvent_ConnectionManager_SinkProtocolInfo(BSTR udn, BSTR text) override
    {
        return variable({state_->text(udn), "SinkProtocolInfo", state_->text(text), {}, 0});
    }
    HRESULT STDMETHODCALLTYPE OnEvent_ConnectionManager_CurrentConnectionIDs(BSTR udn, BSTR text) override
    {
        return variable({state_->text(udn), "CurrentConnectionIDs", state_->text(text), {}, 0});
    }

    HRESULT STDMETHODCALLTYPE OnDeviceChanged(LONG id, IKVXUpnpDevice* device) override
    {
        if (device == nullptr) return S_OK;
        const bool removed = id == UPnPEvent_DeviceRemoved;
        if (!removed && id != UPnPEvent_DeviceAdded && id != UPnPEvent_LocalDeviceAdded) return S_OK;
        Server server = describe(device);
        if (server.udn.empty()) return S_OK;  // no UDN: nothing to name it by
        server.local = id == UPnPEvent_LocalDeviceAdded;
        {
            std::lock_guard guard(state_->lock);
            if (removed) {
                const auto it = state_->servers.find(server.udn);
                if (it != state_->servers.end()) {
                    server.local = it->second.server.local;
                    state_->servers.erase(it);
                }
            } else {
                state_->servers.insert_or_assign(server.udn, State::Entry{server, Ref<IKVXUpnpDevice>::share(device)});
            }
        }
        state_->changed.notify_all();
        if (const auto callback = state_->take(state_->onServer))
            (*callback)(removed ? ServerChange::Removed : ServerChange::Added, server);
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE OnEvent_Network_Broke(int count, int* addresses) override
    {
        std::vector<std::string> list;
        for (int i = 0; i < count && addresses != nullptr; ++i) {
            in_addr address{};
            address.s_addr = static_cast<in_addr_t>(addresses[i]);
            char text[INET_ADDRSTRLEN] = {};
            if (inet_ntop(AF_INET, &address, text, sizeof text) != nullptr) list.emplace_back(text);
        }
        if (const auto callback = state_->take(state_->onNetwork)) (*callback)(list);
        return S_OK;
    }

private:
    ~Sink() = default;

    HRESULT variable(const Variable& v)
    {
        if (const auto callback = state_->take(state_->onVariable)) (*callback)(v);
        return S_OK;
    }

    std::string field(IKVXUpnpDevice* device, HRESULT (STDMETHODCALLTYPE IKVXUpnpDevice::*getter)(BSTR*))
    {
        Bstr value(state_->module);
        if (FAILED((device->*getter)(value.out()))) return {};
        return state_->text(value.get());
    }

    Server describe(IKVXUpnpDevice* device)
    {
        Server s;
        s.udn = field(device, &IKVXUpnpDevice::GetUDN);
        s.deviceType = field(device, &IKVXUpnpDevice::GetDeviceType);
        s.locationURL = field(device, &IKVXUpnpDevice::GetLocationURL);
        s.presentationURL = field(device, &IKVXUpnpDevice::GetPresentationURL);
        s.friendlyName = field(device, &IKVXUpnpDevice::GetFriendlyName);
        s.manufacturer = field(device, &IKVXUpnpDevice::GetManufacturerName);
        s.manufacturerURL = field(device, &IKVXUpnpDevice::GetManufacturerURL);
        s.modelName = field(device, &IKVXUpnpDevice::GetModelName);
        s.modelDescription = field(device, &IKVXUpnpDevice::GetModelDescription);
        s.modelNumber = field(device, &IKVXUpnpDevice::GetModelNumber);
        s.modelURL = field(device, &IKVXUpnpDevice::GetModelURL);
        s.icons = parseIcons(field(device, &IKVXUpnpDevice::GetDeviceIconList));
        return s;
    }

    std::shared_ptr<State> state_;
    std::atomic<ULONG> refs_{1};
};

}  // namespace detail

// The component, open for as long as the Controller lives. Movable, not copyable; a moved-from
// Controller may only be destroyed or assigned to.
class Controller {
public:
    explicit Controller(const ControllerOptions& options = {}) : module_(std::make_unique<Module>())
    {
        create(options);
        state_ = std::make_shared<detail::State>(*module_);
        sink_ = detail::Ref<detail::Sink>(new detail::Sink(state_));
        on_server(options.onServer);
        on_variable(options.onVariable);
        on_network(options.onNetwork);
        on_transfer(options.onTransfer);
        check(component_->Advise(sink_.get()), "Advise");
        check(component_->Open(nullptr), "Open");
    }
    // Closes the component: no callback runs once it returned. Must not run inside a callback.
    ~Controller() { close(); }
    Controller(Controller&&) noexcept = default;
    Controller& operator=(Controller&& other) noexcept
    {
        if (this != &other) {
            close();
            module_ = std::move(other.module_);
            component_ = std::move(other.component_);
            state_ = std::move(other.state_);
            sink_ = std::move(other.sink_);
        }
        return *this;
    }
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    // The module the component came from, and the component itself for what this class does not
    // offer (the reference stays the Controller's).
    const Module& module() const { return *module_; }
    IKVXCPS* component() const { return component_.get(); }

    // The servers present now.
    std::vector<Server> servers() const
    {
        std::lock_guard guard(state_->lock);
        std::vector<Server> list;
        for (const auto& [udn, entry] : state_->servers) list.push_back(entry.server);
        return list;
    }
    // The server with this UDN (with or without "uuid:") or this friendly name, once present;
    // none when it did not come within `timeout`.
    std::optional<Server> wait_for_server(std::string_view nameOrUdn, std::chrono::milliseconds timeout)
    {
        const std::string udn = detail::bareUdn(nameOrUdn);
        std::optional<Server> found;
        std::unique_lock guard(state_->lock);
        state_->changed.wait_for(guard, timeout, [&] {
            for (const auto& [key, entry] : state_->servers) {
                if (key == udn || entry.server.friendlyName == nameOrUdn) found = entry.server;
            }
            return found.has_value();
        });
        return found;
    }

    // Enters the media server that runs on this machine at http://127.0.0.1:PORT/ (its
    // description at "/"), reported as a local server (IKVXCPSLocal::RegisterLocalServer).
    void register_local_server(uint16_t port)
    {
        IKVXCPSLocal* local = nullptr;
        check(component_->QueryInterface(IID_IKVXCPSLocal, reinterpret_cast<void**>(&local)), "QueryInterface");
        const detail::Ref<IKVXCPSLocal> held(local);
        check(local->RegisterLocalServer(port, 0), "RegisterLocalServer");
    }

    // The callbacks, each replacing the one before (an empty function removes it). They are
    // called on the component's threads; see the top of this file.
    void on_server(std::function<void(ServerChange, const Server&)> callback)
    {
        set(state_->onServer, std::move(callback));
    }
    void on_variable(std::function<void(const Variable&)> callback) { set(state_->onVariable, std::move(callback)); }
    // The machine's IPv4 addresses after a change, dotted.
    void on_network(std::function<void(const std::vector<std::string>&)> callback)
    {
        set(state_->onNetwork, std::move(callback));
    }
    void on_transfer(std::function<void(const TransferEvent&)> callback)
    {
        set(state_->onTransfer, std::move(callback));
    }

    // One Browse of a container's children.
    Page browse(const ServerRef& server, std::string_view id, const BrowseOptions& options = {})
    {
        return list("Browse", server, id, {}, options);
    }
    // Every child of a container, paging until TotalMatches (or the server stops giving any, or
    // kMaxBrowseAllObjects). `options.start` is where to begin; `options.count` the page size.
    // A server that gives more than its TotalMatches (minidlna says 0 for a root it has not
    // counted yet) is asked on until it gives none, and `total` is then the number it gave.
    // `didl` and `update_id` are those of the first reply.
    Page browse_all(const ServerRef& server, std::string_view id, BrowseOptions options = {})
    {
        Page all;
        bool first = true;
        for (;;) {
            Page page = list("Browse", server, id, {}, options);
            if (first) {
                first = false;
                all.update_id = page.update_id;
                all.didl = std::move(page.didl);
            }
            all.total = page.total;
            all.returned += page.returned;
            for (Object& object : page.items) all.items.push_back(std::move(object));
            if (page.returned == 0 || page.items.empty() || all.items.size() >= kMaxBrowseAllObjects) break;
            const uint32_t claimedEnd = page.total;
            options.start += page.returned;
            if (options.start >= claimedEnd && options.start - page.returned < claimedEnd) break;
        }
        all.total = std::max<uint32_t>(all.total, static_cast<uint32_t>(all.items.size()));
        return all;
    }
    // The object itself (BrowseMetadata).
    Object metadata(const ServerRef& server, std::string_view id, std::string_view filter = "*")
    {
        BrowseOptions options;
        options.filter = std::string(filter);
        Page page = list("Browse", server, id, {}, options, true);
        if (page.items.empty()) throw Error(E_FAIL, "Browse", "the reply holds no object");
        return std::move(page.items.front());
    }
    Page search(const ServerRef& server, std::string_view container, std::string_view criteria,
                const BrowseOptions& options = {})
    {
        return list("Search", server, container, criteria, options);
    }

    std::string search_capabilities(const ServerRef& server)
    {
        return text1(server, "GetSearchCapabilities", &IKVXCPS::ContentDirectory_GetSearchCapabilities);
    }
    std::string sort_capabilities(const ServerRef& server)
    {
        return text1(server, "GetSortCapabilities", &IKVXCPS::ContentDirectory_GetSortCapabilities);
    }
    uint32_t system_update_id(const ServerRef& server)
    {
        ULONG id = 0;
        call("GetSystemUpdateID", server,
             [&](IKVXUpnpDevice* d) { return cps()->ContentDirectory_GetSystemUpdateID(d, &id); });
        return id;
    }
    CreatedObject create_object(const ServerRef& server, std::string_view container, std::string_view elements)
    {
        Bstr c = make(container), e = make(elements), id(*module_), result(*module_);
        call("CreateObject", server, [&](IKVXUpnpDevice* d) {
            return cps()->ContentDirectory_CreateObject(d, c.get(), e.get(), id.out(), result.out());
        });
        return {state_->text(id.get()), state_->text(result.get())};
    }
    void destroy_object(const ServerRef& server, std::string_view id)
    {
        Bstr o = make(id);
        call("DestroyObject", server,
             [&](IKVXUpnpDevice* d) { return cps()->ContentDirectory_DestroyObject(d, o.get()); });
    }
    void update_object(const ServerRef& server, std::string_view id, std::string_view current, std::string_view next)
    {
        Bstr o = make(id), c = make(current), n = make(next);
        call("UpdateObject", server,
             [&](IKVXUpnpDevice* d) { return cps()->ContentDirectory_UpdateObject(d, o.get(), c.get(), n.get()); });
    }
    std::string create_reference(const ServerRef& server, std::string_view container, std::string_view id)
    {
        Bstr c = make(container), o = make(id), made(*module_);
        call("CreateReference", server, [&](IKVXUpnpDevice* d) {
            return cps()->ContentDirectory_CreateReference(d, c.get(), o.get(), made.out());
        });
        return state_->text(made.get());
    }
    uint32_t import_resource(const ServerRef& server, std::string_view source, std::string_view destination)
    {
        Bstr s = make(source), t = make(destination);
        ULONG id = 0;
        call("ImportResource", server,
             [&](IKVXUpnpDevice* d) { return cps()->ContentDirectory_ImportResource(d, s.get(), t.get(), &id); });
        return id;
    }
    uint32_t export_resource(const ServerRef& server, std::string_view source, std::string_view destination)
    {
        Bstr s = make(source), t = make(destination);
        ULONG id = 0;
        call("ExportResource", server,
             [&](IKVXUpnpDevice* d) { return cps()->ContentDirectory_ExportResource(d, s.get(), t.get(), &id); });
        return id;
    }
    void stop_transfer_resource(const ServerRef& server, uint32_t transferID)
    {
        call("StopTransferResource", server,
             [&](IKVXUpnpDevice* d) { return cps()->ContentDirectory_StopTransferResource(d, transferID); });
    }
    TransferProgress transfer_progress(const ServerRef& server, uint32_t transferID)
    {
        Bstr status(*module_), length(*module_), total(*module_);
        call("GetTransferProgress", server, [&](IKVXUpnpDevice* d) {
            return cps()->ContentDirectory_GetTransferProgress(d, transferID, status.out(), length.out(), total.out());
        });
        return {state_->text(status.get()), state_->text(length.get()), state_->text(total.get())};
    }
    void delete_resource(const ServerRef& server, std::string_view uri)
    {
        Bstr u = make(uri);
        call("DeleteResource", server,
             [&](IKVXUpnpDevice* d) { return cps()->ContentDirectory_DeleteResource(d, u.get()); });
    }
    ProtocolInfo protocol_info(const ServerRef& server)
    {
        Bstr source(*module_), sink(*module_);
        call("GetProtocolInfo", server,
             [&](IKVXUpnpDevice* d) { return cps()->ConnectionManager_GetProtocolInfo(d, source.out(), sink.out()); });
        return {state_->text(source.get()), state_->text(sink.get())};
    }
    std::string current_connection_ids(const ServerRef& server)
    {
        return text1(server, "GetCurrentConnectionIDs", &IKVXCPS::ConnectionManager_GetCurrentConnectionIDs);
    }
    ConnectionInfo current_connection_info(const ServerRef& server, uint32_t connectionID = 0)
    {
        ConnectionInfo info;
        Bstr protocol(*module_), peer(*module_), direction(*module_), status(*module_);
        ULONG rcs = 0, avt = 0, peerID = 0;
        call("GetCurrentConnectionInfo", server, [&](IKVXUpnpDevice* d) {
            return cps()->ConnectionManager_GetCurrentConnectionInfo(
                d, connectionID, &rcs, &avt, protocol.out(), peer.out(), &peerID, direction.out(), status.out());
        });
        info.rcsID = rcs;
        info.avTransportID = avt;
        info.protocolInfo = state_->text(protocol.get());
        info.peerConnectionManager = state_->text(peer.get());
        info.peerConnectionID = peerID;
        info.direction = state_->text(direction.get());
        info.status = state_->text(status.get());
        return info;
    }

    // A resource into a file; returns once the transfer ended, throws Error when it failed.
    // `progress` is called on this thread while it waits.
    void download(std::string_view url, std::string_view path, const ProgressCallback& progress = {})
    {
        Bstr u = make(url), p = make(path);
        transfer("DownloadFile", path, TransferKind::Download, progress,
                 [&] { return cps()->DownloadFile(u.get(), p.get()); });
    }
    // A local file to a server that accepts uploads; as download.
    void upload(const ServerRef& server, std::string_view path, const UploadOptions& options = {},
                const ProgressCallback& progress = {})
    {
        detail::Ref<IKVXUpnpDevice> device = find(server, "UploadFile");
        std::string title = options.title;
        if (title.empty())
            title = std::string(path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1));
        Bstr p = make(path), t = make(title);
        transfer("UploadFile", path, TransferKind::Upload, progress,
                 [&] { return cps()->UploadFile(device.get(), p.get(), t.get(), static_cast<int>(options.kind)); });
    }

private:
    IKVXCPS* cps() const { return component_.get(); }

    void create(const ControllerOptions& options)
    {
        HRESULT hr = E_FAIL;
        CLSID clsid = CLSID_KVXCPS;
        if (!options.modulePath.empty()) {
            hr = module_->Load(options.modulePath.c_str());
        } else {
            hr = module_->LoadByProgID("KVXCPS.KVXCPS", &clsid);
            if (FAILED(hr)) {
                clsid = CLSID_KVXCPS;
                hr = module_->Load(kModuleFileName);
            }
        }
        if (FAILED(hr))
            throw Error(hr, "load the module", options.modulePath.empty() ? kModuleFileName : options.modulePath);
        IKVXCPS* created = nullptr;
        hr = module_->CreateInstance(clsid, nullptr, IID_IKVXCPS, reinterpret_cast<void**>(&created));
        if (FAILED(hr) || created == nullptr) throw Error(FAILED(hr) ? hr : E_FAIL, "CreateInstance", module_->path());
        component_ = detail::Ref<IKVXCPS>(created);
    }

    void close()
    {
        if (!component_) return;
        component_->Close();  // releases the sink; no callback runs after it
        component_.reset();
        if (state_) {
            std::lock_guard guard(state_->lock);
            state_->servers.clear();
        }
        sink_.reset();
    }

    template <typename Callback>
    void set(std::shared_ptr<const Callback>& slot, Callback callback)
    {
        auto fresh = callback ? std::make_shared<const Callback>(std::move(callback)) : nullptr;
        std::lock_guard guard(state_->lock);
        slot = std::move(fresh);
    }

    Bstr make(std::string_view text) const
    {
        const std::u16string wide = detail::utf16(text);
        Bstr made(*module_, module_->SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size())));
        if (made.get() == nullptr) throw Error(E_OUTOFMEMORY, "SysAllocStringLen", "no memory for a string");
        return made;
    }

    // The reason of the module's error record for the last failed call on this thread.
    std::string reason() const
    {
        IErrorInfo* info = nullptr;
        if (GetErrorInfoOf(component_.get(), &info) != S_OK || info == nullptr) return {};
        Bstr description(*module_);
        std::string text;
        if (SUCCEEDED(info->GetDescription(description.out()))) text = state_->text(description.get());
        info->Release();
        return text;
    }

    void check(HRESULT hr, const char* action) const
    {
        if (FAILED(hr)) throw Error(hr, action, reason());
    }

    detail::Ref<IKVXUpnpDevice> find(const ServerRef& server, const char* action) const
    {
        const std::string udn = detail::bareUdn(server.udn);
        std::lock_guard guard(state_->lock);
        const auto it = state_->servers.find(udn);
        if (it == state_->servers.end()) throw Error(E_INVALIDARG, action, "no server " + udn + " is present");
        return it->second.device;
    }

    template <typename Action>
    void call(const char* action, const ServerRef& server, Action run)
    {
        const detail::Ref<IKVXUpnpDevice> device = find(server, action);
        check(run(device.get()), action);
    }

    std::string text1(const ServerRef& server, const char* action,
                      HRESULT (STDMETHODCALLTYPE IKVXCPS::*method)(IKVXUpnpDevice*, BSTR*))
    {
        Bstr out(*module_);
        call(action, server, [&](IKVXUpnpDevice* d) { return (cps()->*method)(d, out.out()); });
        return state_->text(out.get());
    }

    Page list(const char* action, const ServerRef& server, std::string_view id, std::string_view criteria,
              const BrowseOptions& options, bool metadata = false)
    {
        const bool search = std::string_view(action) == "Search";
        Bstr object = make(id), filter = make(options.filter), sort = make(options.sort);
        Bstr flag = make(metadata ? "BrowseMetadata" : "BrowseDirectChildren"), what = make(criteria);
        Bstr result(*module_);
        ULONG returned = 0, total = 0, update = 0;
        call(action, server, [&](IKVXUpnpDevice* d) {
            if (search)
                return cps()->ContentDirectory_Search(d, object.get(), what.get(), filter.get(), options.start,
                                                      options.count, sort.get(), result.out(), &returned, &total,
                                                      &update);
            return cps()->ContentDirectory_Browse(d, object.get(), flag.get(), filter.get(), options.start,
                                                  options.count, sort.get(), result.out(), &returned, &total, &update);
        });
        Page page;
        page.returned = returned;
        page.total = total;
        page.update_id = update;
        page.didl = state_->text(result.get());
        didl::Document document;
        std::string error;
        if (!didl::Read(page.didl, document, error))
            throw Error(E_FAIL, action, "the Result is no DIDL-Lite: " + error);
        page.items = std::move(document.objects);
        return page;
    }

    template <typename Start>
    void transfer(const char* action, std::string_view path, TransferKind kind, const ProgressCallback& progress,
                  Start start)
    {
        auto waiter = std::make_shared<detail::State::Waiter>();
        waiter->path = std::string(path);
        waiter->kind = kind;
        {
            std::lock_guard guard(state_->lock);
            state_->waiters.push_back(waiter);
        }
        struct Unlist {
            detail::State& state;
            const detail::State::Waiter* waiter;
            ~Unlist()
            {
                std::lock_guard guard(state.lock);
                std::erase_if(state.waiters, [this](const auto& w) { return w.get() == waiter; });
            }
        } unlist{*state_, waiter.get()};
        check(start(), action);
        std::unique_lock guard(state_->lock);
        for (;;) {
            const bool news = state_->changed.wait_for(guard, kTransferSilenceLimit,
                                                       [&] { return waiter->fresh || waiter->result.has_value(); });
            if (!news) throw Error(E_ABORT, action, "no news of the transfer for 300 s");
            // The last progress may have come with the outcome: it is shown before the end.
            if (waiter->fresh) {
                waiter->fresh = false;
                const uint64_t bytes = waiter->bytes, total = waiter->total;
                if (progress) {
                    guard.unlock();
                    progress(bytes, total);
                    guard.lock();
                }
            }
            if (waiter->result) break;
        }
        if (*waiter->result != 0) throw Error(static_cast<HRESULT>(*waiter->result), action, waiter->reason);
    }

    std::unique_ptr<Module> module_;  // on the heap: the State refers to it across moves
    detail::Ref<IKVXCPS> component_;
    std::shared_ptr<detail::State> state_;
    detail::Ref<detail::Sink> sink_;
};

}  // namespace kvxcps

#endif  // KVXCPS_CONTROLLER_HPP
