/*
 * Records the component's callbacks for a test that waits on them from another thread. Each
 * callback updates the history or the device objects under lock_, then wakes waiters through
 * changed_. Readers get copies, so they can inspect them without holding the lock.
 */
#include "swarm/swarm_sink.h"

#include <utility>

#include "platform/com/bstr.h"

namespace kvx::swarm {

std::string Utf8(BSTR text)
{
    return text ? com::utf8FromBstr(text) : std::string();
}

HRESULT SwarmSink::QueryInterface(REFIID riid, void** ppv)
{
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IKVXCPSEvent) {
        *ppv = static_cast<IKVXCPSEvent*>(this);
        // The caller receives its own reference, as COM requires.
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

// Shared by callbacks whose content the test does not compare; they are only counted.
void SwarmSink::otherEvent()
{
    {
        std::lock_guard lock(lock_);
        ++history_.otherEvents;
    }
    changed_.notify_all();
}

HRESULT SwarmSink::OnEventHandler(LONG, BSTR, BSTR, BSTR, ULONG, ULONG)
{
    otherEvent();
    return S_OK;
}

HRESULT SwarmSink::OnEvent_ContentDirectory_ContainerUpdateIDs(BSTR, BSTR, ULONG)
{
    otherEvent();
    return S_OK;
}

HRESULT SwarmSink::OnEvent_ContentDirectory_SystemUpdateID(BSTR udn, ULONG update)
{
    const std::string key = Utf8(udn);
    {
        std::lock_guard lock(lock_);
        // Repeats are kept in arrival order, so a duplicated event shows up as an extra value.
        history_.systemUpdateIds[key].push_back(update);
    }
    changed_.notify_all();
    return S_OK;
}

HRESULT SwarmSink::OnEvent_ConnectionManager_SourceProtocolInfo(BSTR, BSTR)
{
    otherEvent();
    return S_OK;
}

HRESULT SwarmSink::OnEvent_ConnectionManager_SinkProtocolInfo(BSTR, BSTR)
{
    otherEvent();
    return S_OK;
}

HRESULT SwarmSink::OnEvent_ConnectionManager_CurrentConnectionIDs(BSTR, BSTR)
{
    otherEvent();
    return S_OK;
}

HRESULT SwarmSink::OnDeviceChanged(LONG id, IKVXUpnpDevice* device)
{
    BSTR udn = nullptr;
    if (device) device->GetUDN(&udn);
    // A null device or a failed GetUDN that leaves udn null is filed under the empty key.
    const std::string key = Utf8(udn);
    SysFreeString(udn);
    com::ComPtr<IKVXUpnpDevice> replaced(device);  // the earlier object is released after the lock
    {
        std::lock_guard lock(lock_);
        history_.deviceEvents[key].push_back(static_cast<int>(id));
        // Keyed by UDN and event id: after events 1, 2, 1 the history holds all three, while the
        // map holds two objects, the later one for id 1.
        std::swap(lastDevices_[{key, static_cast<int>(id)}], replaced);
    }
    changed_.notify_all();
    return S_OK;
}

HRESULT SwarmSink::OnEvent_Network_Broke(int, int*)
{
    otherEvent();
    return S_OK;
}

SwarmSink::History SwarmSink::history() const
{
    std::lock_guard lock(lock_);
    return history_;
}

bool SwarmSink::waitUntil(const std::function<bool(const History&)>& done, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(lock_);
    // The condition is tested before waiting and runs with lock_ held, so it must use the history
    // passed in; calling back into the sink would deadlock.
    return changed_.wait_for(lock, timeout, [&] { return done(history_); });
}

com::ComPtr<IKVXUpnpDevice> SwarmSink::lastDevice(const std::string& udn, int id) const
{
    std::lock_guard lock(lock_);
    auto found = lastDevices_.find({udn, id});
    return found == lastDevices_.end() ? com::ComPtr<IKVXUpnpDevice>() : found->second;
}

void SwarmSink::clear()
{
    std::map<std::pair<std::string, int>, com::ComPtr<IKVXUpnpDevice>> dropped;
    {
        std::lock_guard lock(lock_);
        // Swapped out so that the releases run after the lock is dropped; the history is kept.
        dropped.swap(lastDevices_);
    }
}

}  // namespace kvx::swarm
