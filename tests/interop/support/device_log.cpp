/*
 * Collects what the library reports through the sink callbacks and lets a test query it or wait
 * for it. Each recording callback builds its event first, appends it under lock_ and then wakes
 * waiters through changed_. The waits test their condition on the live list with lock_ held, while
 * the other queries work on copies, so they can run while callbacks keep arriving.
 */
#include "interop/support/device_log.h"

#include <arpa/inet.h>

#include <cstdio>
#include <map>
#include <sstream>

#include "platform/com/bstr.h"

namespace kvx::interop {
namespace {

// Calls one getter of the device object and returns its text ("" for a null BSTR or a failure).
std::string field(IKVXUpnpDevice* device, HRESULT (STDMETHODCALLTYPE IKVXUpnpDevice::*getter)(BSTR*))
{
    BSTR value = nullptr;
    if (FAILED((device->*getter)(&value)) || !value) return "";
    // The getter hands over ownership of the BSTR, so it is freed once its text has been copied
    // out as UTF-8.
    std::string text = com::utf8FromBstr(value);
    SysFreeString(value);
    return text;
}

}  // namespace

HRESULT DeviceLog::QueryInterface(REFIID riid, void** ppv)
{
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IKVXCPSEvent) {
        *ppv = static_cast<IKVXCPSEvent*>(this);
        // The pointer handed out carries its own reference, as COM requires, which the caller
        // gives back with Release.
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

HRESULT DeviceLog::OnDeviceChanged(LONG id, IKVXUpnpDevice* device)
{
    DeviceEvent event;
    // The time is taken before the getters run, so it marks the arrival and not the end of the
    // field reads. Those reads also happen before lock_ is taken, which keeps calls into the
    // device object outside the lock. A null device is still logged, with empty texts.
    event.at = Clock::now();
    event.id = id;
    if (device) {
        event.udn = field(device, &IKVXUpnpDevice::GetUDN);
        event.friendlyName = field(device, &IKVXUpnpDevice::GetFriendlyName);
        event.deviceType = field(device, &IKVXUpnpDevice::GetDeviceType);
        event.manufacturer = field(device, &IKVXUpnpDevice::GetManufacturerName);
        event.modelName = field(device, &IKVXUpnpDevice::GetModelName);
        event.modelNumber = field(device, &IKVXUpnpDevice::GetModelNumber);
        event.location = field(device, &IKVXUpnpDevice::GetLocationURL);
    }
    {
        std::lock_guard lock(lock_);
        events_.push_back(std::move(event));
    }
    changed_.notify_all();
    return S_OK;
}

HRESULT DeviceLog::OnEvent_Network_Broke(int count, int* addresses)
{
    NetworkEvent event;
    event.at = Clock::now();
    // A null array or a count of zero still records an event, just without addresses.
    for (int i = 0; addresses && i < count; ++i) {
        in_addr address{};
        address.s_addr = static_cast<uint32_t>(addresses[i]);
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &address, text, sizeof text);
        event.addresses.emplace_back(text);
    }
    {
        std::lock_guard lock(lock_);
        network_.push_back(std::move(event));
    }
    changed_.notify_all();
    return S_OK;
}

std::vector<DeviceEvent> DeviceLog::events() const
{
    std::lock_guard lock(lock_);
    return events_;
}

std::vector<NetworkEvent> DeviceLog::networkEvents() const
{
    std::lock_guard lock(lock_);
    return network_;
}

std::vector<DeviceEvent> DeviceLog::eventsFor(const std::string& udn, LONG id) const
{
    std::vector<DeviceEvent> found;
    for (const DeviceEvent& event : events())
        if (event.udn == udn && event.id == id) found.push_back(event);
    return found;
}

bool DeviceLog::waitUntil(const std::function<bool(const std::vector<DeviceEvent>&)>& done,
                          std::chrono::milliseconds limit) const
{
    // The condition runs with lock_ held, so it must use the list it is given: calling events()
    // from it would lock the same mutex twice. It is tested before the first wait, so events
    // already recorded count at once.
    std::unique_lock lock(lock_);
    return changed_.wait_for(lock, limit, [&] { return done(events_); });
}

bool DeviceLog::waitForEvent(const std::string& udn, LONG id, Clock::time_point since,
                             std::chrono::milliseconds limit) const
{
    return waitUntil(
        [&](const std::vector<DeviceEvent>& events) {
            for (const DeviceEvent& event : events)
                if (event.udn == udn && event.id == id && event.at >= since) return true;
            return false;
        },
        limit);
}

std::string DeviceLog::sequenceProblem() const
{
    std::map<std::string, LONG> last;  // the last added/removed event of each UDN
    for (const DeviceEvent& event : events()) {
        if (event.id != UPnPEvent_DeviceAdded && event.id != UPnPEvent_DeviceRemoved) continue;
        const auto previous = last.find(event.udn);
        // A UDN not seen yet counts as removed, so a first "added" passes and a first "removed" is
        // reported. For added, removed, removed, the third event equals the stored one and gives
        // "removed twice".
        const LONG before = previous == last.end() ? UPnPEvent_DeviceRemoved : previous->second;
        if (before == event.id) {
            return "device " + event.udn + " reported " +
                   (event.id == UPnPEvent_DeviceAdded
                        ? "added twice without a removal between"
                        : (previous == last.end() ? "removed before it was added" : "removed twice"));
        }
        last[event.udn] = event.id;
    }
    return "";
}

std::string DeviceLog::describe() const
{
    std::ostringstream text;
    for (const DeviceEvent& event : events()) {
        char when[32];
        // Seconds since the log was constructed, so 1.5 s prints as "1.500" padded to eight
        // characters. Network events follow all device events instead of being merged by time.
        std::snprintf(when, sizeof when, "%8.3f", std::chrono::duration<double>(event.at - start_).count());
        text << when << "s event " << event.id << " " << event.udn << " \"" << event.friendlyName << "\" "
             << event.location << "\n";
    }
    for (const NetworkEvent& event : networkEvents()) {
        char when[32];
        std::snprintf(when, sizeof when, "%8.3f", std::chrono::duration<double>(event.at - start_).count());
        text << when << "s network";
        for (const std::string& address : event.addresses) text << " " << address;
        text << "\n";
    }
    return text.str();
}

}  // namespace kvx::interop
