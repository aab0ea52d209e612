// Workers whose SOAP exchange is not built yet. Each checks its device exactly as the real
// worker will (a null or foreign device object, a removed server or a missing service is
// E_FAIL) and then reports E_NOTIMPL instead of pretending to have talked to the server.
#include "controlpoint/device_model.h"
#include "soap/device_access.h"
#include "soap/workers.h"

namespace kvx::soap {
namespace {

// The result rests on the device and the service type alone. Both codes are failures, so a caller
// that tests FAILED() sees no difference; telling a usable device from an unusable one takes a
// comparison with E_NOTIMPL.
HRESULT notBuiltYet(IKVXUpnpDevice* device, const char* serviceType)
{
    // A named local keeps the device's record held until the function returns; its destructor then
    // gives up the reference on either result.
    DeviceAccess access(device, serviceType);
    // ok() is true once the service pointer is set, so a device that exists but lacks this service
    // gives E_FAIL.
    return access.ok() ? E_NOTIMPL : E_FAIL;
}

}  // namespace
// TransferID is not written on any path, so the caller's variable keeps the value it had before
// the call. The casts to void mark the parameters as deliberately unused and keep the compiler
// from warning about them.
HRESULT DirectInvoke_ContentDirectory_ExportResource(IKVXUpnpDevice* pDevice, BSTR SourceURI, BSTR DestinationURI,
                                                     ULONG* TransferID)
{
    (void)SourceURI;
    (void)DestinationURI;
    (void)TransferID;
    return notBuiltYet(pDevice, cp::kContentDirectory1);
}

// The ID is not looked at, so 0 and 4294967295 give the same answer.
HRESULT DirectInvoke_ContentDirectory_StopTransferResource(IKVXUpnpDevice* pDevice, ULONG TransferID)
{
    (void)TransferID;
    return notBuiltYet(pDevice, cp::kContentDirectory1);
}

HRESULT DirectInvoke_ContentDirectory_DestroyObject(IKVXUpnpDevice* pDevice, BSTR ObjectID)
{
    (void)ObjectID;
    return notBuiltYet(pDevice, cp::kContentDirectory1);
}

// A null or empty ResourceURI does not change the result, because the text is never read.
HRESULT DirectInvoke_ContentDirectory_DeleteResource(IKVXUpnpDevice* pDevice, BSTR ResourceURI)
{
    (void)ResourceURI;
    return notBuiltYet(pDevice, cp::kContentDirectory1);
}

HRESULT DirectInvoke_ContentDirectory_UpdateObject(IKVXUpnpDevice* pDevice, BSTR ObjectID, BSTR CurrentTagValue,
                                                   BSTR NewTagValue)
{
    (void)ObjectID;
    (void)CurrentTagValue;
    (void)NewTagValue;
    return notBuiltYet(pDevice, cp::kContentDirectory1);
}

// The three BSTR pointers are not dereferenced, so null is accepted here, and no string is
// allocated that the caller would have to free.
HRESULT DirectInvoke_ContentDirectory_GetTransferProgress(IKVXUpnpDevice* pDevice, ULONG TransferID,
                                                          BSTR* TransferStatus, BSTR* TransferLength,
                                                          BSTR* TransferTotal)
{
    (void)TransferID;
    (void)TransferStatus;
    (void)TransferLength;
    (void)TransferTotal;
    return notBuiltYet(pDevice, cp::kContentDirectory1);
}

HRESULT DirectInvoke_ContentDirectory_CreateObject(IKVXUpnpDevice* pDevice, BSTR containerID, BSTR Elements,
                                                   BSTR* ObjectID, BSTR* Result)
{
    (void)containerID;
    (void)Elements;
    (void)ObjectID;
    (void)Result;
    return notBuiltYet(pDevice, cp::kContentDirectory1);
}

// With no inputs to ignore, the device check is all that decides the result.
HRESULT DirectInvoke_ContentDirectory_GetSortCapabilities(IKVXUpnpDevice* pDevice, BSTR* SortCapabilities)
{
    (void)SortCapabilities;
    return notBuiltYet(pDevice, cp::kContentDirectory1);
}

HRESULT DirectInvoke_ContentDirectory_GetSystemUpdateID(IKVXUpnpDevice* pDevice, ULONG* SystemUpdateID)
{
    (void)SystemUpdateID;
    return notBuiltYet(pDevice, cp::kContentDirectory1);
}

HRESULT DirectInvoke_ContentDirectory_ImportResource(IKVXUpnpDevice* pDevice, BSTR SourceURI, BSTR DestinationURI,
                                                     ULONG* TransferID)
{
    (void)SourceURI;
    (void)DestinationURI;
    (void)TransferID;
    return notBuiltYet(pDevice, cp::kContentDirectory1);
}

HRESULT DirectInvoke_ContentDirectory_CreateReference(IKVXUpnpDevice* pDevice, BSTR containerID, BSTR ObjectID,
                                                      BSTR* NewID)
{
    (void)containerID;
    (void)ObjectID;
    (void)NewID;
    // The service type passed here must be the one that defines the action, because the check
    // looks for that service alone.
    return notBuiltYet(pDevice, cp::kContentDirectory1);
}

HRESULT DirectInvoke_ConnectionManager_GetCurrentConnectionInfo(IKVXUpnpDevice* pDevice, ULONG ConnectionID,
                                                                ULONG* RcsID, ULONG* AVTransportID, BSTR* ProtocolInfo,
                                                                BSTR* PeerConnectionManager, ULONG* PeerConnectionID,
                                                                BSTR* Direction, BSTR* Status)
{
    (void)ConnectionID;
    (void)RcsID;
    (void)AVTransportID;
    (void)ProtocolInfo;
    (void)PeerConnectionManager;
    (void)PeerConnectionID;
    (void)Direction;
    (void)Status;
    // From here on the ConnectionManager service is looked up. A device that offers
    // ContentDirectory but no ConnectionManager therefore gives E_FAIL here and E_NOTIMPL from the
    // workers above.
    return notBuiltYet(pDevice, cp::kConnectionManager1);
}

HRESULT DirectInvoke_ConnectionManager_GetProtocolInfo(IKVXUpnpDevice* pDevice, BSTR* Source, BSTR* Sink)
{
    (void)Source;
    (void)Sink;
    return notBuiltYet(pDevice, cp::kConnectionManager1);
}

HRESULT DirectInvoke_ConnectionManager_GetCurrentConnectionIDs(IKVXUpnpDevice* pDevice, BSTR* connectionIDs)
{
    (void)connectionIDs;
    // The caller gets no list, not even an empty one, so a failure must not be read as "no
    // connections".
    return notBuiltYet(pDevice, cp::kConnectionManager1);
}

}  // namespace kvx::soap
