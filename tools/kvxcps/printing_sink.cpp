/*
 * Receives the component's callbacks and either prints each as one line or keeps a list of the
 * devices present. DescribeDevice turns a device into a JSON object for both sinks. In
 * PrintingSink that object also fills a table of friendly names by UDN, from which later
 * state-variable events take the name they print, and its handlers all end in emit, the one place
 * that writes. The name table, the output, the collected devices and the reference count each have
 * their own mutex.
 */
#include "printing_sink.h"

#include <arpa/inet.h>

#include <cerrno>
#include <optional>
#include <string>

#include "text.h"

namespace kvxtool {
namespace {

// A failed call or a null string gives JSON null, which keeps a missing field apart from one that
// is there but empty.
nlohmann::json field(IKVXUpnpDevice* device, HRESULT (STDMETHODCALLTYPE IKVXUpnpDevice::*getter)(BSTR*))
{
    OwnedBstr value;
    if (FAILED((device->*getter)(value.out())) || !value.get()) return nullptr;
    return value.utf8();
}

// Any id but the three named here is reported as deviceChanged, not as an error.
const char* deviceEventName(LONG id)
{
    switch (id) {
        case UPnPEvent_DeviceAdded:
            return "deviceAdded";
        case UPnPEvent_DeviceRemoved:
            return "deviceRemoved";
        case UPnPEvent_LocalDeviceAdded:
            return "localDeviceAdded";
        default:
            return "deviceChanged";
    }
}

std::string orDash(const nlohmann::json& value)
{
    return value.is_string() ? value.get<std::string>() : "-";
}

// Goes through the text once and does not look again at what it has written, so each entity is
// decoded one level only: "&amp;lt;" becomes "&lt;" and stays so. An "&" that starts none of the
// five entities is copied as it stands.
std::string xmlUnescape(std::string_view text)
{
    static const std::pair<std::string_view, char> entities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        bool replaced = false;
        for (const auto& [entity, c] : entities) {
            if (text.substr(i, entity.size()) == entity) {
                out += c;
                i += entity.size();
                replaced = true;
                break;
            }
        }
        if (!replaced) out += text[i++];
    }
    return out;
}

// The text of <name>...</name> inside `element`, unescaped; null when absent.
nlohmann::json elementText(std::string_view element, const std::string& name)
{
    const std::string open = "<" + name + ">", close = "</" + name + ">";
    const std::size_t start = element.find(open);
    if (start == std::string_view::npos) return nullptr;
    // Searched from the opening tag on, so a closing tag standing earlier is passed over and the
    // length below cannot go negative.
    const std::size_t end = element.find(close, start);
    if (end == std::string_view::npos) return nullptr;
    return xmlUnescape(element.substr(start + open.size(), end - start - open.size()));
}

// A decimal text as a number; null when absent or not a whole number.
nlohmann::json asNumber(const nlohmann::json& text)
{
    if (!text.is_string()) return nullptr;
    std::string digits = text.get<std::string>();
    // Blanks around the number are cut first: in " 48\n" the first digit is at 1 and the last at
    // 2, so the two characters "48" go to ParseDecimal.
    const std::size_t first = digits.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return nullptr;
    digits = digits.substr(first, digits.find_last_not_of(" \t\r\n") - first + 1);
    const std::optional<uint64_t> value = ParseDecimal(digits);
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

nlohmann::json ParseIconList(const std::string& iconListXml)
{
    nlohmann::json icons = nlohmann::json::array();
    std::size_t at = 0;
    // Each turn goes on from the last closing tag. An icon that is never closed ends the list, and
    // those read before it are kept.
    while ((at = iconListXml.find("<icon>", at)) != std::string::npos) {
        const std::size_t end = iconListXml.find("</icon>", at);
        if (end == std::string::npos) break;
        // Stops before the closing tag, so elementText cannot pick up a field of the next icon.
        const std::string_view icon(iconListXml.data() + at, end - at);
        icons.push_back({{"url", elementText(icon, "iconURL")},
                         {"mimetype", elementText(icon, "mimetype")},
                         {"width", asNumber(elementText(icon, "width"))},
                         {"height", asNumber(elementText(icon, "height"))},
                         {"depth", asNumber(elementText(icon, "depth"))}});
        at = end;
    }
    return icons;
}

HRESULT CollectingSink::OnDeviceChanged(LONG id, IKVXUpnpDevice* device)
{
    // Described before the lock is taken, so calls into the device do not hold up devices().
    nlohmann::json described = DescribeDevice(device);
    // Copied out now because the description is moved into the map below.
    const std::string udn = described["udn"].is_string() ? described["udn"].get<std::string>() : std::string();
    std::lock_guard lock(lock_);
    if (id == UPnPEvent_DeviceRemoved) {
        devices_.erase(udn);
    } else {
        devices_[udn] = std::move(described);
    }
    return S_OK;
}

std::map<std::string, nlohmann::json> CollectingSink::devices() const
{
    std::lock_guard lock(lock_);
    return devices_;
}

nlohmann::json DescribeDevice(IKVXUpnpDevice* device)
{
    // A device without an icon list gets an empty array, where the other fields would be null.
    const nlohmann::json iconList = field(device, &IKVXUpnpDevice::GetDeviceIconList);
    return {
        {"udn", field(device, &IKVXUpnpDevice::GetUDN)},
        {"friendlyName", field(device, &IKVXUpnpDevice::GetFriendlyName)},
        {"deviceType", field(device, &IKVXUpnpDevice::GetDeviceType)},
        {"manufacturer", field(device, &IKVXUpnpDevice::GetManufacturerName)},
        {"modelName", field(device, &IKVXUpnpDevice::GetModelName)},
        {"modelNumber", field(device, &IKVXUpnpDevice::GetModelNumber)},
        {"modelDescription", field(device, &IKVXUpnpDevice::GetModelDescription)},
        {"location", field(device, &IKVXUpnpDevice::GetLocationURL)},
        {"presentationURL", field(device, &IKVXUpnpDevice::GetPresentationURL)},
        {"icons", ParseIconList(iconList.is_string() ? iconList.get<std::string>() : std::string())},
    };
}

ULONG SinkBase::AddRef()
{
    std::lock_guard lock(refsLock_);
    return ++refs_;
}

// Does not delete the sink, even at zero, since its owner keeps it on the stack. The notification
// is sent with refsLock_ still held: the waiter cannot return, and let the sink be destroyed,
// before notify_all has finished with refsChanged_.
ULONG SinkBase::Release()
{
    std::lock_guard lock(refsLock_);
    const ULONG left = --refs_;
    refsChanged_.notify_all();
    return left;
}

// The count starts at 1 for the owner, so 1 means nobody else holds the sink. Returns false when
// the limit passes first.
bool SinkBase::waitUnreferenced(std::chrono::milliseconds limit)
{
    std::unique_lock lock(refsLock_);
    return refsChanged_.wait_for(lock, limit, [&] { return refs_ == 1; });
}

// Success counts a reference for the caller, who must give it back with Release.
HRESULT SinkBase::QueryInterface(REFIID riid, void** ppv)
{
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IKVXCPSEvent) {
        *ppv = static_cast<IKVXCPSEvent*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

void PrintingSink::emit(const nlohmann::json& event, const std::string& plain)
{
    // Built before the lock, which then covers the whole write, so lines from two threads cannot
    // mix.
    const std::string line = json_ ? JsonLine(event) : plain;
    std::lock_guard lock(lock_);
    if (writeFailed_) return;
    // Cleared so that an errno left from earlier is not taken for the cause of this failure.
    errno = 0;
    // Flushed after each line, so a reader on a pipe gets events as they happen and a failed write
    // shows at once.
    if (std::fprintf(out_, "%s\n", line.c_str()) < 0 || std::fflush(out_) != 0) {
        // Set before writeFailed_, so a thread that sees the flag also sees its error.
        writeError_ = errno;
        writeFailed_ = true;
    }
}

// A variable event: its name, the server's UDN and friendly name ("-" when no device event named
// it), then what `event` adds.
void PrintingSink::variable(const char* name, BSTR udn, nlohmann::json event, const std::string& plain)
{
    const std::string id = Utf8(udn);
    // Looked up once, so both forms carry the same name. For UDN 1234 named Den, a system update
    // of 7 prints: systemUpdateID 1234 "Den" 7.
    const nlohmann::json friendly = friendlyName(id);
    event["event"] = name;
    event["udn"] = id;
    event["friendlyName"] = friendly;
    emit(event, std::string(name) + " " + id + " \"" + orDash(friendly) + "\" " + plain);
}

void PrintingSink::rememberName(LONG id, const nlohmann::json& device)
{
    if (!device["udn"].is_string()) return;
    const std::string udn = device["udn"].get<std::string>();
    std::lock_guard lock(namesLock_);
    // A device event without a name also clears the entry, so later variable events show a dash
    // rather than an outdated name.
    if (id == UPnPEvent_DeviceRemoved || !device["friendlyName"].is_string()) {
        names_.erase(udn);
    } else {
        names_[udn] = device["friendlyName"].get<std::string>();
    }
}

nlohmann::json PrintingSink::friendlyName(const std::string& udn) const
{
    std::lock_guard lock(namesLock_);
    auto found = names_.find(udn);
    return found == names_.end() ? nlohmann::json() : nlohmann::json(found->second);
}

HRESULT PrintingSink::OnEventHandler(LONG id, BSTR udn, BSTR p1, BSTR p2, ULONG u1, ULONG u2)
{
    emit({{"event", "event"},
          {"id", id},
          {"udn", Utf8(udn)},
          {"param1", Utf8(p1)},
          {"param2", Utf8(p2)},
          {"value1", u1},
          {"value2", u2}},
         "event " + std::to_string(id) + " " + Utf8(udn) + " " + Utf8(p1) + " " + Utf8(p2) + " " + std::to_string(u1) +
             " " + std::to_string(u2));
    return S_OK;
}

HRESULT PrintingSink::OnEvent_ContentDirectory_ContainerUpdateIDs(BSTR udn, BSTR container, ULONG update)
{
    variable("containerUpdateIDs", udn, {{"containerID", Utf8(container)}, {"updateID", update}},
             Utf8(container) + " " + std::to_string(update));
    return S_OK;
}

HRESULT PrintingSink::OnEvent_ContentDirectory_SystemUpdateID(BSTR udn, ULONG update)
{
    variable("systemUpdateID", udn, {{"value", update}}, std::to_string(update));
    return S_OK;
}

HRESULT PrintingSink::OnEvent_ConnectionManager_SourceProtocolInfo(BSTR udn, BSTR value)
{
    variable("sourceProtocolInfo", udn, {{"value", Utf8(value)}}, Utf8(value));
    return S_OK;
}

HRESULT PrintingSink::OnEvent_ConnectionManager_SinkProtocolInfo(BSTR udn, BSTR value)
{
    variable("sinkProtocolInfo", udn, {{"value", Utf8(value)}}, Utf8(value));
    return S_OK;
}

HRESULT PrintingSink::OnEvent_ConnectionManager_CurrentConnectionIDs(BSTR udn, BSTR value)
{
    variable("currentConnectionIDs", udn, {{"value", Utf8(value)}}, Utf8(value));
    return S_OK;
}

HRESULT PrintingSink::OnDeviceChanged(LONG id, IKVXUpnpDevice* device)
{
    nlohmann::json event = DescribeDevice(device);
    // Stored before printing, so a variable event on another thread can find the name early. A
    // removal still prints its name, which comes from the event and not from the table.
    rememberName(id, event);
    event["event"] = deviceEventName(id);
    emit(event, std::string(deviceEventName(id)) + " " + orDash(event["udn"]) + " \"" + orDash(event["friendlyName"]) +
                    "\" " + orDash(event["location"]));
    return S_OK;
}

HRESULT PrintingSink::OnEvent_Network_Broke(int count, int* addresses)
{
    nlohmann::json list = nlohmann::json::array();
    std::string plain = "networkChanged " + std::to_string(count);
    // With a null array the line still gives the count, and the address list stays empty.
    for (int i = 0; addresses && i < count; ++i) {
        char text[INET_ADDRSTRLEN] = {};
        const uint32_t address = static_cast<uint32_t>(addresses[i]);
        inet_ntop(AF_INET, &address, text, sizeof text);
        list.push_back(text);
        plain += " ";
        plain += text;
    }
    emit({{"event", "networkChanged"}, {"count", count}, {"addresses", list}}, plain);
    return S_OK;
}

}  // namespace kvxtool
