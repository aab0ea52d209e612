// CKVXUpnpDevice: how the client sees one media server. Created by the event dispatcher for each
// device event; wraps the control point's record without copying it.
//
// Lifetime: the object keeps the memory of its record's tree alive (an aliasing shared_ptr on
// the tree's root) for as long as it lives, so a client holding it after the server left never
// reads freed memory; the tree's Removed flag tells the actions that the server is gone. While
// alive the object holds a lock on the module. Reference counting is atomic: objects are made on
// the control-point thread and used on client threads.
#ifndef KVXCPS_COMPONENT_DEVICE_OBJECT_H
#define KVXCPS_COMPONENT_DEVICE_OBJECT_H

#include <kvxcps/kvxcps.h>

#include <atomic>
#include <memory>

#include "controlpoint/device_record.h"

namespace kvx::component {

class CKVXUpnpDevice final : public IKVXUpnpDevice, public IKVXUpnpDeviceRecord {
public:
    // Creates an object with a null record and a count of 1, returned as IKVXUpnpDevice.
    static HRESULT Create(IKVXUpnpDevice** ppDevice);

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    HRESULT STDMETHODCALLTYPE GetDeviceType(BSTR* bstrDeviceType) override;
    HRESULT STDMETHODCALLTYPE GetUDN(BSTR* bstrUDN) override;
    HRESULT STDMETHODCALLTYPE GetLocationURL(BSTR* bstrURL) override;
    HRESULT STDMETHODCALLTYPE GetPresentationURL(BSTR* bstrURL) override;
    HRESULT STDMETHODCALLTYPE GetFriendlyName(BSTR* bstrName) override;
    HRESULT STDMETHODCALLTYPE GetManufacturerName(BSTR* bstrManuName) override;
    HRESULT STDMETHODCALLTYPE GetManufacturerURL(BSTR* bstrManuURL) override;
    HRESULT STDMETHODCALLTYPE GetModelName(BSTR* bstrModelName) override;
    HRESULT STDMETHODCALLTYPE GetModelDescription(BSTR* bstrModelDes) override;
    HRESULT STDMETHODCALLTYPE GetModelNumber(BSTR* bstrModelNum) override;
    HRESULT STDMETHODCALLTYPE GetModelURL(BSTR* bstrModelURL) override;
    HRESULT STDMETHODCALLTYPE GetDeviceIconList(BSTR* bstrDeviceIconList) override;

    HRESULT STDMETHODCALLTYPE GetRecord(cp::CPMSDevice** ppRecord) override;
    HRESULT STDMETHODCALLTYPE SetRecord(cp::CPMSDevice* pRecord) override;

private:
    CKVXUpnpDevice();
    ~CKVXUpnpDevice();
    HRESULT getText(const char* method, cp::Text cp::CPMSDevice::*field, BSTR* out);

    std::atomic<ULONG> refs_{0};
    cp::CPMSDevice* record_ = nullptr;
    std::shared_ptr<cp::CPMSDevice> keepAlive_;
};

// The icon list as an XML text: "<iconList>", per icon "<icon>" with width, height, mimetype,
// depth and iconURL elements for the fields present (values escaped), "</iconList>".
std::string BuildIconListXml(const cp::CPMSDevice& device);

}  // namespace kvx::component

#endif  // KVXCPS_COMPONENT_DEVICE_OBJECT_H
