// The action workers: one per ContentDirectory and ConnectionManager action, called by the
// component under its action lock with the method's arguments unchanged. Each runs the whole
// exchange on the calling thread and returns the HRESULT the method returns.
#ifndef KVXCPS_SOAP_WORKERS_H
#define KVXCPS_SOAP_WORKERS_H

#include <kvxcps/kvxcps.h>

namespace kvx::soap {

// Runs one UPnP action per call: inputs go in as BSTR or ULONG values, outputs come back through
// pointers, and the HRESULT tells the outcome. The target is a device, or a control URL in the
// AtControlUrl forms. Outputs are read with the functions of xml_response.h, which store an
// element's text as a new BSTR or its digits as a ULONG. They overwrite a BSTR pointer without
// freeing it, so it should own nothing beforehand.
HRESULT DirectInvoke_ContentDirectory_ExportResource(IKVXUpnpDevice* pDevice, BSTR SourceURI, BSTR DestinationURI,
                                                     ULONG* TransferID);
HRESULT DirectInvoke_ContentDirectory_StopTransferResource(IKVXUpnpDevice* pDevice, ULONG TransferID);
HRESULT DirectInvoke_ContentDirectory_DestroyObject(IKVXUpnpDevice* pDevice, BSTR ObjectID);
HRESULT DirectInvoke_ContentDirectory_DeleteResource(IKVXUpnpDevice* pDevice, BSTR ResourceURI);
// The two tag values are comma-separated lists paired by position: an empty entry in the current
// list adds a property, an empty one in the new list deletes it.
HRESULT DirectInvoke_ContentDirectory_UpdateObject(IKVXUpnpDevice* pDevice, BSTR ObjectID, BSTR CurrentTagValue,
                                                   BSTR NewTagValue);
// To page through a container, advance ulStartingIndex by the number returned, since a server may
// send fewer than requested: 50 of 120 returned from index 0 means continue at 50.
HRESULT DirectInvoke_ContentDirectory_Browse(IKVXUpnpDevice* pDevice, BSTR ObjectID, BSTR BrowseFlag, BSTR Filter,
                                             ULONG ulStartingIndex, ULONG ulRequestedCount, BSTR SortCriteria,
                                             BSTR* pResult, ULONG* pulNumberReturned, ULONG* pulTotalMatches,
                                             ULONG* pulUpdateID);
// Length and total are strings in the service definition, so callers that compare them must parse
// them first.
HRESULT DirectInvoke_ContentDirectory_GetTransferProgress(IKVXUpnpDevice* pDevice, ULONG TransferID,
                                                          BSTR* TransferStatus, BSTR* TransferLength,
                                                          BSTR* TransferTotal);
HRESULT DirectInvoke_ContentDirectory_GetSearchCapabilities(IKVXUpnpDevice* pDevice, BSTR* SearchCapabilities);
HRESULT DirectInvoke_ContentDirectory_CreateObject(IKVXUpnpDevice* pDevice, BSTR containerID, BSTR Elements,
                                                   BSTR* ObjectID, BSTR* Result);
HRESULT DirectInvoke_ContentDirectory_Search(IKVXUpnpDevice* pDevice, BSTR containerID, BSTR SearchCriteria,
                                             BSTR Filter, ULONG ulStartingIndex, ULONG ulRequestedCount,
                                             BSTR SortCriteria, BSTR* pResult, ULONG* pulNumberReturned,
                                             ULONG* pulTotalMatches, ULONG* pulUpdateID);
HRESULT DirectInvoke_ContentDirectory_GetSortCapabilities(IKVXUpnpDevice* pDevice, BSTR* SortCapabilities);
// The number reader wraps modulo 2^32 and reads text without digits as 0 with S_OK, so
// "4294967296" and "none" both give 0.
HRESULT DirectInvoke_ContentDirectory_GetSystemUpdateID(IKVXUpnpDevice* pDevice, ULONG* SystemUpdateID);
HRESULT DirectInvoke_ContentDirectory_ImportResource(IKVXUpnpDevice* pDevice, BSTR SourceURI, BSTR DestinationURI,
                                                     ULONG* TransferID);
HRESULT DirectInvoke_ContentDirectory_CreateReference(IKVXUpnpDevice* pDevice, BSTR containerID, BSTR ObjectID,
                                                      BSTR* NewID);
// An absent RcsID or AVTransportID sent as "-1" reads as 1 negated modulo 2^32, which is
// 0xFFFFFFFF; test for that value, because 0 is a valid ID.
HRESULT DirectInvoke_ConnectionManager_GetCurrentConnectionInfo(IKVXUpnpDevice* pDevice, ULONG ConnectionID,
                                                                ULONG* RcsID, ULONG* AVTransportID, BSTR* ProtocolInfo,
                                                                BSTR* PeerConnectionManager, ULONG* PeerConnectionID,
                                                                BSTR* Direction, BSTR* Status);
HRESULT DirectInvoke_ConnectionManager_GetProtocolInfo(IKVXUpnpDevice* pDevice, BSTR* Source, BSTR* Sink);
// The IDs arrive as one comma-separated text, to be split before one is passed to
// GetCurrentConnectionInfo.
HRESULT DirectInvoke_ConnectionManager_GetCurrentConnectionIDs(IKVXUpnpDevice* pDevice, BSTR* connectionIDs);

// Browse, Search and GetSearchCapabilities at a ContentDirectory control URL the caller knows
// (the local server's), with the envelopes, bounds and outputs of the workers above.
HRESULT BrowseAtControlUrl(const char* controlUrl, BSTR ObjectID, BSTR BrowseFlag, BSTR Filter, ULONG ulStartingIndex,
                           ULONG ulRequestedCount, BSTR SortCriteria, BSTR* pResult, ULONG* pulNumberReturned,
                           ULONG* pulTotalMatches, ULONG* pulUpdateID);
HRESULT SearchAtControlUrl(const char* controlUrl, BSTR containerID, BSTR SearchCriteria, BSTR Filter,
                           ULONG ulStartingIndex, ULONG ulRequestedCount, BSTR SortCriteria, BSTR* pResult,
                           ULONG* pulNumberReturned, ULONG* pulTotalMatches, ULONG* pulUpdateID);
// An empty capabilities element is still a found output, whereas a reply lacking the element makes
// the text reader return E_FAIL and leave the pointer untouched.
HRESULT GetSearchCapabilitiesAtControlUrl(const char* controlUrl, BSTR* SearchCapabilities);

}  // namespace kvx::soap

#endif  // KVXCPS_SOAP_WORKERS_H
