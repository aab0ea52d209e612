/*
 * Records what a component reports and aborts when the order of device events is wrong.
 * OnDeviceChanged() reads the device's texts, uses its UDN as the key into the set of present
 * devices, and may then keep the object. Kept objects carry a reference until releaseKept(), which
 * the destructor also calls.
 */
#include "support/sequence_sink.h"

#include "support/memory_check.h"

namespace kvx::fuzz {
namespace {

// Every getter, each result freed; the texts must be readable whatever became of the device.
std::u16string readAll(IKVXUpnpDevice* device)
{
    using Getter = HRESULT (STDMETHODCALLTYPE IKVXUpnpDevice::*)(BSTR*);
    // GetUDN is left out because its text is needed as the key and is read separately below.
    static constexpr Getter getters[] = {
        &IKVXUpnpDevice::GetDeviceType,   &IKVXUpnpDevice::GetLocationURL,      &IKVXUpnpDevice::GetPresentationURL,
        &IKVXUpnpDevice::GetFriendlyName, &IKVXUpnpDevice::GetManufacturerName, &IKVXUpnpDevice::GetManufacturerURL,
        &IKVXUpnpDevice::GetModelName,    &IKVXUpnpDevice::GetModelDescription, &IKVXUpnpDevice::GetModelNumber,
        &IKVXUpnpDevice::GetModelURL,     &IKVXUpnpDevice::GetDeviceIconList,
    };
    for (Getter getter : getters) {
        BSTR text = nullptr;
        if (SUCCEEDED((device->*getter)(&text))) SysFreeString(text);
    }
    BSTR udn = nullptr;
    std::u16string key;
    // SysStringLen() gives the stored length, so an embedded null does not shorten the key. A
    // failed call or a null text gives an empty key.
    if (SUCCEEDED(device->GetUDN(&udn)) && udn) key.assign(udn, SysStringLen(udn));
    SysFreeString(udn);
    return key;
}

}  // namespace

SequenceSink::~SequenceSink()
{
    releaseKept();
}

HRESULT SequenceSink::QueryInterface(REFIID riid, void** ppv)
{
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IKVXCPSEvent) {
        *ppv = static_cast<IKVXCPSEvent*>(this);
        // COM requires a reference for each interface pointer handed out.
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

HRESULT SequenceSink::OnDeviceChanged(LONG id, IKVXUpnpDevice* device)
{
    Check(device != nullptr, "a device event carries a device object");
    const std::u16string udn = readAll(device);
    Check(!udn.empty(), "a reported device has a UDN");
    if (id == UPnPEvent_DeviceAdded || id == UPnPEvent_LocalDeviceAdded) {
        // insert() reports false for a UDN already present: add, remove, add passes, while add,
        // add aborts.
        Check(present_.insert(udn).second, "no UDN is reported added twice without a removal between");
    } else {
        Check(id == UPnPEvent_DeviceRemoved, "only device events reach OnDeviceChanged");
        Check(present_.erase(udn) == 1, "only a UDN reported added is reported removed, once");
    }
    if (keep) {
        // The caller's pointer is good only for the call, so keeping it needs a reference of its
        // own.
        device->AddRef();
        kept_.push_back(device);
    }
    // A refused event has still changed the set of present UDNs.
    return refuse ? E_FAIL : S_OK;
}

void SequenceSink::readKept()
{
    for (IKVXUpnpDevice* device : kept_) (void)readAll(device);
}

void SequenceSink::releaseKept()
{
    for (IKVXUpnpDevice* device : kept_) device->Release();
    // Emptied so that a second call releases nothing twice.
    kept_.clear();
}

}  // namespace kvx::fuzz
