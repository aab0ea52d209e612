#include "component/kvxcps_object.h"

#include <algorithm>
#include <new>
#include <string>

#include "component/dispatch.h"
#include "controlpoint/runtime.h"
#include "platform/com/bstr.h"
#include "platform/com/module_lock.h"
#include "soap/workers.h"

namespace kvx::component {

void ManualResetEvent::set()
{
    std::lock_guard lock(lock_);
    signalled_ = true;
}

bool ManualResetEvent::isSet() const
{
    std::lock_guard lock(lock_);
    return signalled_;
}

HRESULT CreateKVXCPSInstance(IUnknown* outer, REFIID riid, void** ppv)
{
    return CKVXCPS::Create(outer, riid, ppv);
}

CKVXCPS::CKVXCPS(IUnknown* outer) : outer_(outer ? outer : &inner_)
{
    inner_.self = this;
    com::lockModule();
}

CKVXCPS::~CKVXCPS()
{
    // A host that releases the component while it is open must not leave the runtime running
    // with a pointer to a destroyed object.
    // Close also releases sinks advised to a component that was never opened.
    Close();
    com::unlockModule();
}

HRESULT CKVXCPS::Create(IUnknown* outer, REFIID riid, void** ppv)
{
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer && riid != IID_IUnknown) return CLASS_E_NOAGGREGATION;
    auto* object = new (std::nothrow) CKVXCPS(outer);
    if (!object) return E_OUTOFMEMORY;
    object->inner_.AddRef();  // keeps the object alive across the query
    HRESULT hr = object->inner_.QueryInterface(riid, ppv);
    object->inner_.Release();  // destroys it when the query failed
    return hr;
}

HRESULT CKVXCPS::InnerUnknown::QueryInterface(REFIID riid, void** ppv)
{
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    const bool aggregated = self->outer_ != this;
    if (riid == IID_IUnknown) {
        *ppv = aggregated ? static_cast<IUnknown*>(this) : static_cast<IUnknown*>(static_cast<IKVXCPS*>(self));
    } else if (riid == IID_IKVXCPS) {
        *ppv = static_cast<IKVXCPS*>(self);
    } else if (riid == IID_IKVXCPS2) {
        *ppv = static_cast<IKVXCPS2*>(self);
    } else if (riid == IID_IKVXCPSLocal) {
        *ppv = static_cast<IKVXCPSLocal*>(self);
    } else {
        return E_NOINTERFACE;
    }
    static_cast<IUnknown*>(*ppv)->AddRef();
    return S_OK;
}

ULONG CKVXCPS::InnerUnknown::AddRef()
{
    return self->refs_.fetch_add(1, std::memory_order_relaxed) + 1;
}

ULONG CKVXCPS::InnerUnknown::Release()
{
    const ULONG left = self->refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete self;
    return left;
}

HRESULT CKVXCPS::QueryInterface(REFIID riid, void** ppv)
{
    return outer_->QueryInterface(riid, ppv);
}
ULONG CKVXCPS::AddRef()
{
    return outer_->AddRef();
}
ULONG CKVXCPS::Release()
{
    return outer_->Release();
}

bool CKVXCPS::tryHold(void* component)
{
    // The inner count: held so, the object (and its sink list) outlives the dispatch also when
    // an outer object is released meanwhile.
    std::atomic<ULONG>& refs = static_cast<CKVXCPS*>(component)->refs_;
    ULONG n = refs.load(std::memory_order_relaxed);
    while (n != 0) {
        if (refs.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel, std::memory_order_relaxed)) return true;
    }
    return false;
}

void CKVXCPS::drop(void* component)
{
    static_cast<CKVXCPS*>(component)->inner_.Release();
}

HRESULT CKVXCPS::Open(HWND phWnd)
{
    std::lock_guard lock(openLock);
    if (opened_) return E_FAIL;
    {
        std::lock_guard eventGuard(eventLock);
        hEvent = std::make_unique<ManualResetEvent>();
    }
    // Events may flow as soon as the control-point thread runs; they must find us open.
    const bool wasClosed = closed.exchange(false);
    if (!cp::StartControlPoint(this, DispatchEvent, {}, cp::ComponentHold{&tryHold, &drop})) {
        closed = wasClosed;
        return E_FAIL;
    }
    opened_ = true;
    hWnd = phWnd;
    return S_OK;
}

HRESULT CKVXCPS::Close()
{
    std::lock_guard lock(openLock);
    closeLocked();
    return S_OK;
}

void CKVXCPS::closeLocked()
{
    std::vector<IKVXCPSEvent*> released;
    {
        std::lock_guard lock(sinksLock);
        released.swap(sinks);
    }
    for (IKVXCPSEvent* sink : released) sink->Release();
    closed = true;
    // Also joins the threads that a runtime stopped from inside one of them left to end.
    cp::StopControlPoint(opened_ ? this : nullptr);
    opened_ = false;
    std::lock_guard eventGuard(eventLock);
    hEvent.reset();
}

HRESULT CKVXCPS::GetProperty(LONG, LONG*)
{
    return S_OK;
}
HRESULT CKVXCPS::SetProperty(LONG, LONG)
{
    return S_OK;
}

HRESULT CKVXCPS::Advise(IKVXCPSEvent* piEvent)
{
    if (!piEvent) return E_POINTER;
    piEvent->AddRef();
    std::lock_guard lock(sinksLock);
    sinks.push_back(piEvent);
    return S_OK;
}

HRESULT CKVXCPS::UnAdvise(IKVXCPSEvent* piEvent)
{
    if (!piEvent) return E_POINTER;
    {
        std::lock_guard lock(sinksLock);
        auto it = std::find(sinks.begin(), sinks.end(), piEvent);
        if (it == sinks.end()) return S_OK;
        sinks.erase(it);
    }
    piEvent->Release();
    return S_OK;
}

HRESULT CKVXCPS::SETEvent()
{
    // Not the open lock: Close holds that while it waits for sink calls, and a sink may call this.
    std::lock_guard lock(eventLock);
    if (hEvent) hEvent->set();
    return S_OK;
}

std::vector<com::ComPtr<IKVXCPSEvent>> CKVXCPS::SnapshotSinks() const
{
    std::lock_guard lock(sinksLock);
    return std::vector<com::ComPtr<IKVXCPSEvent>>(sinks.begin(), sinks.end());
}

HRESULT CKVXCPS::PostWindowMessage(UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    HWND window = hWnd.load();
    if (!window) return E_POINTER;
    if (window->post) window->post(window, uMsg, wParam, lParam);
    return S_OK;
}

HRESULT CKVXCPS::UploadFile(IKVXUpnpDevice* pDevice, BSTR bstrFilePath, BSTR bstrTitle, int mediaKind)
{
    std::lock_guard lock(actionLock);
    return xfer::StartUpload(*this, pDevice, bstrFilePath, bstrTitle, mediaKind);
}

HRESULT CKVXCPS::DownloadFile(BSTR bstrURL, BSTR bstrFilePath)
{
    std::lock_guard lock(actionLock);
    return xfer::StartDownload(*this, bstrURL, bstrFilePath);
}

HRESULT CKVXCPS::RegisterLocalServer(LONG lPort, LONG)
{
    std::unique_lock lock(actionLock);
    localServerPort = lPort;
    // The description steps run on the control-point thread, where a sink told of the server
    // may call an action: the lock is not held while they are waited for.
    return xfer::RegisterLocalServer(lPort, [&lock] { lock.unlock(); });
}

HRESULT CKVXCPS::LocalContentDirectory_Browse(IKVXUpnpDevice*, BSTR ObjectID, BSTR BrowseFlag, BSTR Filter,
                                              ULONG ulStartingIndex, ULONG ulRequestedCount, BSTR SortCriteria,
                                              BSTR* pResult, ULONG* pulNumberReturned, ULONG* pulTotalMatches,
                                              ULONG* pulUpdateID)
{
    std::lock_guard lock(actionLock);
    return xfer::LocalBrowse(localServerPort, ObjectID, BrowseFlag, Filter, ulStartingIndex, ulRequestedCount,
                             SortCriteria, pResult, pulNumberReturned, pulTotalMatches, pulUpdateID);
}

HRESULT CKVXCPS::LocalContentDirectory_Search(IKVXUpnpDevice*, BSTR containerID, BSTR SearchCriteria, BSTR Filter,
                                              ULONG ulStartingIndex, ULONG ulRequestedCount, BSTR SortCriteria,
                                              BSTR* pResult, ULONG* pulNumberReturned, ULONG* pulTotalMatches,
                                              ULONG* pulUpdateID)
{
    std::lock_guard lock(actionLock);
    return xfer::LocalSearch(localServerPort, containerID, SearchCriteria, Filter, ulStartingIndex, ulRequestedCount,
                             SortCriteria, pResult, pulNumberReturned, pulTotalMatches, pulUpdateID);
}

HRESULT CKVXCPS::LocalContentDirectory_GetSearchCapabilities(IKVXUpnpDevice*, BSTR* SearchCapabilities)
{
    std::lock_guard lock(actionLock);
    return xfer::LocalGetSearchCapabilities(localServerPort, SearchCapabilities);
}

void CKVXCPS::Hold()
{
    AddRef();
}
void CKVXCPS::Drop()
{
    Release();
}

void CKVXCPS::ReportProgress(xfer::TransferKind kind, const std::string& udn, const std::string& filePath,
                             const std::string& url, uint64_t done, uint64_t total)
{
    // The event carries 32-bit counts: larger files report saturated values.
    auto clamp = [](uint64_t n) { return static_cast<ULONG>(std::min<uint64_t>(n, UINT32_MAX)); };
    (void)kind;
    reportTransfer(UPnPEvent_TransferProgress, udn, filePath, url, clamp(done), clamp(total));
}

void CKVXCPS::ReportComplete(xfer::TransferKind kind, const std::string& udn, const std::string& filePath,
                             const std::string& url, int32_t result)
{
    reportTransfer(UPnPEvent_TransferComplete, udn, filePath, url, static_cast<ULONG>(result),
                   static_cast<ULONG>(kind));
}

void CKVXCPS::reportTransfer(LONG eventId, const std::string& udn, const std::string& filePath, const std::string& url,
                             ULONG first, ULONG second)
{
    if (IsClosed()) return;
    for (const auto& sink : SnapshotSinks()) {
        com::Bstr udnText(udn.empty() ? nullptr : com::bstrFromUtf8(udn));
        com::Bstr path(com::bstrFromUtf8(filePath));
        com::Bstr address(com::bstrFromUtf8(url));
        sink->OnEventHandler(eventId, udnText.get(), path.get(), address.get(), first, second);
    }
}

namespace {

// The device object stored under `udn` (none when it is not in the map). False when the copy of
// the UDN cannot be made.
bool findByUdn(BSTR udn, com::ComPtr<IKVXUpnpDevice>& device)
{
    try {
        const std::u16string key = udn ? std::u16string(udn, SysStringLen(udn)) : std::u16string();
        device = UdnDeviceMap::instance().find(key);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

}  // namespace

HRESULT CKVXCPS::ContentDirectory_BrowseByUDN(BSTR strDeviceUDN, BSTR ObjectID, BSTR BrowseFlag, BSTR Filter,
                                              ULONG ulStartingIndex, ULONG ulRequestedCount, BSTR SortCriteria,
                                              BSTR* pResult, ULONG* pulNumberReturned, ULONG* pulTotalMatches,
                                              ULONG* pulUpdateID)
{
    com::ComPtr<IKVXUpnpDevice> device;
    if (!findByUdn(strDeviceUDN, device)) return E_OUTOFMEMORY;
    return static_cast<IKVXCPS*>(this)->ContentDirectory_Browse(
        device.get(), ObjectID, BrowseFlag, Filter, ulStartingIndex, ulRequestedCount, SortCriteria, pResult,
        pulNumberReturned, pulTotalMatches, pulUpdateID);
}

HRESULT CKVXCPS::ContentDirectory_SearchByUDN(BSTR strDeviceUDN, BSTR containerID, BSTR SearchCriteria, BSTR Filter,
                                              ULONG ulStartingIndex, ULONG ulRequestedCount, BSTR SortCriteria,
                                              BSTR* pResult, ULONG* pulNumberReturned, ULONG* pulTotalMatches,
                                              ULONG* pulUpdateID)
{
    com::ComPtr<IKVXUpnpDevice> device;
    if (!findByUdn(strDeviceUDN, device)) return E_OUTOFMEMORY;
    return static_cast<IKVXCPS*>(this)->ContentDirectory_Search(
        device.get(), containerID, SearchCriteria, Filter, ulStartingIndex, ulRequestedCount, SortCriteria, pResult,
        pulNumberReturned, pulTotalMatches, pulUpdateID);
}

HRESULT CKVXCPS::ContentDirectory_ExportResource(IKVXUpnpDevice* pDevice, BSTR SourceURI, BSTR DestinationURI,
                                                 ULONG* TransferID)
{
    std::lock_guard lock(actionLock);
    return soap::DirectInvoke_ContentDirectory_ExportResource(pDevice, SourceURI, DestinationURI, TransferID);
}

HRESULT CKVXCPS::ContentDirectory_StopTransferResource(IKVXUpnpDevice* pDevice, ULONG TransferID)
{
    std::lock_guard lock(actionLock);
    return soap::DirectInvoke_ContentDirectory_StopTransferResource(pDevice, TransferID);
}

HRESULT CKVXCPS::ContentDirectory_DestroyObject(IKVXUpnpDevice* pDevice, BSTR ObjectID)
{
    std::lock_guard lock(actionLock);
    return soap::DirectInvoke_ContentDirectory_DestroyObject(pDevice, ObjectID);
}

HRESULT CKVXCPS::ContentDirectory_DeleteResource(IKVXUpnpDevice* pDevice, BSTR ResourceURI)
{
    std::lock_guard lock(actionLock);
    return soap::DirectInvoke_ContentDirectory_DeleteResource(pDevice, ResourceURI);
}

HRESULT CKVXCPS::ContentDirectory_UpdateObject(IKVXUpnpDevice* pDevice, BSTR ObjectID, BSTR CurrentTagValue,
                                               BSTR NewTagValue)
{
    std::lock_guard lock(actionLock);
    return soap::DirectInvoke_ContentDirectory_UpdateObject(pDevice, ObjectID, CurrentTagValue, NewTagValue);
}

HRESULT CKVXCPS::ContentDirectory_Browse(IKVXUpnpDevice* pDevice, BSTR ObjectID, BSTR BrowseFlag, BSTR Filter,
                                         ULONG ulStartingIndex, ULONG ulRequestedCount, BSTR SortCriteria,
                                         BSTR* pResult, ULONG* pulNumberReturned, ULONG* pulTotalMatches,
                                         ULONG* pulUpdateID)
{
    std::lock_guard lock(actionLock);
    return soap::DirectInvoke_ContentDirectory_Browse(pDevice, ObjectID, BrowseFlag, Filter, ulStartingIndex,
                                                      ulRequestedCount, SortCriteria, pResult, pulNumberReturned,
                                                      pulTotalMatches, pulUpdateID);
}

HRESULT CKVXCPS::ContentDirectory_GetTransferProgress(IKVXUpnpDevice* pDevice, ULONG TransferID, BSTR* TransferStatus,
                                                      BSTR* TransferLength, BSTR* TransferTotal)
{
    std::lock_guard lock(actionLock);
    return soap::DirectInvoke_ContentDirectory_GetTransferProgress(pDevice, TransferID, TransferStatus, TransferLength,
                                                                   TransferTotal);
}

HRESULT CKVXCPS::ContentDirectory_GetSearchCapabilities(IKVXUpnpDevice* pDevice, BSTR* SearchCapabilities)
{
    std::lock_guard lock(actionLock);
    return soap::DirectInvoke_ContentDirectory_GetSearchCapabilities(pDevice, SearchCapabilities);
}

HRESULT CKVXCPS::ContentDirectory_CreateObject(IKVXUpnpDevice* pDevice, BSTR containerID, BSTR Elements, BSTR* ObjectID,
                                               BSTR* Result)
{
    std::lock_guard lock(actionLock);
    return soap::DirectInvoke_ContentDirectory_CreateObject(pDevice, containerID, Elements, ObjectID, Result);
}

HRESULT CKVXCPS::ContentDirectory_Search(IKVXUpnpDevice* pDevice, BSTR containerID, BSTR SearchCriteria, BSTR Filter,
                                         ULONG ulStartingIndex, ULONG ulRequestedCount, BSTR SortCriteria,
                                         BSTR* pResult, ULONG* pulNumberReturned, ULONG* pulTotalMatches,
                                         ULONG* pulUpdateID)
{
    std::lock_guard lock(actionLock);
    return soap::DirectInvoke_ContentDirectory_Search(pDevice, containerID, SearchCriteria, Filter, ulStartingIndex,
                                                      ulRequestedCount, SortCriteria, pResult, pulNumberReturned,
                                                      pulTotalMatches, pulUpdateID);
}

HRESULT CKVXCPS::ContentDirectory_GetSortCapabilities(IKVXUpnpDevice* pDevice, BSTR* SortCapabilities)
{
    std::lock_guard lock(actionLock);
    return soap::DirectInvoke_ContentDirectory_GetSortCapabilities(pDevice, SortCapabilities);
}

HRESULT CKVXCPS::ContentDirectory_GetSystemUpdateID(IKVXUpnpDevice* pDevice, ULONG* SystemUpdateID)
{
    std::lock_guard lock(actionLock);
    return soap::DirectInvoke_ContentDirectory_GetSystemUpdateID(pDevice, SystemUpdateID);
}

HRESULT CKVXCPS::ContentDirectory_ImportResource(IKVXUpnpDevice* pDevice, BSTR SourceURI, BSTR DestinationURI,
                                                 ULONG* TransferID)
{
    std::lock_guard lock(actionLock);
    return soap::DirectInvoke_ContentDirectory_ImportResource(pDevice, SourceURI, DestinationURI, TransferID);
}

HRESULT CKVXCPS::ContentDirectory_CreateReference(IKVXUpnpDevice* pDevice, BSTR containerID, BSTR ObjectID, BSTR* NewID)
{
    std::lock_guard lock(actionLock);
    return soap::DirectInvoke_ContentDirectory_CreateReference(pDevice, containerID, ObjectID, NewID);
}

HRESULT CKVXCPS::ConnectionManager_GetCurrentConnectionInfo(IKVXUpnpDevice* pDevice, ULONG ConnectionID, ULONG* RcsID,
                                                            ULONG* AVTransportID, BSTR* ProtocolInfo,
                                                            BSTR* PeerConnectionManager, ULONG* PeerConnectionID,
                                                            BSTR* Direction, BSTR* Status)
{
    std::lock_guard lock(actionLock);
    return soap::DirectInvoke_ConnectionManager_GetCurrentConnectionInfo(pDevice, ConnectionID, RcsID, AVTransportID,
                                                                         ProtocolInfo, PeerConnectionManager,
                                                                         PeerConnectionID, Direction, Status);
}

HRESULT CKVXCPS::ConnectionManager_GetProtocolInfo(IKVXUpnpDevice* pDevice, BSTR* Source, BSTR* Sink)
{
    std::lock_guard lock(actionLock);
    return soap::DirectInvoke_ConnectionManager_GetProtocolInfo(pDevice, Source, Sink);
}

HRESULT CKVXCPS::ConnectionManager_GetCurrentConnectionIDs(IKVXUpnpDevice* pDevice, BSTR* connectionIDs)
{
    std::lock_guard lock(actionLock);
    return soap::DirectInvoke_ConnectionManager_GetCurrentConnectionIDs(pDevice, connectionIDs);
}
}  // namespace kvx::component
