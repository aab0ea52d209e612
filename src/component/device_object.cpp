/*
 * Presents one media server's record as a COM object. SetRecord attaches the record and, where a
 * shared_ptr owns the device tree, holds a share of it; the text getters then pass through
 * getText, which copies a field into a new BSTR, while the icon list is built as XML on each call.
 * Before a record is attached the getters still succeed and return a null BSTR. Lifetime follows
 * the reference count, and each object keeps the module locked from construction to destruction.
 */
#include "component/device_object.h"

#include <new>
#include <string>

#include "component/error_info.h"
#include "platform/com/bstr.h"
#include "platform/com/module_lock.h"
#include "platform/text.h"

namespace kvx::component {
namespace {

// An absent value writes no element, while one that is set but empty writes an empty element.
void appendElement(std::string& out, const char* name, const cp::Text& value)
{
    if (!value) return;
    out += '<';
    out += name;
    out += '>';
    // URLs often contain an ampersand, which would make the XML ill-formed if it were written as
    // it is.
    out += platform::xmlEscape(*value);
    out += "</";
    out += name;
    out += '>';
}

// Copies a text into the caller's out-parameter as a new BSTR (null text: null BSTR).
HRESULT storeText(const std::string* text, BSTR* out)
{
    if (!out) return E_POINTER;
    if (!text) {
        *out = nullptr;
        return S_OK;
    }
    BSTR value = com::bstrFromUtf8(*text);
    // On failure the caller's variable is left untouched.
    if (!value) return E_OUTOFMEMORY;
    *out = value;
    return S_OK;
}

}  // namespace

// A device without icons still gives the iconList element, with nothing inside.
std::string BuildIconListXml(const cp::CPMSDevice& device)
{
    std::string xml = "<iconList>";
    for (const cp::CPMSIcon& icon : device.Icons) {
        xml += "<icon>";
        appendElement(xml, "width", icon.Width);
        appendElement(xml, "height", icon.Height);
        appendElement(xml, "mimetype", icon.MimeType);
        appendElement(xml, "depth", icon.Depth);
        appendElement(xml, "iconURL", icon.URL);
        xml += "</icon>";
    }
    xml += "</iconList>";
    return xml;
}

CKVXUpnpDevice::CKVXUpnpDevice()
{
    com::lockModule();
}

CKVXUpnpDevice::~CKVXUpnpDevice()
{
    record_ = nullptr;
    // Released before the unlock, because this may destroy the whole device tree, and that code
    // must run while the module is still locked.
    keepAlive_.reset();
    com::unlockModule();
}

HRESULT CKVXUpnpDevice::Create(IKVXUpnpDevice** ppDevice)
{
    if (!ppDevice) return E_POINTER;
    *ppDevice = nullptr;
    // The nothrow form turns lack of memory into an HRESULT, as no exception may cross a COM call.
    auto* object = new (std::nothrow) CKVXUpnpDevice;
    if (!object) return E_OUTOFMEMORY;
    HRESULT hr = object->QueryInterface(IID_IKVXUpnpDevice, reinterpret_cast<void**>(ppDevice));
    // A failed QueryInterface has added no reference, so the object is deleted directly.
    if (FAILED(hr)) delete object;
    return hr;
}

HRESULT CKVXUpnpDevice::QueryInterface(REFIID riid, void** ppv)
{
    if (!ppv) return E_POINTER;
    // COM requires the same IUnknown pointer on every query, so with two interface bases one is
    // chosen for good.
    if (riid == IID_IUnknown || riid == IID_IKVXUpnpDevice) {
        *ppv = static_cast<IKVXUpnpDevice*>(this);
    } else if (riid == IID_IKVXUpnpDeviceRecord) {
        *ppv = static_cast<IKVXUpnpDeviceRecord*>(this);
    } else {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

ULONG CKVXUpnpDevice::AddRef()
{
    return refs_.fetch_add(1, std::memory_order_relaxed) + 1;
}

ULONG CKVXUpnpDevice::Release()
{
    // The acquire-release order makes other threads' earlier writes visible before the delete. The
    // count is kept in a local, since members are gone afterwards.
    const ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
}

HRESULT CKVXUpnpDevice::getText(const char* method, cp::Text cp::CPMSDevice::*field, BSTR* out)
{
    const RecordedCall call(method);
    if (!out) return call.refuse(E_POINTER, "the out pointer is null");
    // The member pointer selects the field. A missing record and an absent field both end as S_OK
    // with a null BSTR.
    const cp::Text* text = record_ ? &(record_->*field) : nullptr;
    return call(storeText(text && *text ? &**text : nullptr, out));
}

HRESULT CKVXUpnpDevice::GetDeviceType(BSTR* out)
{
    return getText("GetDeviceType", &cp::CPMSDevice::DeviceType, out);
}
HRESULT CKVXUpnpDevice::GetUDN(BSTR* out)
{
    return getText("GetUDN", &cp::CPMSDevice::UDN, out);
}
HRESULT CKVXUpnpDevice::GetLocationURL(BSTR* out)
{
    return getText("GetLocationURL", &cp::CPMSDevice::LocationURL, out);
}
HRESULT CKVXUpnpDevice::GetPresentationURL(BSTR* out)
{
    return getText("GetPresentationURL", &cp::CPMSDevice::PresentationURL, out);
}
HRESULT CKVXUpnpDevice::GetFriendlyName(BSTR* out)
{
    return getText("GetFriendlyName", &cp::CPMSDevice::FriendlyName, out);
}
HRESULT CKVXUpnpDevice::GetManufacturerName(BSTR* out)
{
    return getText("GetManufacturerName", &cp::CPMSDevice::ManufacturerName, out);
}
HRESULT CKVXUpnpDevice::GetManufacturerURL(BSTR* out)
{
    return getText("GetManufacturerURL", &cp::CPMSDevice::ManufacturerURL, out);
}
HRESULT CKVXUpnpDevice::GetModelName(BSTR* out)
{
    return getText("GetModelName", &cp::CPMSDevice::ModelName, out);
}
HRESULT CKVXUpnpDevice::GetModelDescription(BSTR* out)
{
    return getText("GetModelDescription", &cp::CPMSDevice::ModelDescription, out);
}
HRESULT CKVXUpnpDevice::GetModelNumber(BSTR* out)
{
    return getText("GetModelNumber", &cp::CPMSDevice::ModelNumber, out);
}
HRESULT CKVXUpnpDevice::GetModelURL(BSTR* out)
{
    return getText("GetModelURL", &cp::CPMSDevice::ModelURL, out);
}

HRESULT CKVXUpnpDevice::GetDeviceIconList(BSTR* out)
{
    const RecordedCall call("GetDeviceIconList");
    if (!out) return call.refuse(E_POINTER, "the out pointer is null");
    if (!record_) return call(storeText(nullptr, out));
    try {
        const std::string xml = BuildIconListXml(*record_);
        return call(storeText(&xml, out));
    } catch (const std::bad_alloc&) {
        return call(E_OUTOFMEMORY);
    }
}

HRESULT CKVXUpnpDevice::GetRecord(cp::CPMSDevice** ppRecord)
{
    // The pointer handed out is borrowed: the caller gets no share in the tree.
    if (!ppRecord) return E_POINTER;
    *ppRecord = record_;
    return S_OK;
}

HRESULT CKVXUpnpDevice::SetRecord(cp::CPMSDevice* pRecord)
{
    record_ = pRecord;
    keepAlive_.reset();
    // The shared count belongs to the root, so the aliasing constructor lets keepAlive_ point at
    // pRecord while it holds the entire tree.
    if (cp::CPMSDevice* root = cp::CPMSRoot(pRecord)) {
        // Trees built outside a control point (tests) have no owner to share; they are borrowed.
        if (std::shared_ptr<cp::CPMSDevice> owner = root->weak_from_this().lock())
            keepAlive_ = std::shared_ptr<cp::CPMSDevice>(owner, pRecord);
    }
    return S_OK;
}

}  // namespace kvx::component
