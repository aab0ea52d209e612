/*
 * Turns event callbacks into lines of text that a test can compare or wait for. OnEventHandler and
 * OnDeviceChanged each build a line and hand it to record, which appends it and wakes the waiters.
 * The readers lines and waitFor use the same list under the same mutex. Lines are not removed, so
 * waitFor also finds one recorded before it was called.
 */
#include "transfer/support/transfer_sink.h"

#include "platform/com/bstr.h"

namespace kvx::test {
namespace {

std::string text(BSTR value)
{
    return value ? com::utf8FromBstr(value) : "(null)";
}

}  // namespace

HRESULT TransferSink::QueryInterface(REFIID riid, void** ppv)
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

HRESULT TransferSink::OnEventHandler(LONG id, BSTR udn, BSTR p1, BSTR p2, ULONG u1, ULONG u2)
{
    record("handler " + std::to_string(id) + " " + text(udn) + " " + text(p1) + " " + text(p2) + " " +
           std::to_string(u1) + " " + std::to_string(u2));
    return S_OK;
}

HRESULT TransferSink::OnDeviceChanged(LONG id, IKVXUpnpDevice* device)
{
    BSTR udn = nullptr;
    // Without a device udn stays null, which text writes as "(null)" and SysFreeString accepts.
    if (device) device->GetUDN(&udn);
    record("device " + std::to_string(id) + " " + text(udn));
    SysFreeString(udn);
    return S_OK;
}

void TransferSink::record(std::string line)
{
    // Notified under the lock: a test woken by this line may destroy the sink at once, so
    // nothing of it may be touched after the lock is released.
    std::lock_guard guard(lock_);
    lines_.push_back(std::move(line));
    changed_.notify_all();
}

std::vector<std::string> TransferSink::lines() const
{
    std::lock_guard guard(lock_);
    return lines_;
}

bool TransferSink::waitFor(const std::string& prefix, std::chrono::milliseconds timeout) const
{
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, timeout, [&] {
        for (const auto& line : lines_)
            if (line.rfind(prefix, 0) == 0) return true;
        return false;
    });
}

}  // namespace kvx::test
