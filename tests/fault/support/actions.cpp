/*
 * Drives the component under test as a client would and packs what came back, with the time it
 * took, into an ActionOutcome. MakeActionTarget pairs a media server record, whose
 * ContentDirectory control URL is the caller's, with a device object, and CallAction passes that
 * device to a component from MakeComponent. CallLocalBrowse makes the same Browse call without a
 * device. The factories report failure through a null pointer, the calls through the HRESULT they
 * store.
 */
#include "fault/support/actions.h"

#include "common/device_fixtures.h"
#include "component/device_object.h"
#include "component/kvxcps_object.h"
#include "platform/com/bstr.h"

namespace kvx::test {
namespace {

// Owns the BSTR arguments of one call.
struct Text {
    explicit Text(const char16_t* text) : value(SysAllocString(text)) {}
    ~Text() { SysFreeString(value); }
    Text(const Text&) = delete;
    Text& operator=(const Text&) = delete;
    BSTR value;
};

}  // namespace

const char* TransportId(Transport transport)
{
    return transport == Transport::Exchange ? "Exchange" : "Socket";
}

ActionTarget MakeActionTarget(const std::string& contentDirectoryControlUrl)
{
    ActionTarget target;
    target.record = MakeMediaServer("fault-target");
    for (auto& service : target.record->Services)
        if (service->ServiceType == cp::kContentDirectory1) service->ControlURL = contentDirectoryControlUrl;
    // The record is filled in before this, so a failed Create still returns it, beside a null
    // device.
    if (component::CKVXUpnpDevice::Create(target.device.out()) != S_OK) return target;
    com::ComPtr<IKVXUpnpDeviceRecord> access;
    if (target.device->QueryInterface(IID_IKVXUpnpDeviceRecord, access.out()) != S_OK) {
        // A device that can't take the record is dropped, so callers need to test only the device
        // for null.
        target.device = {};
        return target;
    }
    // This passes a bare pointer; the shared_ptr in the returned struct is what the caller holds
    // to keep the record alive.
    access->SetRecord(target.record.get());
    return target;
}

com::ComPtr<IKVXCPS> MakeComponent()
{
    com::ComPtr<IKVXCPS> component;
    if (component::CreateKVXCPSInstance(nullptr, IID_IKVXCPS, component.out()) != S_OK) return {};
    return component;
}

ActionOutcome CallAction(IKVXCPS& component, IKVXUpnpDevice* device, Transport transport)
{
    ActionOutcome out;
    const auto start = std::chrono::steady_clock::now();
    if (transport == Transport::Exchange) {
        // Only number is passed as an output here, so updateId stays kUntouched and result stays
        // "(null)".
        out.hr = component.ContentDirectory_GetSystemUpdateID(device, &out.number);
    } else {
        Text object(u"0"), flag(u"BrowseDirectChildren"), filter(u"*"), sort(u"");
        BSTR result = nullptr;
        ULONG total = kUntouched;
        out.hr = component.ContentDirectory_Browse(device, object.value, flag.value, filter.value, 0, 0, sort.value,
                                                   &result, &out.number, &total, &out.updateId);
        // A null BSTR becomes "(null)" while an empty one becomes an empty string, so a test can
        // tell the two apart. The text is copied before the BSTR is freed, and SysFreeString
        // accepts null.
        out.result = result ? com::utf8FromBstr(result) : "(null)";
        SysFreeString(result);
    }
    out.elapsed = std::chrono::steady_clock::now() - start;
    return out;
}

ActionOutcome CallLocalBrowse(IKVXCPSLocal& local)
{
    ActionOutcome out;
    const auto start = std::chrono::steady_clock::now();
    Text object(u"0"), flag(u"BrowseDirectChildren"), filter(u"*"), sort(u"");
    BSTR result = nullptr;
    ULONG total = kUntouched;
    // The device argument is null: the local server is found without one. The total goes to a
    // local and is not reported.
    out.hr = local.LocalContentDirectory_Browse(nullptr, object.value, flag.value, filter.value, 0, 0, sort.value,
                                                &result, &out.number, &total, &out.updateId);
    out.result = result ? com::utf8FromBstr(result) : "(null)";
    SysFreeString(result);
    out.elapsed = std::chrono::steady_clock::now() - start;
    return out;
}

}  // namespace kvx::test
