// The interfaces of the KVXCPS component, in the slot order that hosts rely on, with their
// identifiers and the event identifiers that sinks receive.
#ifndef KVXCPS_INTERFACES_H
#define KVXCPS_INTERFACES_H

#include <kvxcps/com.h>

// {BBD62E76-F850-41B6-85EC-AF2490F99951}
inline constexpr CLSID CLSID_KVXCPS = {0xBBD62E76, 0xF850, 0x41B6, {0x85, 0xEC, 0xAF, 0x24, 0x90, 0xF9, 0x99, 0x51}};
// {FC79CBEF-4B19-47F9-93A9-B381991AA29D}
inline constexpr IID IID_IKVXCPS = {0xFC79CBEF, 0x4B19, 0x47F9, {0x93, 0xA9, 0xB3, 0x81, 0x99, 0x1A, 0xA2, 0x9D}};
// {05AA0B59-0518-4977-A5B9-2246A7F06759}
inline constexpr IID IID_IKVXCPS2 = {0x05AA0B59, 0x0518, 0x4977, {0xA5, 0xB9, 0x22, 0x46, 0xA7, 0xF0, 0x67, 0x59}};
// {3398C844-6851-4C75-8A4F-88EEA2AC1519}
inline constexpr IID IID_IKVXCPSLocal = {0x3398C844, 0x6851, 0x4C75, {0x8A, 0x4F, 0x88, 0xEE, 0xA2, 0xAC, 0x15, 0x19}};
// {FF1AFB84-4ADE-414C-8F76-C581F0738C4B}
inline constexpr IID IID_IKVXCPSEvent = {0xFF1AFB84, 0x4ADE, 0x414C, {0x8F, 0x76, 0xC5, 0x81, 0xF0, 0x73, 0x8C, 0x4B}};
// {D6E419E1-B3E0-40FA-A2D0-E034645F9156}
inline constexpr IID IID_IKVXUpnpDevice = {
    0xD6E419E1, 0xB3E0, 0x40FA, {0xA2, 0xD0, 0xE0, 0x34, 0x64, 0x5F, 0x91, 0x56}};
// {AF3DA233-BEAB-45B4-AC5F-EC851AF1474E}: the type library KVXCPSLib 1.0.
inline constexpr GUID LIBID_KVXCPSLib = {0xAF3DA233, 0xBEAB, 0x45B4, {0xAC, 0x5F, 0xEC, 0x85, 0x1A, 0xF1, 0x47, 0x4E}};

// Event identifiers, as the sinks receive them in OnDeviceChanged and OnEventHandler.
enum UPnPEventID : LONG {
    // The values are written out, with gaps after 2 and 10, because a host receives them as plain
    // numbers: adding a name between two others must not shift the rest. The underlying type is
    // LONG, so an enumerator converts without a cast to the LONG that sinks take.
    UPnPEvent_DeviceAdded = 1,
    UPnPEvent_DeviceRemoved = 2,
    UPnPEvent_CDS_TransferIDs = 5,
    // Values 6 to 10 each have a method of matching name in IKVXCPSEvent; the transfer list above
    // has none there.
    UPnPEvent_CDS_ContainerUpdateIDs = 6,
    UPnPEvent_CDS_SystemUpdateID = 7,
    UPnPEvent_CMS_SourceProtocolInfo = 8,
    UPnPEvent_CMS_SinkProtocolInfo = 9,
    UPnPEvent_CMS_CurrentConnectionIDs = 10,
    UPnPEvent_NetworkChanged = 17,
    UPnPEvent_LocalDeviceAdded = 18,
    UPnPEvent_TransferProgress = 19,
    UPnPEvent_TransferComplete = 20,
};

// The host's window: PostWindowMessage hands its message to `post`, which must only queue it
// (it is called on the caller's thread and must not block). Hosts embed this record at the
// start of their own window or queue object and pass its address as the HWND.
struct KVXCPS_WINDOW {
    // `self` is the address the host passed as HWND. With the record at offset 0 of the host's
    // object, the function can cast `self` back to that object, so it needs no separate context
    // argument.
    void (*post)(KVXCPS_WINDOW* self, UINT uMsg, WPARAM wParam, LPARAM lParam);
};
// HWND is a pointer to this record here, not an opaque handle, so a source file that already
// declares another HWND cannot include this header.
typedef KVXCPS_WINDOW* HWND;

// A media server as the sinks see it. Every getter returns a new BSTR that the caller frees
// with SysFreeString; a field the description does not give comes back as a null BSTR.
struct IKVXUpnpDevice : IUnknown {
    // IUnknown's three methods come first, so this is slot 3 counted from 0 and GetDeviceIconList
    // is slot 14. Inserting or reordering a getter would make hosts that are already built call
    // the wrong one.
    virtual HRESULT STDMETHODCALLTYPE GetDeviceType(BSTR* bstrDeviceType) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetUDN(BSTR* bstrUDN) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetLocationURL(BSTR* bstrURL) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetPresentationURL(BSTR* bstrURL) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetFriendlyName(BSTR* bstrName) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetManufacturerName(BSTR* bstrManuName) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetManufacturerURL(BSTR* bstrManuURL) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetModelName(BSTR* bstrModelName) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetModelDescription(BSTR* bstrModelDes) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetModelNumber(BSTR* bstrModelNum) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetModelURL(BSTR* bstrModelURL) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetDeviceIconList(BSTR* bstrDeviceIconList) = 0;

protected:
    // Protected and not virtual: a host cannot delete through the interface and must use Release,
    // and the table of methods gains no destructor entries.
    ~IKVXUpnpDevice() = default;
};

// The sink that a host implements and advises. Calls arrive on the component's own threads
// (two may run at once), never under a lock of the component. A sink must not call Close.
struct IKVXCPSEvent : IUnknown {
    // The parameter name hides the enum UPnPEventID inside an implementation, but the enumerators
    // stay visible, so comparing it with UPnPEvent_TransferComplete still works. By COM convention
    // the strings belong to the caller: a sink copies what it wants to keep after returning.
    virtual HRESULT STDMETHODCALLTYPE OnEventHandler(LONG UPnPEventID, BSTR UDN, BSTR bstrParam1, BSTR bstrParam2,
                                                     ULONG ulParam1, ULONG ulParam2) = 0;
    // One call carries one container and its update number, unlike UPnP's ContainerUpdateIDs
    // variable, which is a single list of such pairs.
    virtual HRESULT STDMETHODCALLTYPE OnEvent_ContentDirectory_ContainerUpdateIDs(BSTR UDN, BSTR containerID,
                                                                                  ULONG updateID) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnEvent_ContentDirectory_SystemUpdateID(BSTR UDN, ULONG updateID) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnEvent_ConnectionManager_SourceProtocolInfo(BSTR UDN,
                                                                                   BSTR sourceProtocolInfo) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnEvent_ConnectionManager_SinkProtocolInfo(BSTR UDN, BSTR sinkProtocoInfo) = 0;
    // One string holds the whole comma-separated list: "0,3" means connections 0 and 3.
    virtual HRESULT STDMETHODCALLTYPE OnEvent_ConnectionManager_CurrentConnectionIDs(BSTR UDN, BSTR connectionIDs) = 0;
    // A sink that keeps `pDevice` after returning must AddRef it and Release it later. Strings
    // read from it are separate and still have to be freed one by one.
    virtual HRESULT STDMETHODCALLTYPE OnDeviceChanged(LONG UPnPEventID, IKVXUpnpDevice* pDevice) = 0;
    // `iCountOfAdaptor` is the number of elements in `piAddressArray`; nothing in the array marks
    // its end. A sink copies the elements if it needs them later.
    virtual HRESULT STDMETHODCALLTYPE OnEvent_Network_Broke(int iCountOfAdaptor, int* piAddressArray) = 0;

protected:
    ~IKVXCPSEvent() = default;
};

// IKVXCPS2 and IKVXCPSLocal derive from IUnknown and not from this interface, so a host moves
// between them with QueryInterface, never with a pointer cast. The slots differ: Advise is slot 7
// here but slot 5 in the other two, where this table has GetProperty.
struct IKVXCPS : IUnknown {
    // PostWindowMessage takes no window, and this is the one method here that does, so the record
    // behind `phWnd` must stay valid for as long as messages may be posted.
    virtual HRESULT STDMETHODCALLTYPE Open(HWND phWnd) = 0;
    virtual HRESULT STDMETHODCALLTYPE Close() = 0;
    virtual HRESULT STDMETHODCALLTYPE GetProperty(LONG Property, LONG* plValue) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetProperty(LONG Property, LONG lValue) = 0;
    // No cookie comes back, unlike COM connection points: the sink pointer itself identifies the
    // subscription, so the host keeps it for UnAdvise.
    virtual HRESULT STDMETHODCALLTYPE Advise(IKVXCPSEvent* piEvent) = 0;
    virtual HRESULT STDMETHODCALLTYPE UnAdvise(IKVXCPSEvent* piEvent) = 0;
    virtual HRESULT STDMETHODCALLTYPE SETEvent() = 0;

    // In UPnP the server sends its own resource `SourceURI` to `DestinationURI`, and the action
    // returns once the transfer has been accepted, not when it is finished. `TransferID` is what
    // the stop and progress calls take, together with the same device, since each server numbers
    // its own transfers.
    virtual HRESULT STDMETHODCALLTYPE ContentDirectory_ExportResource(IKVXUpnpDevice* pDevice, BSTR SourceURI,
                                                                      BSTR DestinationURI, ULONG* TransferID) = 0;
    virtual HRESULT STDMETHODCALLTYPE ContentDirectory_StopTransferResource(IKVXUpnpDevice* pDevice,
                                                                            ULONG TransferID) = 0;
    virtual HRESULT STDMETHODCALLTYPE ContentDirectory_DestroyObject(IKVXUpnpDevice* pDevice, BSTR ObjectID) = 0;
    // This addresses a resource by its URI, while DestroyObject addresses an object by its ID; the
    // two strings are not interchangeable although both are BSTR.
    virtual HRESULT STDMETHODCALLTYPE ContentDirectory_DeleteResource(IKVXUpnpDevice* pDevice, BSTR ResourceURI) = 0;
    // UPnP treats both tag values as comma-separated lists of XML fragments paired by position, so
    // they need the same number of entries. An empty entry in the current list adds a tag, and an
    // empty one in the new list removes it.
    virtual HRESULT STDMETHODCALLTYPE ContentDirectory_UpdateObject(IKVXUpnpDevice* pDevice, BSTR ObjectID,
                                                                    BSTR CurrentTagValue, BSTR NewTagValue) = 0;
    // Large containers are read in pages. With 250 matches and a count of 100, starts of 0, 100
    // and 200 give 100, 100 and 50 entries. Advance by the number returned, since a server may
    // send fewer than requested; a count of 0 asks for all. If the update ID differs between
    // pages, the container changed and the pages may not fit together.
    virtual HRESULT STDMETHODCALLTYPE ContentDirectory_Browse(IKVXUpnpDevice* pDevice, BSTR ObjectID, BSTR BrowseFlag,
                                                              BSTR Filter, ULONG ulStartingIndex,
                                                              ULONG ulRequestedCount, BSTR SortCriteria, BSTR* pResult,
                                                              ULONG* pulNumberReturned, ULONG* pulTotalMatches,
                                                              ULONG* pulUpdateID) = 0;
    // Length and total are decimal text, as UPnP transmits them, so the caller parses them and
    // picks an integer type wide enough for large files. All three strings are freed separately.
    virtual HRESULT STDMETHODCALLTYPE ContentDirectory_GetTransferProgress(IKVXUpnpDevice* pDevice, ULONG TransferID,
                                                                           BSTR* TransferStatus, BSTR* TransferLength,
                                                                           BSTR* TransferTotal) = 0;
    virtual HRESULT STDMETHODCALLTYPE ContentDirectory_GetSearchCapabilities(IKVXUpnpDevice* pDevice,
                                                                             BSTR* SearchCapabilities) = 0;
    // The server chooses the new object's ID and returns it in `ObjectID`; `Result` describes the
    // object as it was actually created, which may differ from `Elements`.
    virtual HRESULT STDMETHODCALLTYPE ContentDirectory_CreateObject(IKVXUpnpDevice* pDevice, BSTR containerID,
                                                                    BSTR Elements, BSTR* ObjectID, BSTR* Result) = 0;
    // The parameter types match those of ContentDirectory_Browse one for one, with the criteria in
    // the place of the browse flag, so the compiler does not notice when the two calls are
    // confused. Paging works the same way.
    virtual HRESULT STDMETHODCALLTYPE ContentDirectory_Search(IKVXUpnpDevice* pDevice, BSTR containerID,
                                                              BSTR SearchCriteria, BSTR Filter, ULONG ulStartingIndex,
                                                              ULONG ulRequestedCount, BSTR SortCriteria, BSTR* pResult,
                                                              ULONG* pulNumberReturned, ULONG* pulTotalMatches,
                                                              ULONG* pulUpdateID) = 0;
    virtual HRESULT STDMETHODCALLTYPE ContentDirectory_GetSortCapabilities(IKVXUpnpDevice* pDevice,
                                                                           BSTR* SortCapabilities) = 0;
    virtual HRESULT STDMETHODCALLTYPE ContentDirectory_GetSystemUpdateID(IKVXUpnpDevice* pDevice,
                                                                         ULONG* SystemUpdateID) = 0;
    // The signature equals that of ContentDirectory_ExportResource but the direction is reversed:
    // the server fetches `SourceURI` and stores it at its own `DestinationURI`.
    virtual HRESULT STDMETHODCALLTYPE ContentDirectory_ImportResource(IKVXUpnpDevice* pDevice, BSTR SourceURI,
                                                                      BSTR DestinationURI, ULONG* TransferID) = 0;
    // `ObjectID` names the existing item, and `NewID` receives the ID of the reference to it
    // placed in `containerID`.
    virtual HRESULT STDMETHODCALLTYPE ContentDirectory_CreateReference(IKVXUpnpDevice* pDevice, BSTR containerID,
                                                                       BSTR ObjectID, BSTR* NewID) = 0;
    // `ConnectionID` is one number out of the list from ConnectionManager_GetCurrentConnectionIDs.
    // Of the seven outputs, four are strings to free and three are plain numbers, in mixed order.
    virtual HRESULT STDMETHODCALLTYPE ConnectionManager_GetCurrentConnectionInfo(
        IKVXUpnpDevice* pDevice, ULONG ConnectionID, ULONG* RcsID, ULONG* AVTransportID, BSTR* ProtocolInfo,
        BSTR* PeerConnectionManager, ULONG* PeerConnectionID, BSTR* Direction, BSTR* Status) = 0;
    virtual HRESULT STDMETHODCALLTYPE ConnectionManager_GetProtocolInfo(IKVXUpnpDevice* pDevice, BSTR* Source,
                                                                        BSTR* Sink) = 0;
    virtual HRESULT STDMETHODCALLTYPE ConnectionManager_GetCurrentConnectionIDs(IKVXUpnpDevice* pDevice,
                                                                                BSTR* connectionIDs) = 0;

    // Because `post` only queues the message, anything that `wParam` or `lParam` points at must
    // outlive this call, until the host has handled the message.
    virtual HRESULT STDMETHODCALLTYPE PostWindowMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) = 0;
    // Neither this nor DownloadFile has a transfer ID among its arguments, so the caller gets no
    // number here to pass to ContentDirectory_StopTransferResource.
    virtual HRESULT STDMETHODCALLTYPE UploadFile(IKVXUpnpDevice* pDevice, BSTR bstrFilePath, BSTR bstrTitle,
                                                 int mediaKind) = 0;
    virtual HRESULT STDMETHODCALLTYPE DownloadFile(BSTR bstrURL, BSTR bstrFilePath) = 0;

protected:
    ~IKVXCPS() = default;
};

// There is no UnAdvise in this interface or in IKVXCPSLocal; a host that wants to remove a sink
// needs IKVXCPS for it.
struct IKVXCPS2 : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Open(HWND phWnd) = 0;
    virtual HRESULT STDMETHODCALLTYPE Close() = 0;
    virtual HRESULT STDMETHODCALLTYPE Advise(IKVXCPSEvent* piEvent) = 0;
    // The device is named by its UDN, the string that IKVXUpnpDevice::GetUDN gives, so a caller
    // can store that text and need not hold a device object. The remaining arguments are those of
    // IKVXCPS::ContentDirectory_Browse.
    virtual HRESULT STDMETHODCALLTYPE ContentDirectory_BrowseByUDN(BSTR strDeviceUDN, BSTR ObjectID, BSTR BrowseFlag,
                                                                   BSTR Filter, ULONG ulStartingIndex,
                                                                   ULONG ulRequestedCount, BSTR SortCriteria,
                                                                   BSTR* pResult, ULONG* pulNumberReturned,
                                                                   ULONG* pulTotalMatches, ULONG* pulUpdateID) = 0;
    virtual HRESULT STDMETHODCALLTYPE ContentDirectory_SearchByUDN(BSTR strDeviceUDN, BSTR containerID,
                                                                   BSTR SearchCriteria, BSTR Filter,
                                                                   ULONG ulStartingIndex, ULONG ulRequestedCount,
                                                                   BSTR SortCriteria, BSTR* pResult,
                                                                   ULONG* pulNumberReturned, ULONG* pulTotalMatches,
                                                                   ULONG* pulUpdateID) = 0;
    // This one still takes a device object. Its signature equals the one in IKVXCPS, so in a class
    // that implements both interfaces a single override fills both slots.
    virtual HRESULT STDMETHODCALLTYPE ContentDirectory_GetSearchCapabilities(IKVXUpnpDevice* pDevice,
                                                                             BSTR* SearchCapabilities) = 0;

protected:
    ~IKVXCPS2() = default;
};

// The component's interface for a media server that runs on this machine.
struct IKVXCPSLocal : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Open(HWND phWnd) = 0;
    virtual HRESULT STDMETHODCALLTYPE Close() = 0;
    virtual HRESULT STDMETHODCALLTYPE Advise(IKVXCPSEvent* piEvent) = 0;
    virtual HRESULT STDMETHODCALLTYPE RegisterLocalServer(LONG lPort, LONG lReserved) = 0;
    // The arguments equal those of IKVXCPS::ContentDirectory_Browse, but the different name gives
    // a class that implements both interfaces two separate overrides.
    virtual HRESULT STDMETHODCALLTYPE LocalContentDirectory_Browse(IKVXUpnpDevice* pDevice, BSTR ObjectID,
                                                                   BSTR BrowseFlag, BSTR Filter, ULONG ulStartingIndex,
                                                                   ULONG ulRequestedCount, BSTR SortCriteria,
                                                                   BSTR* pResult, ULONG* pulNumberReturned,
                                                                   ULONG* pulTotalMatches, ULONG* pulUpdateID) = 0;
    virtual HRESULT STDMETHODCALLTYPE LocalContentDirectory_Search(IKVXUpnpDevice* pDevice, BSTR containerID,
                                                                   BSTR SearchCriteria, BSTR Filter,
                                                                   ULONG ulStartingIndex, ULONG ulRequestedCount,
                                                                   BSTR SortCriteria, BSTR* pResult,
                                                                   ULONG* pulNumberReturned, ULONG* pulTotalMatches,
                                                                   ULONG* pulUpdateID) = 0;
    virtual HRESULT STDMETHODCALLTYPE LocalContentDirectory_GetSearchCapabilities(IKVXUpnpDevice* pDevice,
                                                                                  BSTR* SearchCapabilities) = 0;

protected:
    ~IKVXCPSLocal() = default;
};

extern "C" {
// The module's entry points. DllGetClassObject hands out the class factory of CLSID_KVXCPS.
KVXCPS_API HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv);
// By COM convention the answer is S_OK for yes and S_FALSE for no. Both are success codes, so
// compare with S_OK instead of using SUCCEEDED.
KVXCPS_API HRESULT DllCanUnloadNow();
// The file written here is the one CreateInstanceByProgID reads, and its path comes from the
// environment. If KVXCPS_REGISTRY is set while registering but not in the host, the host looks
// elsewhere and does not find this entry.
KVXCPS_API HRESULT DllRegisterServer();
KVXCPS_API HRESULT DllUnregisterServer();
}

#endif  // KVXCPS_INTERFACES_H
