/*
 * Turns one control-point event into calls on the sinks of the component that the event record
 * names. DispatchEvent drops events for a null or closed component, snapshots the sinks and picks
 * by event ID how the raw value and the record's subject are read. A device event wraps its record
 * in one new device object, shows it to each sink in turn and changes UdnDeviceMap once a sink has
 * accepted it. A variable event names the server by UDN and passes its value as text, number or
 * parsed pairs. The map is process-wide with a lock of its own, never held during a sink call.
 */
#include "component/dispatch.h"

#include "component/device_object.h"
#include "component/kvxcps_object.h"
#include "controlpoint/device_model.h"
#include "platform/com/bstr.h"

namespace kvx::component {
namespace {

// Each sink call starts only while the sink is advised (SinkRef).
using SinkList = std::vector<SinkRef>;

// The key is read back from the device object, so it is spelled just as a client gets it from
// GetUDN and hands it to the by-UDN methods. A failed or null UDN gives an empty key.
std::u16string udnOf(IKVXUpnpDevice* device)
{
    BSTR udn = nullptr;
    if (FAILED(device->GetUDN(&udn)) || !udn) return {};
    std::u16string key(udn, SysStringLen(udn));
    SysFreeString(udn);
    return key;
}

void dispatchDeviceEvent(int32_t eventId, const SinkList& sinks, cp::CPMSDevice* record)
{
    if (!record) return;
    com::ComPtr<IKVXUpnpDevice> device;
    if (FAILED(CKVXUpnpDevice::Create(device.out()))) return;
    // The record's texts stay as received: the tables are keyed by them. Invalid UTF-8 is
    // repaired where a text leaves as a BSTR.
    com::ComPtr<IKVXUpnpDeviceRecord> access;
    if (FAILED(device->QueryInterface(IID_IKVXUpnpDeviceRecord, access.out()))) return;
    // Must come before the first sink call, since Create leaves the record null. All sinks of the
    // event share this one object.
    access->SetRecord(record);
    for (const auto& sink : sinks) {
        // The map changes after the sink's answer: in an added event the first sink cannot yet
        // find this object by UDN, and in a removal it can still find the stored one. A further
        // sink that accepts only repeats the set or erase. UPnPEvent_LocalDeviceAdded reaches the
        // sinks but leaves the map alone.
        if (FAILED(sink->OnDeviceChanged(eventId, device.get()))) continue;
        const std::u16string udn = udnOf(device.get());
        if (eventId == UPnPEvent_DeviceAdded) {
            UdnDeviceMap::instance().set(udn, device.get());
        } else if (eventId == UPnPEvent_DeviceRemoved) {
            UdnDeviceMap::instance().erase(udn);
        }
    }
}

void dispatchNetworkEvent(const SinkList& sinks, const cp::CPMSEventRecord& record, uintptr_t value)
{
    // For this event the value points to the number of addresses and the subject to the addresses,
    // not to a service. A null value counts as 0.
    const int count = value ? *reinterpret_cast<const int*>(value) : 0;
    int* addresses = static_cast<int*>(const_cast<void*>(record.subject));
    for (const auto& sink : sinks) sink->OnEvent_Network_Broke(count, addresses);
}

// A BSTR made afresh for one sink call and freed after it.
com::Bstr text(const std::string* value)
{
    return com::Bstr(value ? com::bstrFromUtf8(*value) : nullptr);
}
com::Bstr text(const char* value)
{
    return com::Bstr(value ? com::bstrFromUtf8(value) : nullptr);
}

void dispatchVariableEvent(int32_t eventId, const SinkList& sinks, const cp::CPMSService* service, uintptr_t value)
{
    if (!service || !service->Parent) return;
    const cp::Text& udnText = service->Parent->UDN;
    const std::string* udn = udnText ? &*udnText : nullptr;
    // Only the text events use this view; for SystemUpdateID the same value points to a 32-bit
    // number. A null text ends ContainerUpdateIDs without a call, while the protocol and
    // connection events pass it on as a null BSTR.
    const char* valueText = reinterpret_cast<const char*>(value);
    switch (eventId) {
        case UPnPEvent_CDS_ContainerUpdateIDs: {
            if (!valueText) return;
            // "5,12,7,3" makes two rounds: the sinks hear (5, 12) first, then (7, 3).
            for (const auto& [container, update] : ParseContainerUpdateIDs(valueText)) {
                for (const auto& sink : sinks)
                    sink->OnEvent_ContentDirectory_ContainerUpdateIDs(text(udn).get(), text(&container).get(), update);
            }
            return;
        }
        case UPnPEvent_CDS_SystemUpdateID: {
            if (!value) return;
            const uint32_t update = *reinterpret_cast<const uint32_t*>(value);
            for (const auto& sink : sinks) sink->OnEvent_ContentDirectory_SystemUpdateID(text(udn).get(), update);
            return;
        }
        case UPnPEvent_CMS_SourceProtocolInfo:
            for (const auto& sink : sinks)
                sink->OnEvent_ConnectionManager_SourceProtocolInfo(text(udn).get(), text(valueText).get());
            return;
        case UPnPEvent_CMS_SinkProtocolInfo:
            for (const auto& sink : sinks)
                sink->OnEvent_ConnectionManager_SinkProtocolInfo(text(udn).get(), text(valueText).get());
            return;
        case UPnPEvent_CMS_CurrentConnectionIDs:
            for (const auto& sink : sinks)
                sink->OnEvent_ConnectionManager_CurrentConnectionIDs(text(udn).get(), text(valueText).get());
            return;
        default:
            return;  // TransferIDs and anything else reach nobody
    }
}

// Parses an unsigned 32-bit decimal with optional surrounding blanks.
bool parseUpdateId(std::string_view text, uint32_t& out)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    if (text.empty()) return false;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
        // Checked after each digit, so the 64-bit value cannot overflow however long the text is.
        // "4294967295" passes, "4294967296" is refused at its last digit, and out is written only
        // on success.
        if (value > UINT32_MAX) return false;
    }
    out = static_cast<uint32_t>(value);
    return true;
}

// Splits at commas that are not escaped with a backslash, undoing "\," and "\\".
std::vector<std::string> splitCsv(std::string_view value)
{
    // One field exists from the start, so a text without commas gives one field. The text a\,b,5
    // gives "a,b" and "5"; a backslash before any other character is kept as it is.
    std::vector<std::string> fields(1);
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '\\' && i + 1 < value.size() && (value[i + 1] == ',' || value[i + 1] == '\\')) {
            fields.back() += value[++i];
        } else if (c == ',') {
            fields.emplace_back();
        } else {
            fields.back() += c;
        }
    }
    return fields;
}

}  // namespace

std::vector<std::pair<std::string, uint32_t>> ParseContainerUpdateIDs(std::string_view value)
{
    std::vector<std::pair<std::string, uint32_t>> pairs;
    if (value.empty()) return pairs;
    const std::vector<std::string> fields = splitCsv(value);
    // Stepping by two keeps IDs and numbers paired after a bad pair: "0,7,,9,5,x,8,2" gives (0, 7)
    // and (8, 2). A last field without a partner is left out.
    for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
        uint32_t update = 0;
        if (fields[i].empty() || !parseUpdateId(fields[i + 1], update)) continue;
        pairs.emplace_back(fields[i], update);
    }
    return pairs;
}

UdnDeviceMap& UdnDeviceMap::instance()
{
    // Never destroyed: a control-point thread still running at process exit may write into it
    // after static destructors have run.
    static UdnDeviceMap* map = new UdnDeviceMap;
    return *map;
}

void UdnDeviceMap::set(const std::u16string& udn, IKVXUpnpDevice* device)
{
    com::ComPtr<IKVXUpnpDevice> entry(device);
    // Declared outside the locked block, so the old object is released after the unlock. That may
    // be its last reference, and its destructor should not run under the map's lock.
    com::ComPtr<IKVXUpnpDevice> replaced;
    {
        std::lock_guard lock(lock_);
        auto& slot = map_[udn];
        replaced = std::move(slot);
        slot = std::move(entry);
    }
}

void UdnDeviceMap::erase(const std::u16string& udn)
{
    // Declared before the guard, hence destroyed after it: the release happens with the map
    // unlocked, as in set.
    com::ComPtr<IKVXUpnpDevice> erased;
    std::lock_guard lock(lock_);
    auto it = map_.find(udn);
    if (it == map_.end()) return;
    erased = std::move(it->second);
    map_.erase(it);
}

com::ComPtr<IKVXUpnpDevice> UdnDeviceMap::find(const std::u16string& udn) const
{
    std::lock_guard lock(lock_);
    auto it = map_.find(udn);
    // The copy takes its reference while the lock is held, so an erase on another thread cannot
    // free the object before the caller has it.
    return it == map_.end() ? com::ComPtr<IKVXUpnpDevice>() : it->second;
}

std::size_t UdnDeviceMap::size() const
{
    std::lock_guard lock(lock_);
    return map_.size();
}

void UdnDeviceMap::clear()
{
    // Swapped out under the lock and destroyed after it, so the releases of a full map do not hold
    // up other threads.
    std::map<std::u16string, com::ComPtr<IKVXUpnpDevice>> old;
    {
        std::lock_guard lock(lock_);
        old.swap(map_);
    }
}

void DispatchEvent(int32_t eventId, const cp::CPMSEventRecord* record, uintptr_t value)
{
    if (!record || !record->component) return;
    auto* component = static_cast<CKVXCPS*>(record->component);
    // A Close that comes after this check is met at each sink call, where SinkRef::Call looks at
    // the entry again.
    if (component->IsClosed()) return;
    const SinkList sinks = component->SnapshotSinks();
    switch (eventId) {
        case UPnPEvent_DeviceAdded:
        case UPnPEvent_DeviceRemoved:
        case UPnPEvent_LocalDeviceAdded:
            dispatchDeviceEvent(eventId, sinks, reinterpret_cast<cp::CPMSDevice*>(value));
            return;
        case UPnPEvent_NetworkChanged:
            dispatchNetworkEvent(sinks, *record, value);
            return;
        default:
            dispatchVariableEvent(eventId, sinks, static_cast<const cp::CPMSService*>(record->subject), value);
    }
}

}  // namespace kvx::component
