// CKVXCPS: the component object. It owns the sink list that event dispatch walks and the
// action lock that serialises every action, transfer start and local-server method; Open and
// Close start and stop the process-wide control-point runtime.
//
// Aggregation: created inside an outer object, the component answers IUnknown through a
// separate inner unknown and delegates the IUnknown methods of its interfaces to the outer one.
//
// Threads: any client thread may call. Open, Close, Advise, UnAdvise and the management methods
// take no action lock; the sink list has its own lock, never held while a sink is called.
// A sink call starts only while its entry is advised; UnAdvise and Close, called outside a sink
// call, return once the calls under way to the sinks they removed have returned.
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

class CKVXCPS;

// One entry of the sink list, shared with the dispatches under way.
struct SinkEntry {
    explicit SinkEntry(IKVXCPSEvent* s) : sink(s) {}
    IKVXCPSEvent* const sink;  // the entry's reference, given back by UnAdvise or Close
    bool advised = true;       // under the component's sink lock
    int calls = 0;             // calls under way, under the component's sink lock
};

// A sink of a snapshot. `sink->Method(...)` calls the sink when its entry is still advised as
// the call starts (holding a reference on it and counting the call, so that UnAdvise and Close
// can wait for it), and otherwise reaches a sink that ignores the call: its OnDeviceChanged
// gives E_FAIL, the other methods S_OK.
class SinkRef {
public:
    class Call {
    public:
        Call(const CKVXCPS& component, SinkEntry& entry);
        ~Call();
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;
        IKVXCPSEvent* operator->() const { return target_; }

    private:
        const CKVXCPS& component_;
        SinkEntry& entry_;
        IKVXCPSEvent* target_;
        bool counted_ = false;
    };

    SinkRef(const CKVXCPS& component, std::shared_ptr<SinkEntry> entry)
        : component_(&component), entry_(std::move(entry))
    {}
    Call operator->() const { return Call(*component_, *entry_); }

private:
    const CKVXCPS* component_;
    std::shared_ptr<SinkEntry> entry_;
};

// A manual-reset event: created by Open, signalled by SETEvent, closed by Close.
class ManualResetEvent {
public:
    void set();
    bool isSet() const;

private:
    mutable std::mutex lock_;
    bool signalled_ = false;
};

class CKVXCPS final : public IKVXCPS, public IKVXCPS2, public IKVXCPSLocal {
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
    std::vector<SinkRef> SnapshotSinks() const;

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

    // Transfers: each worker reports through a ticket of its own (TransferTicket), which holds
    // the component and the open period the transfer was started in; its progress and outcome
    // reach the sinks (identifiers 19 and 20) only while that period lasts.
    friend class TransferTicket;
    friend class SinkRef::Call;
    uint64_t currentPeriod() const;
    void reportTransfer(uint64_t period, LONG eventId, const std::string& udn, const std::string& filePath,
                        const std::string& url, ULONG first, ULONG second);
    // The transfer clients of the running transfers. When only the transfers' holds are left
    // (the host released its last reference), every one is aborted, so that the workers end and
    // let the component go.
    void attachTransferClient(uint32_t client);
    void detachTransferClient(uint32_t client);
    void abortTransfers();
    std::mutex transfersLock;
    std::vector<uint32_t> transferClients;  // under transfersLock
    std::atomic<ULONG> transferHolds_{0};   // of refs_, those the transfer tickets hold

    InnerUnknown inner_;
    IUnknown* outer_;  // the controlling unknown: the outer object, or inner_ when plain
    std::atomic<ULONG> refs_{0};

    std::atomic<bool> closed{false};
    std::atomic<HWND> hWnd{nullptr};
    std::mutex eventLock;  // guards hEvent only, and is never held while waiting
    std::unique_ptr<ManualResetEvent> hEvent;
    mutable std::mutex sinksLock;
    mutable std::condition_variable sinkCallsEnded;  // a counted sink call returned
    std::vector<std::shared_ptr<SinkEntry>> sinks;   // one reference per entry
    uint64_t period_ = 0;                            // open periods ended by Close, under sinksLock
    // Re-entrant: a sink called under an action may call another action on the same thread.
    std::recursive_mutex actionLock;
    std::atomic<int32_t> localServerPort{0};

    std::mutex openLock;   // serialises Open, Close and final destruction
    bool opened_ = false;  // this component owns the runtime
};

}  // namespace kvx::component

#endif  // KVXCPS_COMPONENT_KVXCPS_OBJECT_H
