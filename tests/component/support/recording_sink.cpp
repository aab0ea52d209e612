/*
 * Turns each event callback into one line of text that a test can read back or wait for. A
 * callback converts its strings to UTF-8 and passes the line to record(), which appends it under
 * lock_ and wakes the waiters on changed_. The two callbacks that run onCall do so after recording
 * and with lock_ released, so the hook may itself use the sink. Devices received are kept with a
 * reference each until the destructor gives them back.
 */
#include "component/support/recording_sink.h"

#include <arpa/inet.h>

#include "platform/com/bstr.h"

namespace kvx::test {

std::string Utf8(BSTR text)
{
    return text ? com::utf8FromBstr(text) : "(null)";
}

RecordingSink::~RecordingSink()
{
    // Balances the AddRef in OnDeviceChanged. lock_ is not taken, so no event may still be
    // arriving.
    for (IKVXUpnpDevice* device : devices) device->Release();
}

HRESULT RecordingSink::QueryInterface(REFIID riid, void** ppv)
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

void RecordingSink::record(std::string line)
{
    {
        std::lock_guard lock(lock_);
        lines_.push_back(std::move(line));
    }
    // Notified after the inner scope has released lock_, so a woken waiter does not block on it at
    // once.
    changed_.notify_all();
}

std::vector<std::string> RecordingSink::lines() const
{
    std::lock_guard lock(lock_);
    return lines_;
}

bool RecordingSink::waitFor(const std::string& prefix, std::chrono::milliseconds timeout) const
{
    // rfind with position 0 can match only at the start of the line, so text further in does not
    // count.
    return waitForLine([&](const std::string& line) { return line.rfind(prefix, 0) == 0; }, timeout);
}

bool RecordingSink::waitForLine(const std::function<bool(const std::string&)>& match,
                                std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(lock_);
    // The predicate runs before the first wait, so a line recorded earlier also counts. It runs
    // under lock_, which is not recursive: `match` must not call back into the sink.
    return changed_.wait_for(lock, timeout, [&] {
        for (const auto& line : lines_)
            if (match(line)) return true;
        return false;
    });
}

HRESULT RecordingSink::OnEventHandler(LONG id, BSTR udn, BSTR p1, BSTR p2, ULONG u1, ULONG u2)
{
    record("handler " + std::to_string(id) + " " + Utf8(udn) + " " + Utf8(p1) + " " + Utf8(p2) + " " +
           std::to_string(u1) + " " + std::to_string(u2));
    return S_OK;
}

HRESULT RecordingSink::OnEvent_ContentDirectory_ContainerUpdateIDs(BSTR udn, BSTR container, ULONG update)
{
    record("containerUpdateIDs " + Utf8(udn) + " " + Utf8(container) + " " + std::to_string(update));
    return S_OK;
}

HRESULT RecordingSink::OnEvent_ContentDirectory_SystemUpdateID(BSTR udn, ULONG update)
{
    record("systemUpdateID " + Utf8(udn) + " " + std::to_string(update));
    return S_OK;
}

HRESULT RecordingSink::OnEvent_ConnectionManager_SourceProtocolInfo(BSTR udn, BSTR value)
{
    record("sourceProtocolInfo " + Utf8(udn) + " " + Utf8(value));
    return S_OK;
}

HRESULT RecordingSink::OnEvent_ConnectionManager_SinkProtocolInfo(BSTR udn, BSTR value)
{
    record("sinkProtocolInfo " + Utf8(udn) + " " + Utf8(value));
    return S_OK;
}

HRESULT RecordingSink::OnEvent_ConnectionManager_CurrentConnectionIDs(BSTR udn, BSTR value)
{
    record("currentConnectionIDs " + Utf8(udn) + " " + Utf8(value));
    return S_OK;
}

HRESULT RecordingSink::OnDeviceChanged(LONG id, IKVXUpnpDevice* device)
{
    BSTR udn = nullptr;
    device->GetUDN(&udn);
    const std::string line = "device " + std::to_string(id) + " " + Utf8(udn);
    SysFreeString(udn);
    device->AddRef();
    {
        // Kept before the line is recorded, so that a test woken by the line finds the object.
        std::lock_guard lock(lock_);
        devices.push_back(device);
    }
    record(line);
    if (onCall) onCall();
    return deviceResult;
}

IKVXUpnpDevice* RecordingSink::deviceAt(std::size_t index) const
{
    std::lock_guard lock(lock_);
    // A borrowed pointer without an AddRef, valid as long as the sink lives.
    return index < devices.size() ? devices[index] : nullptr;
}

HRESULT RecordingSink::OnEvent_Network_Broke(int count, int* addresses)
{
    std::string line = "network " + std::to_string(count);
    // A null array ends the loop at once but keeps the count: a count of 2 with null gives
    // "network 2".
    for (int i = 0; addresses && i < count; ++i) {
        in_addr address{};
        address.s_addr = static_cast<uint32_t>(addresses[i]);
        line += " ";
        // inet_ntoa reuses one buffer, so its text is appended before the next call.
        line += inet_ntoa(address);
    }
    record(line);
    if (onCall) onCall();
    return S_OK;
}

}  // namespace kvx::test
