// The device object's private interface: how the action workers and the upload reach the
// CPMSDevice behind an IKVXUpnpDevice that the client hands back.
#ifndef KVXCPS_CONTROLPOINT_DEVICE_RECORD_H
#define KVXCPS_CONTROLPOINT_DEVICE_RECORD_H

#include <kvxcps/com.h>

#include "controlpoint/device_model.h"

// {CFCECBF8-4B8C-42B6-BA85-BAFFB996E2B1}
inline constexpr IID IID_IKVXUpnpDeviceRecord = {
    0xCFCECBF8, 0x4B8C, 0x42B6, {0xBA, 0x85, 0xBA, 0xFF, 0xB9, 0x96, 0xE2, 0xB1}};

struct IKVXUpnpDeviceRecord : IUnknown {
    // Writes the record pointer; the record stays valid while this interface is held.
    virtual HRESULT STDMETHODCALLTYPE GetRecord(kvx::cp::CPMSDevice** ppRecord) = 0;
    // Sets the record once, before the object is handed to any sink.
    virtual HRESULT STDMETHODCALLTYPE SetRecord(kvx::cp::CPMSDevice* pRecord) = 0;

protected:
    ~IKVXUpnpDeviceRecord() = default;
};

#endif  // KVXCPS_CONTROLPOINT_DEVICE_RECORD_H
