/*
 * Receives the component's callbacks, turns their strings into UTF-8 and stores them under one
 * mutex, as a list of variable events and a map of present devices keyed by UDN. Each stored
 * change wakes the waiting test threads, which check their condition again under the same mutex.
 * The object never deletes itself, so it has to outlive the component's use of it.
 */
#include "interop/support/service_log.h"

#include <cstdio>
#include <sstream>

#include "platform/com/bstr.h"

namespace kvx::interop {
namespace {

// A null BSTR becomes "", which lets the callbacks pass nullptr for the fields their event does
// not have.
std::string utf8(BSTR text)
{
    return text ? com::utf8FromBstr(text) : "";
}

}  // namespace

HRESULT ServiceLog::QueryInterface(REFIID riid, void** ppv)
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

HRESULT ServiceLog::record(LONG id, BSTR udn, BSTR container, BSTR text, ULONG number)
{
    VariableEvent event;
    // The time is taken first, so neither the conversions nor a wait for the lock adds to it.
    event.at = Clock::now();
    event.id = id;
    event.udn = utf8(udn);
    event.container = utf8(container);
    event.text = utf8(text);
    event.number = number;
    {
        std::lock_guard lock(lock_);
        variables_.push_back(std::move(event));
    }
    changed_.notify_all();
    return S_OK;
}

HRESULT ServiceLog::OnEvent_ContentDirectory_ContainerUpdateIDs(BSTR udn, BSTR container, ULONG update)
{
    return record(UPnPEvent_CDS_ContainerUpdateIDs, udn, container, nullptr, update);
}

HRESULT ServiceLog::OnEvent_ContentDirectory_SystemUpdateID(BSTR udn, ULONG update)
{
    return record(UPnPEvent_CDS_SystemUpdateID, udn, nullptr, nullptr, update);
}

HRESULT ServiceLog::OnEvent_ConnectionManager_SourceProtocolInfo(BSTR udn, BSTR value)
{
    return record(UPnPEvent_CMS_SourceProtocolInfo, udn, nullptr, value, 0);
}

HRESULT ServiceLog::OnEvent_ConnectionManager_SinkProtocolInfo(BSTR udn, BSTR value)
{
    return record(UPnPEvent_CMS_SinkProtocolInfo, udn, nullptr, value, 0);
}

HRESULT ServiceLog::OnEvent_ConnectionManager_CurrentConnectionIDs(BSTR udn, BSTR value)
{
    return record(UPnPEvent_CMS_CurrentConnectionIDs, udn, nullptr, value, 0);
}

HRESULT ServiceLog::OnDeviceChanged(LONG id, IKVXUpnpDevice* device)
{
    if (!device || (id != UPnPEvent_DeviceAdded && id != UPnPEvent_DeviceRemoved)) return S_OK;
    BSTR udnText = nullptr;
    if (FAILED(device->GetUDN(&udnText)) || !udnText) return S_OK;
    // The text is copied before the BSTR, which the caller of GetUDN owns, is freed.
    const std::string udn = com::utf8FromBstr(udnText);
    SysFreeString(udnText);
    {
        std::lock_guard lock(lock_);
        if (id == UPnPEvent_DeviceAdded) {
            devices_[udn] = com::ComPtr<IKVXUpnpDevice>(device);
        } else {
            devices_.erase(udn);
        }
    }
    changed_.notify_all();
    return S_OK;
}

com::ComPtr<IKVXUpnpDevice> ServiceLog::waitForDevice(const std::string& udn, std::chrono::milliseconds limit) const
{
    std::unique_lock lock(lock_);
    // The condition is tested before any waiting, so a device added earlier is returned at once,
    // while one that was removed again counts as absent. The lock is held again when the wait
    // returns, so the lookup below cannot miss.
    if (!changed_.wait_for(lock, limit, [&] { return devices_.count(udn) != 0; })) return nullptr;
    return devices_.at(udn);
}

std::vector<VariableEvent> ServiceLog::variables() const
{
    std::lock_guard lock(lock_);
    return variables_;
}

bool ServiceLog::waitUntil(const std::function<bool(const std::vector<VariableEvent>&)>& done,
                           std::chrono::milliseconds limit) const
{
    std::unique_lock lock(lock_);
    // The predicate runs with lock_ held and must not call back into this log, since the mutex is
    // not recursive. It sees the whole history on each call, including events recorded before the
    // wait began, and device changes wake it too.
    return changed_.wait_for(lock, limit, [&] { return done(variables_); });
}

void ServiceLog::forgetDevices()
{
    // Declared outside the locked block so that the references are released after the mutex is
    // free; a device's Release then never runs under lock_.
    std::map<std::string, com::ComPtr<IKVXUpnpDevice>> dropped;
    {
        std::lock_guard lock(lock_);
        dropped.swap(devices_);
    }
}

std::string ServiceLog::describe() const
{
    std::ostringstream text;
    // Iterates over a copy, so the lock is not held while formatting. Times are seconds since the
    // log was created, so 1234 ms prints as 1.234, and values are cut to 120 bytes.
    for (const VariableEvent& event : variables()) {
        char when[32];
        std::snprintf(when, sizeof when, "%8.3f", std::chrono::duration<double>(event.at - start_).count());
        text << when << "s event " << event.id << " " << event.udn;
        if (!event.container.empty()) text << " container " << event.container;
        text << " number " << event.number << " \"" << event.text.substr(0, 120) << "\"\n";
    }
    return text.str();
}

}  // namespace kvx::interop
