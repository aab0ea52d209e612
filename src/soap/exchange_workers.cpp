// The fourteen action workers that go over the blocking HTTP exchange. Each hands its
// arguments, in the order of its action's shape, to the one runner of the action table.
#include "soap/action_table.h"
#include "soap/workers.h"

namespace kvx::soap {

using I = InValue;
using O = OutSlot;

// Both inputs are text and reach runAction by position, without their parameter names, so the
// order of the array alone tells source from destination.
HRESULT DirectInvoke_ContentDirectory_ExportResource(IKVXUpnpDevice* pDevice, BSTR SourceURI, BSTR DestinationURI,
                                                     ULONG* TransferID)
{
    const I in[] = {I::Text(SourceURI), I::Text(DestinationURI)};
    // The slot wraps the caller's own pointer, so the transfer ID arrives through it and not
    // through the return value.
    const O out[] = {O::Number(TransferID)};
    // The two arrays are locals that live until runAction returns, and its HRESULT goes back to
    // the caller unchanged.
    return runAction(pDevice, kExportResource, in, out);
}

HRESULT DirectInvoke_ContentDirectory_StopTransferResource(IKVXUpnpDevice* pDevice, ULONG TransferID)
{
    const I in[] = {I::Number(TransferID)};
    // The empty braces stand for an empty output list; the HRESULT is all the caller learns.
    return runAction(pDevice, kStopTransferResource, in, {});
}

HRESULT DirectInvoke_ContentDirectory_DestroyObject(IKVXUpnpDevice* pDevice, BSTR ObjectID)
{
    // ObjectID is text and not a number, since UPnP object IDs are strings.
    const I in[] = {I::Text(ObjectID)};
    return runAction(pDevice, kDestroyObject, in, {});
}

HRESULT DirectInvoke_ContentDirectory_DeleteResource(IKVXUpnpDevice* pDevice, BSTR ResourceURI)
{
    const I in[] = {I::Text(ResourceURI)};
    // The action constant is what sets this call apart from DestroyObject, which also passes one
    // text and no outputs.
    return runAction(pDevice, kDeleteResource, in, {});
}

HRESULT DirectInvoke_ContentDirectory_UpdateObject(IKVXUpnpDevice* pDevice, BSTR ObjectID, BSTR CurrentTagValue,
                                                   BSTR NewTagValue)
{
    // Three texts in a row compile in any order; with the last two swapped, the new tag value
    // would be passed as the current one.
    const I in[] = {I::Text(ObjectID), I::Text(CurrentTagValue), I::Text(NewTagValue)};
    return runAction(pDevice, kUpdateObject, in, {});
}

HRESULT DirectInvoke_ContentDirectory_GetTransferProgress(IKVXUpnpDevice* pDevice, ULONG TransferID,
                                                          BSTR* TransferStatus, BSTR* TransferLength,
                                                          BSTR* TransferTotal)
{
    const I in[] = {I::Number(TransferID)};
    // Length and total come back as text, so a size such as 5000000000, beyond the 4294967295 a
    // 32-bit ULONG can hold, still fits its slot.
    const O out[] = {O::Text(TransferStatus), O::Text(TransferLength), O::Text(TransferTotal)};
    return runAction(pDevice, kGetTransferProgress, in, out);
}

HRESULT DirectInvoke_ContentDirectory_CreateObject(IKVXUpnpDevice* pDevice, BSTR containerID, BSTR Elements,
                                                   BSTR* ObjectID, BSTR* Result)
{
    const I in[] = {I::Text(containerID), I::Text(Elements)};
    // Here ObjectID is an output, while DestroyObject and UpdateObject take a parameter of that
    // name as input.
    const O out[] = {O::Text(ObjectID), O::Text(Result)};
    return runAction(pDevice, kCreateObject, in, out);
}

HRESULT DirectInvoke_ContentDirectory_GetSortCapabilities(IKVXUpnpDevice* pDevice, BSTR* SortCapabilities)
{
    const O out[] = {O::Text(SortCapabilities)};
    // Inputs come before outputs in the call, so an action without arguments still needs the empty
    // braces in third place.
    return runAction(pDevice, kGetSortCapabilities, {}, out);
}

HRESULT DirectInvoke_ContentDirectory_GetSystemUpdateID(IKVXUpnpDevice* pDevice, ULONG* SystemUpdateID)
{
    const O out[] = {O::Number(SystemUpdateID)};
    return runAction(pDevice, kGetSystemUpdateID, {}, out);
}

HRESULT DirectInvoke_ContentDirectory_ImportResource(IKVXUpnpDevice* pDevice, BSTR SourceURI, BSTR DestinationURI,
                                                     ULONG* TransferID)
{
    const I in[] = {I::Text(SourceURI), I::Text(DestinationURI)};
    const O out[] = {O::Number(TransferID)};
    // The arrays match those of ExportResource, so kImportResource alone makes this an import.
    return runAction(pDevice, kImportResource, in, out);
}

HRESULT DirectInvoke_ContentDirectory_CreateReference(IKVXUpnpDevice* pDevice, BSTR containerID, BSTR ObjectID,
                                                      BSTR* NewID)
{
    // The container comes first and the object second; both are text, so the compiler would not
    // notice a swap.
    const I in[] = {I::Text(containerID), I::Text(ObjectID)};
    const O out[] = {O::Text(NewID)};
    return runAction(pDevice, kCreateReference, in, out);
}

HRESULT DirectInvoke_ConnectionManager_GetCurrentConnectionInfo(IKVXUpnpDevice* pDevice, ULONG ConnectionID,
                                                                ULONG* RcsID, ULONG* AVTransportID, BSTR* ProtocolInfo,
                                                                BSTR* PeerConnectionManager, ULONG* PeerConnectionID,
                                                                BSTR* Direction, BSTR* Status)
{
    const I in[] = {I::Number(ConnectionID)};
    // Number and text slots are mixed here, and each slot's kind follows its parameter: ULONG
    // pointers use Number, BSTR pointers use Text. A new slot has to go in at its place in the
    // action's order, not at the end of its kind.
    const O out[] = {O::Number(RcsID),
                     O::Number(AVTransportID),
                     O::Text(ProtocolInfo),
                     O::Text(PeerConnectionManager),
                     O::Number(PeerConnectionID),
                     O::Text(Direction),
                     O::Text(Status)};
    return runAction(pDevice, kGetCurrentConnectionInfo, in, out);
}

HRESULT DirectInvoke_ConnectionManager_GetProtocolInfo(IKVXUpnpDevice* pDevice, BSTR* Source, BSTR* Sink)
{
    // Source stands before Sink, and the matching types would hide a reversal.
    const O out[] = {O::Text(Source), O::Text(Sink)};
    return runAction(pDevice, kGetProtocolInfo, {}, out);
}

HRESULT DirectInvoke_ConnectionManager_GetCurrentConnectionIDs(IKVXUpnpDevice* pDevice, BSTR* connectionIDs)
{
    // The IDs come back as one text because UPnP defines this output as a comma-separated list,
    // such as "0,1,2"; splitting it is left to the caller.
    const O out[] = {O::Text(connectionIDs)};
    return runAction(pDevice, kGetCurrentConnectionIDs, {}, out);
}

}  // namespace kvx::soap
