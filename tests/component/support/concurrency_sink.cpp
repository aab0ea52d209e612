/*
 * Records the component's events in a list and keeps the device objects that client threads call.
 * Each event method records first, which wakes waitUntil, and then runs its hooks on the calling
 * thread. DevicePool::track installs itself as the onDevice hook and turns added and removed
 * devices into entries and per-server generation numbers. Clients take an entry with pick and ask
 * knownGone before they call it.
 */
#include "component/support/concurrency_sink.h"

#include "component/support/concurrency_server.h"
#include "platform/com/bstr.h"

namespace kvx::test {
namespace {

std::string text(BSTR value)
{
    return value ? com::utf8FromBstr(value) : std::string();
}

}  // namespace

HRESULT TallySink::QueryInterface(REFIID riid, void** ppv)
{
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IKVXCPSEvent) {
        *ppv = static_cast<IKVXCPSEvent*>(this);
        // The caller receives a counted reference and must release it, which keeps the count that
        // tests compare balanced.
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

void TallySink::record(SinkEvent event)
{
    // Raised before the event is stored, so calls() can briefly be ahead of events().
    ++calls_;
    {
        std::lock_guard lock(lock_);
        events_.push_back(std::move(event));
    }
    changed_.notify_all();
}

HRESULT TallySink::OnEventHandler(LONG, BSTR udn, BSTR, BSTR, ULONG, ULONG)
{
    record({0, text(udn), 0});
    if (onAnyCall) onAnyCall();
    return S_OK;
}

HRESULT TallySink::OnEvent_ContentDirectory_ContainerUpdateIDs(BSTR udn, BSTR, ULONG)
{
    record({0, text(udn), 0});
    if (onAnyCall) onAnyCall();
    return S_OK;
}

HRESULT TallySink::OnEvent_ContentDirectory_SystemUpdateID(BSTR udn, ULONG update)
{
    record({UPnPEvent_CDS_SystemUpdateID, text(udn), update});
    if (onAnyCall) onAnyCall();
    return S_OK;
}

HRESULT TallySink::OnEvent_ConnectionManager_SourceProtocolInfo(BSTR udn, BSTR)
{
    record({0, text(udn), 0});
    if (onAnyCall) onAnyCall();
    return S_OK;
}

HRESULT TallySink::OnEvent_ConnectionManager_SinkProtocolInfo(BSTR udn, BSTR)
{
    record({0, text(udn), 0});
    if (onAnyCall) onAnyCall();
    return S_OK;
}

HRESULT TallySink::OnEvent_ConnectionManager_CurrentConnectionIDs(BSTR udn, BSTR)
{
    record({0, text(udn), 0});
    if (onAnyCall) onAnyCall();
    return S_OK;
}

HRESULT TallySink::OnDeviceChanged(LONG id, IKVXUpnpDevice* device)
{
    record({id, device ? UdnOf(device) : std::string(), 0});
    // The event is already visible here, so a test woken by waitUntil may look into the pool
    // before this hook has added the device.
    if (onDevice) onDevice(id, device);
    if (onAnyCall) onAnyCall();
    return S_OK;
}

HRESULT TallySink::OnEvent_Network_Broke(int, int*)
{
    record({UPnPEvent_NetworkChanged, std::string(), 0});
    if (onNetwork) onNetwork();
    if (onAnyCall) onAnyCall();
    return S_OK;
}

std::vector<SinkEvent> TallySink::events() const
{
    std::lock_guard lock(lock_);
    return events_;
}

std::vector<LONG> TallySink::deviceHistory(const std::string& udn) const
{
    std::vector<LONG> history;
    for (const SinkEvent& event : events())
        if (event.udn == udn && (event.id == UPnPEvent_DeviceAdded || event.id == UPnPEvent_DeviceRemoved))
            history.push_back(event.id);
    return history;
}

bool TallySink::waitUntil(const std::function<bool(const std::vector<SinkEvent>&)>& done,
                          std::chrono::milliseconds limit) const
{
    std::unique_lock lock(lock_);
    // `done` runs with lock_ held, so it must use the list it is given; calling events() or
    // deviceHistory() from it would lock the same mutex twice. On timeout the result is its last
    // answer.
    return changed_.wait_for(lock, limit, [&] { return done(events_); });
}

int CountDeviceEvents(const std::vector<SinkEvent>& events, const std::string& udn, LONG id)
{
    int count = 0;
    for (const SinkEvent& event : events)
        if (event.id == id && event.udn == udn) ++count;
    return count;
}

std::string UdnOf(IKVXUpnpDevice* device)
{
    BSTR udn = nullptr;
    if (FAILED(device->GetUDN(&udn))) return {};
    std::string result = text(udn);
    // GetUDN hands over the string, so it is freed here once copied.
    SysFreeString(udn);
    return result;
}

void DevicePool::track(TallySink& sink)
{
    // This replaces any onDevice hook set earlier, and the pool must outlive the sink's calls
    // because the hook captures it.
    sink.onDevice = [this](LONG id, IKVXUpnpDevice* device) {
        const int server = ServerValues::IndexOf(UdnOf(device));
        if (server < 0 || server >= kMaxServers) return;
        if (id == UPnPEvent_DeviceAdded) {
            add({com::ComPtr<IKVXUpnpDevice>(device), server, ++generation_[server], epoch_.load()});
        } else if (id == UPnPEvent_DeviceRemoved) {
            // Marks all generations so far as gone. After add, remove, add, the mark is 1 and the
            // new entry has generation 2, so only the first entry counts as gone.
            removedUpTo_[server] = generation_[server].load();
        }
    };
}

void DevicePool::add(Entry entry)
{
    // Declared before the lock and so destroyed after it is released: the replaced device's
    // reference is dropped outside the lock, where a final Release can't hold up other threads.
    Entry replaced;
    std::lock_guard lock(lock_);
    if (entries_.size() < kMaxEntries) {
        entries_.push_back(std::move(entry));
        return;
    }
    replaced = std::move(entries_[next_]);
    entries_[next_] = std::move(entry);
    next_ = (next_ + 1) % kMaxEntries;
}

DevicePool::Entry DevicePool::pick(std::size_t i) const
{
    std::lock_guard lock(lock_);
    if (entries_.empty()) return {};
    // The entry is returned by value, so its device reference stays with the client even if the
    // pool replaces the slot meanwhile.
    return entries_[i % entries_.size()];
}

std::size_t DevicePool::size() const
{
    std::lock_guard lock(lock_);
    return entries_.size();
}

void DevicePool::clear()
{
    std::vector<Entry> old;
    {
        std::lock_guard lock(lock_);
        // The swap empties the pool under the lock, and the references go when `old` is destroyed,
        // after the inner block has unlocked.
        old.swap(entries_);
        next_ = 0;
    }
}

bool DevicePool::knownGone(const Entry& entry) const
{
    if (entry.epoch < epoch_.load()) return true;
    // An empty entry has server -1, which must not be used as an index.
    return entry.server >= 0 && removedUpTo_[entry.server].load() >= entry.generation;
}

}  // namespace kvx::test
