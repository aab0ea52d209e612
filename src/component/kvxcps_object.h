// CKVXCPS: the component object. It owns the sink list that event dispatch walks and the
// action lock that serialises every action, transfer start and local-server method; Open and
// Close start and stop the process-wide control-point runtime.
//
// Aggregation: created inside an outer object, the component answers IUnknown through a
// separate inner unknown and delegates the IUnknown methods of its interfaces to the outer one.
//
// Threads: any client thread may call. Open, Close, Advise, UnAdvise and the management methods
// take no action lock; the sink list has its own lock, never held while a sink is called.
#ifndef KVXCPS_COMPONENT_KVXCPS_OBJECT_H
#define KVXCPS_COMPONENT_KVXCPS_OBJECT_H

#include <kvxcps/kvxcps.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/com/com_ptr.h"
#include "transfer/transfer.h"

namespace kvx::component {

// Creates a component, plain (outer null) or aggregated, and queries `riid` on it.
HRESULT CreateKVXCPSInstance(IUnknown* outer, REFIID riid, void** ppv);

// A manual-reset event: created by Open, signalled by SETEvent, closed by Close.
class ManualResetEvent {
public:
    void set();
    bool isSet() const;

private:
    mutable std::mutex lock_;
    bool signalled_ = false;
};

class CKVXCPS final : public IKVXCPS, public IKVXCPS2, public IKVXCPSLocal, private xfer::TransferHost {
public:
    static HRESULT Create(IUnknown* outer, REFIID riid, void** ppv);

    // IUnknown of every interface: delegates to the controlling unknown.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    // IKVXCPS management
    HRESULT STDMETHODCALLTYPE Open(HWND phWnd) override;
    HRESULT STDMETHODCALLTYPE Close() override;
    HRESULT STDMETHODCALLTYPE GetProperty(LONG Property, LONG* plValue) override;
    HRESULT STDMETHODCALLTYPE SetProperty(LONG Property, LONG lValue) override;
    HRESULT STDMETHODCALLTYPE Advise(IKVXCPSEvent* piEvent) override;
    HRESULT STDMETHODCALLTYPE UnAdvise(IKVXCPSEvent* piEvent) override;
    HRESULT STDMETHODCALLTYPE SETEvent() override;

    // The actions, each under the action lock.
    HRESULT STDMETHODCALLTYPE ContentDirectory_ExportResource(IKVXUpnpDevice* pDevice, BSTR SourceURI,
                                                              BSTR DestinationURI, ULONG* TransferID) override;
    HRESULT STDMETHODCALLTYPE ContentDirectory_StopTransferResource(IKVXUpnpDevice* pDevice, ULONG TransferID) override;
    HRESULT STDMETHODCALLTYPE ContentDirectory_DestroyObject(IKVXUpnpDevice* pDevice, BSTR ObjectID) override;
    HRESULT STDMETHODCALLTYPE ContentDirectory_DeleteResource(IKVXUpnpDevice* pDevice, BSTR ResourceURI) override;
    HRESULT STDMETHODCALLTYPE ContentDirectory_UpdateObject(IKVXUpnpDevice* pDevice, BSTR ObjectID,
                                                            BSTR CurrentTagValue, BSTR NewTagValue) override;
    HRESULT STDMETHODCALLTYPE ContentDirectory_Browse(IKVXUpnpDevice* pDevice, BSTR ObjectID, BSTR BrowseFlag,
                                                      BSTR Filter, ULONG ulStartingIndex, ULONG ulRequestedCount,
                                                      BSTR SortCriteria, BSTR* pResult, ULONG* pulNumberReturned,
                                                      ULONG* pulTotalMatches, ULONG* pulUpdateID) override;
    HRESULT STDMETHODCALLTYPE ContentDirectory_GetTransferProgress(IKVXUpnpDevice* pDevice, ULONG TransferID,
                                                                   BSTR* TransferStatus, BSTR* TransferLength,
                                                                   BSTR* TransferTotal) override;
    HRESULT STDMETHODCALLTYPE ContentDirectory_GetSearchCapabilities(IKVXUpnpDevice* pDevice,
                                                                     BSTR* SearchCapabilities) override;
    HRESULT STDMETHODCALLTYPE ContentDirectory_CreateObject(IKVXUpnpDevice* pDevice, BSTR containerID, BSTR Elements,
                                                            BSTR* ObjectID, BSTR* Result) override;
    HRESULT STDMETHODCALLTYPE ContentDirectory_Search(IKVXUpnpDevice* pDevice, BSTR containerID, BSTR SearchCriteria,
                                                      BSTR Filter, ULONG ulStartingIndex, ULONG ulRequestedCount,
                                                      BSTR SortCriteria, BSTR* pResult, ULONG* pulNumberReturned,
                                                      ULONG* pulTotalMatches, ULONG* pulUpdateID) override;
    HRESULT STDMETHODCALLTYPE ContentDirectory_GetSortCapabilities(IKVXUpnpDevice* pDevice,
                                                                   BSTR* SortCapabilities) override;
    HRESULT STDMETHODCALLTYPE ContentDirectory_GetSystemUpdateID(IKVXUpnpDevice* pDevice,
                                                                 ULONG* SystemUpdateID) override;
    HRESULT STDMETHODCALLTYPE ContentDirectory_ImportResource(IKVXUpnpDevice* pDevice, BSTR SourceURI,
                                                              BSTR DestinationURI, ULONG* TransferID) override;
    HRESULT STDMETHODCALLTYPE ContentDirectory_CreateReference(IKVXUpnpDevice* pDevice, BSTR containerID, BSTR ObjectID,
                                                               BSTR* NewID) override;
    HRESULT STDMETHODCALLTYPE ConnectionManager_GetCurrentConnectionInfo(
        IKVXUpnpDevice* pDevice, ULONG ConnectionID, ULONG* RcsID, ULONG* AVTransportID, BSTR* ProtocolInfo,
        BSTR* PeerConnectionManager, ULONG* PeerConnectionID, BSTR* Direction, BSTR* Status) override;
    HRESULT STDMETHODCALLTYPE ConnectionManager_GetProtocolInfo(IKVXUpnpDevice* pDevice, BSTR* Source,
                                                                BSTR* Sink) override;
    HRESULT STDMETHODCALLTYPE ConnectionManager_GetCurrentConnectionIDs(IKVXUpnpDevice* pDevice,
                                                                        BSTR* connectionIDs) override;

    HRESULT STDMETHODCALLTYPE PostWindowMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) override;
    HRESULT STDMETHODCALLTYPE UploadFile(IKVXUpnpDevice* pDevice, BSTR bstrFilePath, BSTR bstrTitle,
                                         int mediaKind) override;
    HRESULT STDMETHODCALLTYPE DownloadFile(BSTR bstrURL, BSTR bstrFilePath) override;

    // IKVXCPS2
    HRESULT STDMETHODCALLTYPE ContentDirectory_BrowseByUDN(BSTR strDeviceUDN, BSTR ObjectID, BSTR BrowseFlag,
                                                           BSTR Filter, ULONG ulStartingIndex, ULONG ulRequestedCount,
                                                           BSTR SortCriteria, BSTR* pResult, ULONG* pulNumberReturned,
                                                           ULONG* pulTotalMatches, ULONG* pulUpdateID) override;
    HRESULT STDMETHODCALLTYPE ContentDirectory_SearchByUDN(BSTR strDeviceUDN, BSTR containerID, BSTR SearchCriteria,
                                                           BSTR Filter, ULONG ulStartingIndex, ULONG ulRequestedCount,
                                                           BSTR SortCriteria, BSTR* pResult, ULONG* pulNumberReturned,
                                                           ULONG* pulTotalMatches, ULONG* pulUpdateID) override;

    // IKVXCPSLocal
    HRESULT STDMETHODCALLTYPE RegisterLocalServer(LONG lPort, LONG lReserved) override;
    HRESULT STDMETHODCALLTYPE LocalContentDirectory_Browse(IKVXUpnpDevice* pDevice, BSTR ObjectID, BSTR BrowseFlag,
                                                           BSTR Filter, ULONG ulStartingIndex, ULONG ulRequestedCount,
                                                           BSTR SortCriteria, BSTR* pResult, ULONG* pulNumberReturned,
                                                           ULONG* pulTotalMatches, ULONG* pulUpdateID) override;
    HRESULT STDMETHODCALLTYPE LocalContentDirectory_Search(IKVXUpnpDevice* pDevice, BSTR containerID,
                                                           BSTR SearchCriteria, BSTR Filter, ULONG ulStartingIndex,
                                                           ULONG ulRequestedCount, BSTR SortCriteria, BSTR* pResult,
                                                           ULONG* pulNumberReturned, ULONG* pulTotalMatches,
                                                           ULONG* pulUpdateID) override;
    HRESULT STDMETHODCALLTYPE LocalContentDirectory_GetSearchCapabilities(IKVXUpnpDevice* pDevice,
                                                                          BSTR* SearchCapabilities) override;

    // For event dispatch: whether events are delivered, and the sinks to deliver them to.
    bool IsClosed() const { return closed.load(); }
    std::vector<com::ComPtr<IKVXCPSEvent>> SnapshotSinks() const;

private:
    // The non-delegating IUnknown: the object's own identity and reference count.
    struct InnerUnknown final : IUnknown {
        CKVXCPS* self;
        HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
        ULONG STDMETHODCALLTYPE AddRef() override;
        ULONG STDMETHODCALLTYPE Release() override;
    };

    explicit CKVXCPS(IUnknown* outer);
    ~CKVXCPS();
    void closeLocked();
    // The runtime's hold on the component while it dispatches an event (cp::ComponentHold).
    static bool tryHold(void* component);
    static void drop(void* component);

    // xfer::TransferHost: a transfer worker holds the component while it runs and reports its
    // progress and outcome to the sinks (identifiers 19 and 20) through OnEventHandler.
    void Hold() override;
    void Drop() override;
    void ReportProgress(xfer::TransferKind kind, const std::string& udn, const std::string& filePath,
                        const std::string& url, uint64_t done, uint64_t total) override;
    void ReportComplete(xfer::TransferKind kind, const std::string& udn, const std::string& filePath,
                        const std::string& url, int32_t result) override;
    void reportTransfer(LONG eventId, const std::string& udn, const std::string& filePath, const std::string& url,
                        ULONG first, ULONG second);

    InnerUnknown inner_;
    IUnknown* outer_;  // the controlling unknown: the outer object, or inner_ when plain
    std::atomic<ULONG> refs_{0};

    std::atomic<bool> closed{false};
    std::atomic<HWND> hWnd{nullptr};
    std::mutex eventLock;  // guards hEvent only, and is never held while waiting
    std::unique_ptr<ManualResetEvent> hEvent;
    mutable std::mutex sinksLock;
    std::vector<IKVXCPSEvent*> sinks;  // one reference per entry
    // Re-entrant: a sink called under an action may call another action on the same thread.
    std::recursive_mutex actionLock;
    std::atomic<int32_t> localServerPort{0};

    std::mutex openLock;   // serialises Open, Close and final destruction
    bool opened_ = false;  // this component owns the runtime
};

}  // namespace kvx::component

#endif  // KVXCPS_COMPONENT_KVXCPS_OBJECT_H
