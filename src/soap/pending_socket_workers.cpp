// Workers whose SOAP exchange is not built yet. Each checks its device exactly as the real
// worker will (a null or foreign device object, a removed server or a missing service is
// E_FAIL) and then reports E_NOTIMPL instead of pretending to have talked to the server.
#include "controlpoint/device_model.h"
#include "soap/device_access.h"
#include "soap/workers.h"

namespace kvx::soap {
namespace {

HRESULT notBuiltYet(IKVXUpnpDevice* device, const char* serviceType)
{
    DeviceAccess access(device, serviceType);
    return access.ok() ? E_NOTIMPL : E_FAIL;
}

}  // namespace
HRESULT DirectInvoke_ContentDirectory_Browse(IKVXUpnpDevice* pDevice, BSTR ObjectID, BSTR BrowseFlag, BSTR Filter,
                                             ULONG ulStartingIndex, ULONG ulRequestedCount, BSTR SortCriteria,
                                             BSTR* pResult, ULONG* pulNumberReturned, ULONG* pulTotalMatches,
                                             ULONG* pulUpdateID)
{
    (void)ObjectID;
    (void)BrowseFlag;
    (void)Filter;
    (void)ulStartingIndex;
    (void)ulRequestedCount;
    (void)SortCriteria;
    (void)pResult;
    (void)pulNumberReturned;
    (void)pulTotalMatches;
    (void)pulUpdateID;
    return notBuiltYet(pDevice, cp::kContentDirectory1);
}

HRESULT DirectInvoke_ContentDirectory_GetSearchCapabilities(IKVXUpnpDevice* pDevice, BSTR* SearchCapabilities)
{
    (void)SearchCapabilities;
    return notBuiltYet(pDevice, cp::kContentDirectory1);
}

HRESULT DirectInvoke_ContentDirectory_Search(IKVXUpnpDevice* pDevice, BSTR containerID, BSTR SearchCriteria,
                                             BSTR Filter, ULONG ulStartingIndex, ULONG ulRequestedCount,
                                             BSTR SortCriteria, BSTR* pResult, ULONG* pulNumberReturned,
                                             ULONG* pulTotalMatches, ULONG* pulUpdateID)
{
    (void)containerID;
    (void)SearchCriteria;
    (void)Filter;
    (void)ulStartingIndex;
    (void)ulRequestedCount;
    (void)SortCriteria;
    (void)pResult;
    (void)pulNumberReturned;
    (void)pulTotalMatches;
    (void)pulUpdateID;
    return notBuiltYet(pDevice, cp::kContentDirectory1);
}

}  // namespace kvx::soap
