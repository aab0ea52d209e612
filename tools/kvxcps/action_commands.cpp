#include "action_commands.h"

#include <kvxcps/kvxcps.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "printing_sink.h"

namespace kvxtool {
namespace {

using Json = nlohmann::json;

constexpr double kDefaultWaitSeconds = 5;
constexpr double kMaxWaitSeconds = 3600;
// A walk with --all ends after this many pages even if the server keeps answering.
constexpr int kMaxPages = 1'000'000;
// Deeper nesting than any DIDL-Lite document has is refused rather than followed.
constexpr std::size_t kMaxDidlDepth = 256;

// ---------------------------------------------------------------------------------------------
// Text helpers.

bool asciiEqualNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

void appendUtf8(std::string& out, uint32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// UTF-8 to UTF-16; an ill-formed sequence becomes U+FFFD.
std::u16string utf16FromUtf8(std::string_view text)
{
    std::u16string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        uint32_t c = 0xFFFD;
        std::size_t length = 1;
        uint32_t minimum = 0;
        if (byte < 0x80) {
            c = byte;
        } else if (byte >= 0xC2 && byte <= 0xDF) {
            length = 2, c = byte & 0x1F, minimum = 0x80;
        } else if (byte >= 0xE0 && byte <= 0xEF) {
            length = 3, c = byte & 0x0F, minimum = 0x800;
        } else if (byte >= 0xF0 && byte <= 0xF4) {
            length = 4, c = byte & 0x07, minimum = 0x10000;
        }
        if (length > 1) {
            std::size_t k = 1;
            for (; k < length && i + k < text.size(); ++k) {
                const auto next = static_cast<unsigned char>(text[i + k]);
                if ((next & 0xC0) != 0x80) break;
                c = (c << 6) | (next & 0x3F);
            }
            if (k < length || c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
                c = 0xFFFD;
                length = std::max<std::size_t>(k, 1);
            }
        }
        i += length;
        if (c >= 0x10000) {
            out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
    }
    return out;
}

// One BSTR, owned: made from UTF-8, or written by a method through out().
class OwnedBstr {
public:
    OwnedBstr() = default;
    explicit OwnedBstr(std::string_view utf8)
    {
        const std::u16string units = utf16FromUtf8(utf8);
        bstr_ = SysAllocStringLen(units.data(), static_cast<UINT>(units.size()));
    }
    ~OwnedBstr() { SysFreeString(bstr_); }
    OwnedBstr(OwnedBstr&& other) noexcept : bstr_(other.bstr_) { other.bstr_ = nullptr; }
    OwnedBstr& operator=(OwnedBstr&& other) noexcept
    {
        std::swap(bstr_, other.bstr_);
        return *this;
    }
    OwnedBstr(const OwnedBstr&) = delete;
    OwnedBstr& operator=(const OwnedBstr&) = delete;

    BSTR get() const { return bstr_; }
    BSTR* out()
    {
        SysFreeString(bstr_);
        bstr_ = nullptr;
        return &bstr_;
    }
    std::string utf8() const { return Utf8(bstr_); }

private:
    BSTR bstr_ = nullptr;
};

// A text for one plain output line: control characters (a title with a newline or a tab)
// become spaces, so that every entry stays one line of tab-separated fields.
std::string oneLine(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    return out;
}

std::string jsonLine(const Json& value)
{
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<uint32_t> parseCount(std::string_view text)
{
    if (text.empty() || text.size() > 10) return std::nullopt;
    uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (value > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(value);
}

std::optional<uint64_t> parseSize(const std::optional<std::string>& text)
{
    if (!text || text->empty() || text->size() > 19) return std::nullopt;
    uint64_t value = 0;
    for (const char c : *text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return value;
}

std::optional<double> parseSeconds(const std::string& text)
{
    if (text.empty()) return kDefaultWaitSeconds;
    try {
        std::size_t used = 0;
        const double value = std::stod(text, &used);
        if (used != text.size() || !(value >= 0) || value > kMaxWaitSeconds) return std::nullopt;
        return value;
    } catch (...) {
        return std::nullopt;
    }
}

// ---------------------------------------------------------------------------------------------
// A small XML reader, enough for DIDL-Lite: elements, attributes, text, the five predefined
// entity references and character references, CDATA sections, comments and processing
// instructions. It refuses a document type declaration (DIDL-Lite needs none, and it is where
// entity expansion tricks live), undefined entities, mismatched or unclosed tags and nesting
// deeper than kMaxDidlDepth. Names are compared by their local part (after the prefix), so a
// server that binds other prefixes to the DIDL namespaces still reads.

class XmlScanner {
public:
    enum class Kind { Start, End, Text, Done };
    struct Event {
        Kind kind = Kind::Done;
        std::string_view name;
        std::vector<std::pair<std::string_view, std::string>> attributes;
        bool selfClosing = false;
        std::string text;
    };

    explicit XmlScanner(std::string_view text) : text_(text) {}

    // The next event; false on malformed input, with error() saying why.
    bool next(Event& event)
    {
        event = Event{};
        if (pos_ >= text_.size()) {
            if (!open_.empty()) return fail("the document ends inside <" + std::string(open_.back()) + ">");
            if (!sawRoot_) return fail("the document has no element");
            event.kind = Kind::Done;
            return true;
        }
        if (text_[pos_] != '<') return readText(event);
        if (startsWith("<!--")) return skipPast("-->") && next(event);
        if (startsWith("<?")) return skipPast("?>") && next(event);
        if (startsWith("<![CDATA[")) {
            const std::size_t end = text_.find("]]>", pos_ + 9);
            if (end == std::string_view::npos) return fail("an unclosed CDATA section");
            event.kind = Kind::Text;
            event.text = std::string(text_.substr(pos_ + 9, end - pos_ - 9));
            pos_ = end + 3;
            return true;
        }
        if (startsWith("<!")) return fail("a document type declaration");
        if (startsWith("</")) return readEndTag(event);
        return readStartTag(event);
    }

    const std::string& error() const { return error_; }
    std::size_t depth() const { return open_.size(); }

private:
    static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
    static bool isNameChar(char c)
    {
        return !isSpace(c) && c != '/' && c != '>' && c != '<' && c != '=' && c != '"' && c != '\'' && c != '&';
    }

    bool fail(std::string why)
    {
        error_ = std::move(why);
        return false;
    }
    bool startsWith(std::string_view prefix) const { return text_.substr(pos_, prefix.size()) == prefix; }
    bool skipPast(std::string_view end)
    {
        const std::size_t at = text_.find(end, pos_);
        if (at == std::string_view::npos) return fail("an unclosed comment or processing instruction");
        pos_ = at + end.size();
        return true;
    }
    void skipSpace()
    {
        while (pos_ < text_.size() && isSpace(text_[pos_])) ++pos_;
    }
    std::string_view readName()
    {
        const std::size_t start = pos_;
        while (pos_ < text_.size() && isNameChar(text_[pos_])) ++pos_;
        return text_.substr(start, pos_ - start);
    }

    // Appends `raw` with its references resolved.
    bool decode(std::string_view raw, std::string& out)
    {
        for (std::size_t i = 0; i < raw.size();) {
            if (raw[i] != '&') {
                out += raw[i++];
                continue;
            }
            const std::size_t semicolon = raw.find(';', i);
            if (semicolon == std::string_view::npos || semicolon - i > 12) return fail("a bad entity reference");
            const std::string_view entity = raw.substr(i + 1, semicolon - i - 1);
            i = semicolon + 1;
            static const std::pair<std::string_view, char> named[] = {
                {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
            bool known = false;
            for (const auto& [name, c] : named) {
                if (entity == name) {
                    out += c;
                    known = true;
                }
            }
            if (known) continue;
            if (entity.size() < 2 || entity[0] != '#') return fail("an undefined entity &" + std::string(entity) + ";");
            const bool hex = entity[1] == 'x';
            const std::string_view digits = entity.substr(hex ? 2 : 1);
            if (digits.empty()) return fail("a bad character reference");
            uint32_t c = 0;
            for (const char d : digits) {
                int value = -1;
                if (d >= '0' && d <= '9') value = d - '0';
                if (hex && d >= 'a' && d <= 'f') value = d - 'a' + 10;
                if (hex && d >= 'A' && d <= 'F') value = d - 'A' + 10;
                if (value < 0) return fail("a bad character reference");
                c = c * (hex ? 16 : 10) + static_cast<uint32_t>(value);
                if (c > 0x10FFFF) return fail("a bad character reference");
            }
            if (c == 0 || (c >= 0xD800 && c <= 0xDFFF)) return fail("a bad character reference");
            appendUtf8(out, c);
        }
        return true;
    }

    bool readText(Event& event)
    {
        const std::size_t end = std::min(text_.find('<', pos_), text_.size());
        event.kind = Kind::Text;
        const std::string_view raw = text_.substr(pos_, end - pos_);
        pos_ = end;
        return decode(raw, event.text);
    }

    bool readEndTag(Event& event)
    {
        pos_ += 2;
        event.kind = Kind::End;
        event.name = readName();
        skipSpace();
        if (pos_ >= text_.size() || text_[pos_] != '>') return fail("a malformed end tag");
        ++pos_;
        if (open_.empty() || open_.back() != event.name)
            return fail("</" + std::string(event.name) + "> does not close the open element");
        open_.pop_back();
        return true;
    }

    bool readStartTag(Event& event)
    {
        ++pos_;
        event.kind = Kind::Start;
        event.name = readName();
        if (event.name.empty()) return fail("a '<' that starts no tag");
        if (open_.empty() && sawRoot_) return fail("content after the document element");
        for (;;) {
            const std::size_t before = pos_;
            skipSpace();
            if (pos_ >= text_.size()) return fail("a tag that never ends");
            if (text_[pos_] == '>' || text_.substr(pos_, 2) == "/>") break;
            if (pos_ == before) return fail("attributes without space between them");
            const std::string_view name = readName();
            skipSpace();
            if (name.empty() || pos_ >= text_.size() || text_[pos_] != '=') return fail("a malformed attribute");
            ++pos_;
            skipSpace();
            if (pos_ >= text_.size() || (text_[pos_] != '"' && text_[pos_] != '\'')) return fail("an unquoted value");
            const char quote = text_[pos_++];
            const std::size_t end = text_.find(quote, pos_);
            if (end == std::string_view::npos) return fail("an unclosed attribute value");
            const std::string_view raw = text_.substr(pos_, end - pos_);
            if (raw.find('<') != std::string_view::npos) return fail("a '<' inside an attribute value");
            std::string value;
            if (!decode(raw, value)) return false;
            event.attributes.emplace_back(name, std::move(value));
            pos_ = end + 1;
        }
        event.selfClosing = text_[pos_] == '/';
        pos_ += event.selfClosing ? 2 : 1;
        sawRoot_ = true;
        if (!event.selfClosing) {
            if (open_.size() >= kMaxDidlDepth) return fail("elements nested too deeply");
            open_.push_back(event.name);
        }
        return true;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    std::vector<std::string_view> open_;
    bool sawRoot_ = false;
    std::string error_;
};

std::string_view localName(std::string_view name)
{
    const std::size_t colon = name.rfind(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::optional<std::string> attribute(const XmlScanner::Event& event, std::string_view name)
{
    for (const auto& [key, value] : event.attributes)
        if (key == name) return value;
    return std::nullopt;
}

struct DidlResource {
    std::string uri;
    std::optional<std::string> protocolInfo;
    std::optional<std::string> size;
    std::optional<std::string> duration;
};

struct DidlEntry {
    bool container = false;
    std::optional<std::string> id;
    std::optional<std::string> parentID;
    std::optional<std::string> title;
    std::optional<std::string> upnpClass;
    std::optional<std::string> childCount;
    std::vector<DidlResource> res;
};

std::string trimmed(const std::string& text)
{
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// The containers and items directly under the DIDL-Lite element, with their title, class and
// resources. False with `error` set when the text is not a well-formed DIDL-Lite document.
bool ReadDidl(std::string_view text, std::vector<DidlEntry>& entries, std::string& error)
{
    XmlScanner scanner(text);
    XmlScanner::Event event;
    // What the text events of the element being read go to, and the depth it was opened at.
    std::string* capture = nullptr;
    std::size_t captureDepth = 0;
    bool rootChecked = false;
    for (;;) {
        if (!scanner.next(event)) {
            error = scanner.error();
            return false;
        }
        if (event.kind == XmlScanner::Kind::Done) return true;
        if (event.kind == XmlScanner::Kind::Text) {
            if (capture) *capture += event.text;
            continue;
        }
        if (event.kind == XmlScanner::Kind::End) {
            if (capture && scanner.depth() < captureDepth) capture = nullptr;
            continue;
        }
        const std::string_view name = localName(event.name);
        // Depth after this start tag: 1 the root, 2 an entry, 3 an entry's property.
        const std::size_t depth = scanner.depth() + (event.selfClosing ? 1 : 0);
        if (!rootChecked) {
            rootChecked = true;
            if (name != "DIDL-Lite") {
                error = "the document element is <" + std::string(event.name) + ">, not <DIDL-Lite>";
                return false;
            }
            continue;
        }
        if (depth == 2 && (name == "container" || name == "item")) {
            DidlEntry entry;
            entry.container = name == "container";
            entry.id = attribute(event, "id");
            entry.parentID = attribute(event, "parentID");
            entry.childCount = attribute(event, "childCount");
            entries.push_back(std::move(entry));
            continue;
        }
        if (depth != 3 || entries.empty() || event.selfClosing) continue;
        DidlEntry& entry = entries.back();
        if (name == "title" && !entry.title) {
            entry.title.emplace();
            capture = &*entry.title;
        } else if (name == "class" && !entry.upnpClass) {
            entry.upnpClass.emplace();
            capture = &*entry.upnpClass;
        } else if (name == "res") {
            DidlResource resource;
            resource.protocolInfo = attribute(event, "protocolInfo");
            resource.size = attribute(event, "size");
            resource.duration = attribute(event, "duration");
            entry.res.push_back(std::move(resource));
            capture = &entry.res.back().uri;
        } else {
            continue;
        }
        captureDepth = depth;
    }
}

Json optionalText(const std::optional<std::string>& text)
{
    return text ? Json(*text) : Json(nullptr);
}

Json entryJson(const DidlEntry& entry)
{
    Json res = Json::array();
    for (const DidlResource& resource : entry.res) {
        const std::optional<uint64_t> size = parseSize(resource.size);
        res.push_back({{"uri", trimmed(resource.uri)},
                       {"protocolInfo", optionalText(resource.protocolInfo)},
                       {"size", size ? Json(*size) : Json(nullptr)},
                       {"duration", optionalText(resource.duration)}});
    }
    const std::optional<uint64_t> childCount = parseSize(entry.childCount);
    return {{"id", optionalText(entry.id)},
            {"parentID", optionalText(entry.parentID)},
            {"title", optionalText(entry.title)},
            {"class", optionalText(entry.upnpClass)},
            {"container", entry.container},
            {"childCount", childCount ? Json(*childCount) : Json(nullptr)},
            {"res", res}};
}

// id, title, class, child count, first resource URL, its protocolInfo; tab-separated, "-" for
// what the entry does not give.
std::string entryLine(const DidlEntry& entry)
{
    const auto field = [](const std::optional<std::string>& text) { return text ? oneLine(*text) : "-"; };
    std::string line =
        field(entry.id) + "\t" + field(entry.title) + "\t" + field(entry.upnpClass) + "\t" + field(entry.childCount);
    if (entry.res.empty()) return line + "\t-\t-";
    return line + "\t" + oneLine(trimmed(entry.res.front().uri)) + "\t" + field(entry.res.front().protocolInfo);
}

// ---------------------------------------------------------------------------------------------
// Finding the server.

// One reference on a device object, released when it goes.
class DeviceRef {
public:
    DeviceRef() = default;
    explicit DeviceRef(IKVXUpnpDevice* device) : device_(device)
    {
        if (device_) device_->AddRef();
    }
    ~DeviceRef()
    {
        if (device_) device_->Release();
    }
    DeviceRef(const DeviceRef& other) : DeviceRef(other.device_) {}
    DeviceRef& operator=(DeviceRef other)
    {
        std::swap(device_, other.device_);
        return *this;
    }
    IKVXUpnpDevice* get() const { return device_; }

private:
    IKVXUpnpDevice* device_ = nullptr;
};

std::string deviceText(IKVXUpnpDevice* device, HRESULT (STDMETHODCALLTYPE IKVXUpnpDevice::*getter)(BSTR*))
{
    OwnedBstr text;
    if (FAILED((device->*getter)(text.out()))) return {};
    return text.utf8();
}

// Keeps the media servers present by UDN and tells a waiting thread when the wanted one is
// among them. SERVER is a UDN, with or without "uuid:", or a friendly name; a UDN matches
// before a name, an exact spelling before one that differs in letter case.
class ServerFinder final : public SinkBase {
public:
    explicit ServerFinder(std::string wanted) : wanted_(std::move(wanted))
    {
        wantedUdn_ = wanted_;
        if (wantedUdn_.size() >= 5 && asciiEqualNoCase(std::string_view(wantedUdn_).substr(0, 5), "uuid:"))
            wantedUdn_.erase(0, 5);
    }

    HRESULT STDMETHODCALLTYPE OnDeviceChanged(LONG id, IKVXUpnpDevice* device) override
    {
        if (!device) return S_OK;
        const std::string udn = deviceText(device, &IKVXUpnpDevice::GetUDN);
        const std::string name = deviceText(device, &IKVXUpnpDevice::GetFriendlyName);
        DeviceRef dropped;
        {
            std::lock_guard lock(lock_);
            if (id == UPnPEvent_DeviceRemoved) {
                auto it = servers_.find(udn);
                if (it != servers_.end()) {
                    dropped = it->second.device;  // released outside the lock
                    servers_.erase(it);
                }
            } else if (id == UPnPEvent_DeviceAdded || id == UPnPEvent_LocalDeviceAdded) {
                servers_[udn] = Server{DeviceRef(device), name};
            }
        }
        changed_.notify_all();
        return S_OK;
    }

    // Waits at most `seconds` for the wanted server; the servers that match it (none, one, or
    // several sharing a friendly name).
    std::vector<DeviceRef> waitForMatch(double seconds)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        std::unique_lock lock(lock_);
        changed_.wait_until(lock, deadline, [&] { return !matches().empty(); });
        return matches();
    }

    // Called once the component is closed: no event can come any more.
    void releaseAll()
    {
        std::map<std::string, Server> servers;
        {
            std::lock_guard lock(lock_);
            servers.swap(servers_);
        }
    }

private:
    struct Server {
        DeviceRef device;
        std::string friendlyName;
    };

    // Under lock_.
    std::vector<DeviceRef> matches() const
    {
        const auto select = [&](const std::function<bool(const std::string&, const Server&)>& test) {
            std::vector<DeviceRef> found;
            for (const auto& [udn, server] : servers_)
                if (test(udn, server)) found.push_back(server.device);
            return found;
        };
        const std::function<bool(const std::string&, const Server&)> tests[] = {
            [&](const std::string& udn, const Server&) { return udn == wantedUdn_; },
            [&](const std::string& udn, const Server&) { return asciiEqualNoCase(udn, wantedUdn_); },
            [&](const std::string&, const Server& s) { return s.friendlyName == wanted_; },
            [&](const std::string&, const Server& s) { return asciiEqualNoCase(s.friendlyName, wanted_); },
        };
        for (const auto& test : tests) {
            std::vector<DeviceRef> found = select(test);
            if (!found.empty()) return found;
        }
        return {};
    }

    std::string wanted_;
    std::string wantedUdn_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::map<std::string, Server> servers_;
};

// The component opened and the wanted server found; everything closed at the end.
class ServerSession {
public:
    explicit ServerSession(const std::string& server) : finder_(server), server_(server) {}
    ~ServerSession()
    {
        device_ = DeviceRef();
        component_.reset();  // closed: no event comes after this
        finder_.releaseAll();
    }
    ServerSession(const ServerSession&) = delete;
    ServerSession& operator=(const ServerSession&) = delete;

    // kExitOk with component() and device() set, or the exit code of the failure (printed).
    int open(const ModuleChoice& choice, double waitSeconds)
    {
        std::string error;
        component_ = OpenComponent::open(choice, &finder_, error);
        if (!component_) {
            std::fprintf(stderr, "kvxcps: %s\n", error.c_str());
            return kExitActionFailed;
        }
        const std::vector<DeviceRef> found = finder_.waitForMatch(waitSeconds);
        if (found.empty()) {
            std::fprintf(stderr, "kvxcps: no media server \"%s\" found within %g s\n", server_.c_str(), waitSeconds);
            return kExitNoServer;
        }
        if (found.size() > 1) {
            std::fprintf(stderr, "kvxcps: %zu media servers are named \"%s\"; give one's UDN:\n", found.size(),
                         server_.c_str());
            for (const DeviceRef& device : found)
                std::fprintf(stderr, "  %s\n", deviceText(device.get(), &IKVXUpnpDevice::GetUDN).c_str());
            return kExitUsage;
        }
        device_ = found.front();
        return kExitOk;
    }

    IKVXCPS* component() const { return component_->get(); }
    IKVXUpnpDevice* device() const { return device_.get(); }

private:
    ServerFinder finder_;  // outlives the component it is advised to
    std::string server_;
    std::unique_ptr<OpenComponent> component_;
    DeviceRef device_;
};

int usageError(const std::string& message)
{
    std::fprintf(stderr, "kvxcps: %s\n", message.c_str());
    return kExitUsage;
}

int actionFailed(const char* action, HRESULT hr)
{
    std::fprintf(stderr, "kvxcps: %s failed (%s)\n", action, HexResult(hr).c_str());
    return kExitActionFailed;
}

// Options given past the declared ones (CLI11 keeps them as extras) are usage errors.
bool refuseExtras(const CLI::App& command, int& exitCode)
{
    const std::vector<std::string> extras = command.remaining();
    if (extras.empty()) return false;
    exitCode =
        usageError("unexpected argument \"" + extras.front() + "\" (see kvxcps " + command.get_name() + " --help)");
    return true;
}

// ---------------------------------------------------------------------------------------------
// browse and search.

struct ListOptions {
    std::string server;
    std::string target;  // browse: the object ID; search: the criteria
    std::string container = "0";
    bool metadata = false;
    bool json = false;
    bool raw = false;
    bool all = false;
    std::string start = "0";
    std::string count = "0";
    std::string filter = "*";
    std::string sort;
    std::string wait;
};

struct ListRequest {
    bool search = false;
    std::string server;
    std::string objectId;  // browse: the object; search: the container
    std::string criteria;
    bool metadata = false;
    bool json = false;
    bool raw = false;
    bool all = false;
    uint32_t start = 0;
    uint32_t count = 0;
    std::string filter;
    std::string sort;
    double wait = kDefaultWaitSeconds;
};

struct Page {
    OwnedBstr result;
    ULONG returned = 0;
    ULONG total = 0;
    ULONG update = 0;
};

HRESULT fetchPage(const ListRequest& request, const ServerSession& session, ULONG start, Page& page)
{
    const OwnedBstr objectId(request.objectId), filter(request.filter), sort(request.sort);
    if (request.search) {
        const OwnedBstr criteria(request.criteria);
        return session.component()->ContentDirectory_Search(
            session.device(), objectId.get(), criteria.get(), filter.get(), start, request.count, sort.get(),
            page.result.out(), &page.returned, &page.total, &page.update);
    }
    const OwnedBstr flag(request.metadata ? "BrowseMetadata" : "BrowseDirectChildren");
    return session.component()->ContentDirectory_Browse(session.device(), objectId.get(), flag.get(), filter.get(),
                                                        start, request.count, sort.get(), page.result.out(),
                                                        &page.returned, &page.total, &page.update);
}

// Prints the entries of one page; false (with a message) when its Result is not DIDL-Lite.
bool printPage(const ListRequest& request, const Page& page)
{
    const std::string result = page.result.utf8();
    if (request.raw) {
        std::printf("%s\n", result.c_str());
        return true;
    }
    std::vector<DidlEntry> entries;
    std::string error;
    if (!ReadDidl(result, entries, error)) {
        std::fprintf(stderr, "kvxcps: the server's Result is not DIDL-Lite: %s\n", error.c_str());
        return false;
    }
    for (const DidlEntry& entry : entries)
        std::printf("%s\n", request.json ? jsonLine(entryJson(entry)).c_str() : entryLine(entry).c_str());
    return true;
}

int runList(const ListRequest& request, const ModuleChoice& choice)
{
    ServerSession session(request.server);
    if (const int opened = session.open(choice, request.wait); opened != kExitOk) return opened;
    const char* action = request.search ? "Search" : "Browse";
    ULONG start = request.start;
    uint64_t returned = 0;
    ULONG total = 0;
    ULONG update = 0;
    for (int pages = 0;; ++pages) {
        if (pages == kMaxPages) {
            std::fprintf(stderr, "kvxcps: stopped after %d pages\n", kMaxPages);
            return kExitActionFailed;
        }
        Page page;
        const HRESULT hr = fetchPage(request, session, start, page);
        if (FAILED(hr)) return actionFailed(action, hr);
        if (!printPage(request, page)) return kExitActionFailed;
        returned += page.returned;
        total = page.total;
        update = page.update;
        if (!request.all) break;
        const ULONG next = start + page.returned;
        if (next >= page.total || next < start) break;
        if (page.returned == 0) {
            std::fprintf(stderr, "kvxcps: the server returned nothing at index %u of %u\n", start, page.total);
            return kExitActionFailed;
        }
        start = next;
    }
    std::fflush(stdout);
    if (request.raw) return kExitOk;
    if (request.json) {
        std::printf("%s\n",
                    jsonLine({{"numberReturned", returned}, {"totalMatches", total}, {"updateID", update}}).c_str());
    } else {
        std::printf("numberReturned=%llu totalMatches=%u updateID=%u\n", static_cast<unsigned long long>(returned),
                    total, update);
    }
    return kExitOk;
}

// The request an invocation asks for, or a usage error.
std::optional<ListRequest> checkList(const ListOptions& options, bool search, int& exitCode)
{
    ListRequest request;
    request.search = search;
    request.server = options.server;
    if (request.server.empty()) {
        exitCode = usageError(std::string(search ? "search" : "browse") + " needs SERVER (a UDN or a friendly name)");
        return std::nullopt;
    }
    if (search) {
        if (options.target.empty()) {
            exitCode = usageError("search needs CRITERIA, for example 'upnp:class derivedfrom \"object.item\"'");
            return std::nullopt;
        }
        request.criteria = options.target;
        request.objectId = options.container;
    } else {
        request.objectId = options.target.empty() ? "0" : options.target;
    }
    const std::optional<uint32_t> start = parseCount(options.start);
    const std::optional<uint32_t> count = parseCount(options.count);
    const std::optional<double> wait = parseSeconds(options.wait);
    if (!start || !count) {
        exitCode = usageError("--start and --count take an unsigned 32-bit number");
        return std::nullopt;
    }
    if (!wait) {
        exitCode = usageError("--wait takes a number of seconds from 0 to 3600");
        return std::nullopt;
    }
    if (options.raw && options.json) {
        exitCode = usageError("--raw and --json exclude each other");
        return std::nullopt;
    }
    request.start = *start;
    request.count = *count;
    request.wait = *wait;
    request.metadata = options.metadata;
    request.json = options.json;
    request.raw = options.raw;
    request.all = options.all;
    request.filter = options.filter;
    request.sort = options.sort;
    return request;
}

void addListOptions(CLI::App& command, ListOptions& options)
{
    command.add_option("--start", options.start, "StartingIndex (default 0)");
    command.add_option("--count", options.count, "RequestedCount (default 0: as many as the server gives)");
    command.add_option("--filter", options.filter, "Filter (default *)");
    command.add_option("--sort", options.sort, "SortCriteria, e.g. +dc:title (default none)");
    command.add_flag("--json", options.json, "One JSON object per entry, then one with the counts");
    command.add_flag("--raw", options.raw, "Print the Result text as received");
    command.add_flag("--all", options.all, "Page until TotalMatches entries are listed");
    command.add_option("--wait", options.wait, "Seconds to look for the server (default 5)");
    command.allow_extras();
}

// ---------------------------------------------------------------------------------------------
// call: the fifteen other actions, described by their arguments.

enum class Form { Text, Number };

struct Argument {
    const char* name;
    Form form;
};

// One argument's value: a text or a number, as its form says.
struct Value {
    OwnedBstr text;
    ULONG number = 0;
};

using Values = std::vector<Value>;
using Invoke = HRESULT (*)(IKVXCPS*, IKVXUpnpDevice*, Values& in, Values& out);

struct CallAction {
    const char* name;
    std::vector<Argument> in;
    std::vector<Argument> out;
    Invoke invoke;
};

const std::vector<CallAction>& callActions()
{
    static const std::vector<CallAction> actions = {
        {"GetSearchCapabilities",
         {},
         {{"SearchCaps", Form::Text}},
         [](IKVXCPS* c, IKVXUpnpDevice* d, Values&, Values& o) {
             return c->ContentDirectory_GetSearchCapabilities(d, o[0].text.out());
         }},
        {"GetSortCapabilities",
         {},
         {{"SortCaps", Form::Text}},
         [](IKVXCPS* c, IKVXUpnpDevice* d, Values&, Values& o) {
             return c->ContentDirectory_GetSortCapabilities(d, o[0].text.out());
         }},
        {"GetSystemUpdateID",
         {},
         {{"Id", Form::Number}},
         [](IKVXCPS* c, IKVXUpnpDevice* d, Values&, Values& o) {
             return c->ContentDirectory_GetSystemUpdateID(d, &o[0].number);
         }},
        {"CreateObject",
         {{"ContainerID", Form::Text}, {"Elements", Form::Text}},
         {{"ObjectID", Form::Text}, {"Result", Form::Text}},
         [](IKVXCPS* c, IKVXUpnpDevice* d, Values& i, Values& o) {
             return c->ContentDirectory_CreateObject(d, i[0].text.get(), i[1].text.get(), o[0].text.out(),
                                                     o[1].text.out());
         }},
        {"DestroyObject",
         {{"ObjectID", Form::Text}},
         {},
         [](IKVXCPS* c, IKVXUpnpDevice* d, Values& i, Values&) {
             return c->ContentDirectory_DestroyObject(d, i[0].text.get());
         }},
        {"UpdateObject",
         {{"ObjectID", Form::Text}, {"CurrentTagValue", Form::Text}, {"NewTagValue", Form::Text}},
         {},
         [](IKVXCPS* c, IKVXUpnpDevice* d, Values& i, Values&) {
             return c->ContentDirectory_UpdateObject(d, i[0].text.get(), i[1].text.get(), i[2].text.get());
         }},
        {"ImportResource",
         {{"SourceURI", Form::Text}, {"DestinationURI", Form::Text}},
         {{"TransferID", Form::Number}},
         [](IKVXCPS* c, IKVXUpnpDevice* d, Values& i, Values& o) {
             return c->ContentDirectory_ImportResource(d, i[0].text.get(), i[1].text.get(), &o[0].number);
         }},
        {"ExportResource",
         {{"SourceURI", Form::Text}, {"DestinationURI", Form::Text}},
         {{"TransferID", Form::Number}},
         [](IKVXCPS* c, IKVXUpnpDevice* d, Values& i, Values& o) {
             return c->ContentDirectory_ExportResource(d, i[0].text.get(), i[1].text.get(), &o[0].number);
         }},
        {"StopTransferResource",
         {{"TransferID", Form::Number}},
         {},
         [](IKVXCPS* c, IKVXUpnpDevice* d, Values& i, Values&) {
             return c->ContentDirectory_StopTransferResource(d, i[0].number);
         }},
        {"GetTransferProgress",
         {{"TransferID", Form::Number}},
         {{"TransferStatus", Form::Text}, {"TransferLength", Form::Text}, {"TransferTotal", Form::Text}},
         [](IKVXCPS* c, IKVXUpnpDevice* d, Values& i, Values& o) {
             return c->ContentDirectory_GetTransferProgress(d, i[0].number, o[0].text.out(), o[1].text.out(),
                                                            o[2].text.out());
         }},
        {"DeleteResource",
         {{"ResourceURI", Form::Text}},
         {},
         [](IKVXCPS* c, IKVXUpnpDevice* d, Values& i, Values&) {
             return c->ContentDirectory_DeleteResource(d, i[0].text.get());
         }},
        {"CreateReference",
         {{"ContainerID", Form::Text}, {"ObjectID", Form::Text}},
         {{"NewID", Form::Text}},
         [](IKVXCPS* c, IKVXUpnpDevice* d, Values& i, Values& o) {
             return c->ContentDirectory_CreateReference(d, i[0].text.get(), i[1].text.get(), o[0].text.out());
         }},
        {"GetProtocolInfo",
         {},
         {{"Source", Form::Text}, {"Sink", Form::Text}},
         [](IKVXCPS* c, IKVXUpnpDevice* d, Values&, Values& o) {
             return c->ConnectionManager_GetProtocolInfo(d, o[0].text.out(), o[1].text.out());
         }},
        {"GetCurrentConnectionIDs",
         {},
         {{"ConnectionIDs", Form::Text}},
         [](IKVXCPS* c, IKVXUpnpDevice* d, Values&, Values& o) {
             return c->ConnectionManager_GetCurrentConnectionIDs(d, o[0].text.out());
         }},
        {"GetCurrentConnectionInfo",
         {{"ConnectionID", Form::Number}},
         {{"RcsID", Form::Number},
          {"AVTransportID", Form::Number},
          {"ProtocolInfo", Form::Text},
          {"PeerConnectionManager", Form::Text},
          {"PeerConnectionID", Form::Number},
          {"Direction", Form::Text},
          {"Status", Form::Text}},
         [](IKVXCPS* c, IKVXUpnpDevice* d, Values& i, Values& o) {
             return c->ConnectionManager_GetCurrentConnectionInfo(d, i[0].number, &o[0].number, &o[1].number,
                                                                  o[2].text.out(), o[3].text.out(), &o[4].number,
                                                                  o[5].text.out(), o[6].text.out());
         }},
    };
    return actions;
}

struct CallOptions {
    std::string server;
    std::string action;
    std::vector<std::string> arguments;
    bool json = false;
    std::string wait;
};

std::string actionList()
{
    std::string list;
    for (const CallAction& action : callActions()) list += std::string(list.empty() ? "" : ", ") + action.name;
    return list;
}

std::string argumentList(const CallAction& action)
{
    std::string list;
    for (const Argument& argument : action.in)
        list += std::string(list.empty() ? "" : " ") + argument.name + (argument.form == Form::Number ? "=N" : "=TEXT");
    return list.empty() ? "no arguments" : list;
}

// The input values of NAME=VALUE arguments, in the action's order; a usage error (printed,
// in `exitCode`) when one is unknown, repeated, missing, or not a number where one is due.
std::optional<Values> checkArguments(const CallAction& action, const std::vector<std::string>& arguments, int& exitCode)
{
    std::vector<std::optional<std::string>> given(action.in.size());
    for (const std::string& argument : arguments) {
        const std::size_t equals = argument.find('=');
        const std::string name = argument.substr(0, equals);
        std::size_t index = 0;
        while (index < action.in.size() && !asciiEqualNoCase(action.in[index].name, name)) ++index;
        if (equals == std::string::npos || index == action.in.size()) {
            exitCode = usageError("\"" + argument + "\" is not an argument of " + action.name + " (it takes " +
                                  argumentList(action) + ")");
            return std::nullopt;
        }
        if (given[index]) {
            exitCode = usageError(std::string(action.in[index].name) + " is given twice");
            return std::nullopt;
        }
        given[index] = argument.substr(equals + 1);
    }
    Values values;
    for (std::size_t i = 0; i < action.in.size(); ++i) {
        if (!given[i]) {
            exitCode = usageError(std::string(action.name) + " needs " + argumentList(action));
            return std::nullopt;
        }
        Value value;
        if (action.in[i].form == Form::Number) {
            const std::optional<uint32_t> number = parseCount(*given[i]);
            if (!number) {
                exitCode = usageError(std::string(action.in[i].name) + " takes an unsigned 32-bit number");
                return std::nullopt;
            }
            value.number = *number;
        } else {
            value.text = OwnedBstr(*given[i]);
        }
        values.push_back(std::move(value));
    }
    return values;
}

void printOutputs(const CallAction& action, const Values& out, bool json)
{
    if (json) {
        Json object = Json::object();
        for (std::size_t i = 0; i < action.out.size(); ++i) {
            const Argument& argument = action.out[i];
            object[argument.name] = argument.form == Form::Number ? Json(out[i].number) : Json(out[i].text.utf8());
        }
        std::printf("%s\n", jsonLine(object).c_str());
        return;
    }
    if (action.out.empty()) std::printf("OK\n");
    for (std::size_t i = 0; i < action.out.size(); ++i) {
        const Argument& argument = action.out[i];
        const std::string value =
            argument.form == Form::Number ? std::to_string(out[i].number) : oneLine(out[i].text.utf8());
        std::printf("%s: %s\n", argument.name, value.c_str());
    }
}

int runCall(const CallOptions& options, const ModuleChoice& choice)
{
    int exitCode = kExitOk;
    if (options.server.empty() || options.action.empty())
        return usageError("call needs SERVER and ACTION; actions: " + actionList());
    const CallAction* action = nullptr;
    for (const CallAction& candidate : callActions())
        if (asciiEqualNoCase(candidate.name, options.action)) action = &candidate;
    if (!action) return usageError("\"" + options.action + "\" is not an action; actions: " + actionList());
    std::optional<Values> in = checkArguments(*action, options.arguments, exitCode);
    if (!in) return exitCode;
    const std::optional<double> wait = parseSeconds(options.wait);
    if (!wait) return usageError("--wait takes a number of seconds from 0 to 3600");

    ServerSession session(options.server);
    if (const int opened = session.open(choice, *wait); opened != kExitOk) return opened;
    Values out(action->out.size());
    const HRESULT hr = action->invoke(session.component(), session.device(), *in, out);
    if (FAILED(hr)) return actionFailed(action->name, hr);
    printOutputs(*action, out, options.json);
    return kExitOk;
}

}  // namespace

void AddActionCommands(CLI::App& app, const ModuleChoice& choice, int& exitCode)
{
    auto browseOptions = std::make_shared<ListOptions>();
    CLI::App* browse = app.add_subcommand(
        "browse",
        "List a container of a media server (or, with --metadata, describe one object).\n"
        "SERVER is a UDN (with or without uuid:) or a friendly name; OBJECT_ID defaults to 0, the root.\n"
        "Plain output: one line per entry: id, title, class, child count, first resource URL, its "
        "protocolInfo (tab-separated).\nExample: kvxcps browse \"My Music\" 0 --json");
    browse->add_option("SERVER", browseOptions->server, "The server: UDN or friendly name");
    browse->add_option("OBJECT_ID", browseOptions->target, "The object to browse (default 0)");
    browse->add_flag("--metadata", browseOptions->metadata, "BrowseMetadata instead of BrowseDirectChildren");
    addListOptions(*browse, *browseOptions);
    browse->callback([browse, browseOptions, &choice, &exitCode] {
        if (refuseExtras(*browse, exitCode)) return;
        const std::optional<ListRequest> request = checkList(*browseOptions, false, exitCode);
        if (request) exitCode = runList(*request, choice);
    });

    auto searchOptions = std::make_shared<ListOptions>();
    CLI::App* search = app.add_subcommand(
        "search",
        "Search a media server's content; output as for browse.\n"
        "Example: kvxcps search \"My Music\" 'upnp:class derivedfrom \"object.item.audioItem\"' --json");
    search->add_option("SERVER", searchOptions->server, "The server: UDN or friendly name");
    search->add_option("CRITERIA", searchOptions->target, "SearchCriteria, as the server's SearchCaps allow");
    search->add_option("--container", searchOptions->container, "ContainerID to search in (default 0)");
    addListOptions(*search, *searchOptions);
    search->callback([search, searchOptions, &choice, &exitCode] {
        if (refuseExtras(*search, exitCode)) return;
        const std::optional<ListRequest> request = checkList(*searchOptions, true, exitCode);
        if (request) exitCode = runList(*request, choice);
    });

    auto callOptions = std::make_shared<CallOptions>();
    CLI::App* call =
        app.add_subcommand("call",
                           "Call one of the other ContentDirectory and ConnectionManager actions and print its output "
                           "arguments by name.\nActions: " +
                               actionList() + "\nExample: kvxcps call \"My Music\" DestroyObject ObjectID=64$3");
    call->add_option("SERVER", callOptions->server, "The server: UDN or friendly name");
    call->add_option("ACTION", callOptions->action, "The action's name");
    call->add_option("ARGUMENTS", callOptions->arguments, "The action's input arguments as NAME=VALUE");
    call->add_flag("--json", callOptions->json, "Print the outputs as one JSON object");
    call->add_option("--wait", callOptions->wait, "Seconds to look for the server (default 5)");
    call->allow_extras();
    call->callback([call, callOptions, &choice, &exitCode] {
        if (refuseExtras(*call, exitCode)) return;
        exitCode = runCall(*callOptions, choice);
    });
}

}  // namespace kvxtool
