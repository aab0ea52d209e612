/*
 * Implements the component that clients hold: its lifetime, its sinks, its open periods, and the
 * methods that pass actions and transfers on to the SOAP and transfer layers. Open starts the
 * control point, whose events return through DispatchEvent and SnapshotSinks; Close takes the
 * sinks away, waits for calls under way and stops it. openLock orders Open and Close, sinksLock
 * guards the sink entries and the period number, and actionLock makes actions take turns. A
 * transfer can outlast the call that started it, so it holds the component through a ticket.
 * Failures go into the calling thread's error record.
 */
#include "component/kvxcps_object.h"

#include <algorithm>
#include <new>
#include <string>

#include "component/dispatch.h"
#include "component/error_info.h"
#include "controlpoint/runtime.h"
#include "http/failure.h"
#include "platform/com/bstr.h"
#include "platform/com/module_lock.h"
#include "platform/transfer_client.h"
#include "soap/workers.h"

namespace kvx::component {

// The state stays set after this. closeLocked drops the whole object and Open makes a new one, so
// a signal does not carry over from one open period to the next.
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

namespace {

// Sink calls under way on this thread (of any component). UnAdvise and Close called from inside
// one cannot wait for the calls under way: one of them may be the caller's own, and two sinks
// on two threads may each remove the other.
thread_local int tSinkCalls = 0;

// Where a call to a sink unadvised meanwhile goes.
class IgnoringSink final : public IKVXCPSEvent {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override
    {
        if (ppv) *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // The counts are constant because the one instance is static: references to it need no
    // tracking, and Release must not destroy it.
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE OnEventHandler(LONG, BSTR, BSTR, BSTR, ULONG, ULONG) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnEvent_ContentDirectory_ContainerUpdateIDs(BSTR, BSTR, ULONG) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnEvent_ContentDirectory_SystemUpdateID(BSTR, ULONG) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnEvent_ConnectionManager_SourceProtocolInfo(BSTR, BSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnEvent_ConnectionManager_SinkProtocolInfo(BSTR, BSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnEvent_ConnectionManager_CurrentConnectionIDs(BSTR, BSTR) override { return S_OK; }
    // A failure, so that dispatch makes no map entry for a sink that did not see the device.
    HRESULT STDMETHODCALLTYPE OnDeviceChanged(LONG, IKVXUpnpDevice*) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE OnEvent_Network_Broke(int, int*) override { return S_OK; }
};

IgnoringSink gIgnoringSink;

}  // namespace

SinkRef::Call::Call(const CKVXCPS& component, SinkEntry& entry)
    : component_(component), entry_(entry), target_(&gIgnoringSink)
{
    // The check and the count happen under one hold of sinksLock, the lock under which UnAdvise
    // and Close clear advised. So a call is either counted before that and waited for, or it finds
    // the entry unadvised and goes to the ignoring sink.
    std::lock_guard lock(component_.sinksLock);
    if (!entry_.advised) return;
    ++entry_.calls;
    counted_ = true;
    target_ = entry_.sink;
    target_->AddRef();  // the call's own: UnAdvise from inside a sink call gives the entry's back at once
    ++tSinkCalls;
}

SinkRef::Call::~Call()
{
    // A call that went to the ignoring sink took no reference and no count, so there is nothing to
    // undo.
    if (!counted_) return;
    // Given back before the call is counted as ended, so that when UnAdvise or Close stops
    // waiting, this reference is gone too. It is outside sinksLock because a last Release runs the
    // sink's own destructor, which may call back into the component.
    target_->Release();
    --tSinkCalls;
    std::lock_guard lock(component_.sinksLock);
    // The waiters ask for a count of 0, so earlier ends need no wake-up. Several threads may wait
    // on different entries through this one condition, hence notify_all.
    if (--entry_.calls == 0) component_.sinkCallsEnded.notify_all();
}

// What one transfer reports to: the component, held for each hold of the transfer, and the open
// period the transfer was started in.
class TransferTicket final : public xfer::TransferHost {
public:
    TransferTicket(CKVXCPS& component, uint64_t period) : component_(component), period_(period) {}

    void Hold() override
    {
        ++holds_;
        // Counted apart from the component's references, so that InnerUnknown::Release can tell
        // the transfers' references from those of the host.
        ++component_.transferHolds_;
        component_.AddRef();
    }
    void Drop() override
    {
        // A reference to the component itself, not to the ticket's member, which is gone after the
        // delete below.
        CKVXCPS& component = component_;
        if (--holds_ == 0) delete this;
        // Must go down before the Release. With one host reference and two transfer holds,
        // releasing first would show 3 references against 2 holds, which looks like the host
        // letting go, and would abort the other transfer.
        --component.transferHolds_;
        component.Release();
    }
    void Attach(uint32_t client) override { component_.attachTransferClient(client); }
    void Detach(uint32_t client) override { component_.detachTransferClient(client); }
    void ReportProgress(xfer::TransferKind, const std::string& udn, const std::string& filePath, const std::string& url,
                        uint64_t done, uint64_t total) override
    {
        // The event carries 32-bit counts: larger files report saturated values.
        auto clamp = [](uint64_t n) { return static_cast<ULONG>(std::min<uint64_t>(n, UINT32_MAX)); };
        // For 5,000,000,000 bytes the event says 4,294,967,295; a plain cast would wrap to
        // 705,032,704.
        component_.reportTransfer(period_, UPnPEvent_TransferProgress, udn, filePath, url, clamp(done), clamp(total));
    }
    void ReportComplete(xfer::TransferKind kind, const std::string& udn, const std::string& filePath,
                        const std::string& url, int32_t result) override
    {
        // This event uses the two number arguments differently from progress: first the result as
        // its bit pattern, so -1 arrives as 4,294,967,295, then the transfer kind.
        component_.reportTransfer(period_, UPnPEvent_TransferComplete, udn, filePath, url, static_cast<ULONG>(result),
                                  static_cast<ULONG>(kind));
    }

private:
    ~TransferTicket() = default;

    CKVXCPS& component_;
    const uint64_t period_;
    std::atomic<int> holds_{0};
};

namespace {

// Starts a transfer with a ticket of its own; the starter's hold keeps the ticket alive across
// the start, the worker's (when it started) until the transfer's end.
template <typename Start>
HRESULT startTransfer(CKVXCPS& component, uint64_t period, Start start)
{
    auto* ticket = new (std::nothrow) TransferTicket(component, period);
    if (!ticket) return E_OUTOFMEMORY;
    // With a worker that takes its own hold, the count goes 1, 2, then 1 after the Drop below, and
    // the worker's Drop deletes the ticket. If the start fails without a hold, the Drop below
    // deletes it, so the ticket must not be used afterwards.
    ticket->Hold();
    const HRESULT hr = start(*ticket);
    ticket->Drop();
    return hr;
}

}  // namespace

// Without an outer object, outer_ points to the component's own inner_, so the public
// QueryInterface, AddRef and Release can always forward to outer_ without asking whether the
// object is aggregated.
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
    // An outer object has to ask for IUnknown: that alone gives it the inner, non-forwarding
    // interface by which it controls this object's life. Any other interface would count on the
    // outer object itself.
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
    // Decides which pointer stands for IUnknown. An aggregated component gives its inner one; a
    // component on its own gives its IKVXCPS base.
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
    // Called through the pointer handed out, so the reference lands where its Release will: on the
    // inner count for the inner IUnknown, on the outer object for the other interfaces of an
    // aggregated component.
    static_cast<IUnknown*>(*ppv)->AddRef();
    return S_OK;
}

ULONG CKVXCPS::InnerUnknown::AddRef()
{
    return self->refs_.fetch_add(1, std::memory_order_relaxed) + 1;
}

ULONG CKVXCPS::InnerUnknown::Release()
{
    // Copied to a local because inner_ is a part of the component and goes with it at the delete.
    CKVXCPS* component = self;
    ULONG refs = component->refs_.load(std::memory_order_acquire);
    for (;;) {
        const ULONG holds = component->transferHolds_.load(std::memory_order_acquire);
        // With 3 references and 2 transfer holds, 3 == 2 + 1: the one being released is the last
        // that is not a transfer's. With 4 references another owner remains and the transfers go
        // on.
        if (holds > 0 && refs == holds + 1) {
            // The last reference besides the running transfers': the host lets go, so they are
            // ended, while this reference still keeps the component.
            component->abortTransfers();
            // The transfers may have ended during the abort, so the count is taken anew here. If
            // it reaches 0 this thread deletes the component; otherwise the Release from the last
            // transfer's Drop does.
            const ULONG left = component->refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
            if (left == 0) delete component;
            return left;
        }
        // Succeeds only if the count is still the one compared with the holds above. If another
        // thread changed it, refs is reloaded and the test for the last host reference is made
        // again.
        if (component->refs_.compare_exchange_weak(refs, refs - 1, std::memory_order_acq_rel,
                                                   std::memory_order_acquire)) {
            if (refs == 1) delete component;
            return refs - 1;
        }
    }
}

void CKVXCPS::attachTransferClient(uint32_t client)
{
    const std::lock_guard guard(transfersLock);
    transferClients.push_back(client);
}

void CKVXCPS::detachTransferClient(uint32_t client)
{
    const std::lock_guard guard(transfersLock);
    std::erase(transferClients, client);
}

void CKVXCPS::abortTransfers()
{
    // Held through the aborts, so a client cannot be detached while it is being aborted. A
    // transfer that ends at this moment waits in detachTransferClient.
    const std::lock_guard guard(transfersLock);
    for (const uint32_t client : transferClients) platform::PHD_abortHttpClient(client);
}

HRESULT CKVXCPS::QueryInterface(REFIID riid, void** ppv)
{
    // In an aggregated component this asks the outer object, so clients see one identity and one
    // set of interfaces.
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
    // Adds a reference only while the count is above 0. A plain increment could turn 0 into 1 on
    // an object whose destructor already runs; here that case returns false and the caller gets no
    // hold. A failed exchange reloads n, so the test for 0 is repeated.
    while (n != 0) {
        if (refs.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel, std::memory_order_relaxed)) return true;
    }
    return false;
}

void CKVXCPS::drop(void* component)
{
    // Releases the count that tryHold raised, not the outer object's. If this was the last
    // reference, the component is destroyed on the calling thread.
    static_cast<CKVXCPS*>(component)->inner_.Release();
}

namespace {

// The record of a start that failed: the step with the system's reason when it gave one, else
// the runtime's reason alone.
void noteRefusedStart(const cp::StartRefusal& refusal)
{
    if (refusal.systemError != 0) {
        http::NoteFailure(http::SystemFailure(refusal.systemError), refusal.what);
    } else {
        http::NoteFailure(http::ProtocolFailure(refusal.what));
    }
}

}  // namespace

HRESULT CKVXCPS::Open(HWND phWnd)
{
    // Clears the thread's error record at once and files the outcome under the method's name. The
    // other methods that use RecordedCall do the same.
    const RecordedCall call("Open");
    std::lock_guard lock(openLock);
    if (opened_) return call.refuse(E_FAIL, "the component is open already (Close it first)");
    {
        std::lock_guard eventGuard(eventLock);
        // Made before the control point starts, so that a sink called by an early event can
        // already use SETEvent.
        hEvent = std::make_unique<ManualResetEvent>();
    }
    // Events may flow as soon as the control-point thread runs; they must find us open.
    const bool wasClosed = closed.exchange(false);
    cp::StartRefusal refusal;
    // The pointer comes back to tryHold and drop as void* and is cast to CKVXCPS, so it must be
    // passed as CKVXCPS and not as one of its interface bases, whose address can differ.
    if (!cp::StartControlPoint(this, DispatchEvent, {}, cp::ComponentHold{&tryHold, &drop}, &refusal)) {
        // Puts back what was there before the call, so a failed Open leaves the closed flag
        // unchanged.
        closed = wasClosed;
        noteRefusedStart(refusal);
        return call(E_FAIL);
    }
    opened_ = true;
    hWnd = phWnd;
    return S_OK;
}

HRESULT CKVXCPS::Close()
{
    // Works in any state: on a component that is not open it still releases the sinks, and a
    // second Close finds an empty list. Open waits on the same lock until the closing is complete.
    std::lock_guard lock(openLock);
    closeLocked();
    return S_OK;
}

void CKVXCPS::closeLocked()
{
    std::vector<std::shared_ptr<SinkEntry>> released;
    {
        std::unique_lock lock(sinksLock);
        // Emptying the list, clearing advised, moving the period on and setting closed all happen
        // under one hold of sinksLock. Sink calls and transfer reports check under that lock, so
        // they see the component either before all of this or after it.
        released.swap(sinks);
        for (const auto& entry : released) entry->advised = false;
        ++period_;  // transfers started so far report no more
        closed = true;
        if (tSinkCalls == 0) {
            // The wait gives up sinksLock, which the ending calls need in order to lower their
            // counts. No new call can be counted meanwhile, as the entries are no longer advised,
            // so the counts only fall.
            sinkCallsEnded.wait(lock, [&] {
                return std::all_of(released.begin(), released.end(), [](const auto& e) { return e->calls == 0; });
            });
        }
    }
    // Gives back the reference that Advise took for each entry. It is done without sinksLock
    // because a sink's last Release runs foreign code, which may call a method that takes this
    // lock.
    for (const auto& entry : released) entry->sink->Release();
    // Also joins the threads that a runtime stopped from inside one of them left to end.
    cp::StopControlPoint(opened_ ? this : nullptr);
    opened_ = false;
    // SETEvent may run on another thread without openLock, so eventLock keeps the event from being
    // destroyed while it is being set. Later calls find null and do nothing.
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
    const RecordedCall call("Advise");
    if (!piEvent) return call.refuse(E_POINTER, "piEvent is null");
    // The same sink may be advised twice: it gets two entries, each with its own reference, and
    // hears each event twice until UnAdvise has been called for both.
    auto entry = std::make_shared<SinkEntry>(piEvent);
    piEvent->AddRef();
    std::lock_guard lock(sinksLock);
    sinks.push_back(std::move(entry));
    return S_OK;
}

HRESULT CKVXCPS::UnAdvise(IKVXCPSEvent* piEvent)
{
    const RecordedCall call("UnAdvise");
    if (!piEvent) return call.refuse(E_POINTER, "piEvent is null");
    {
        std::unique_lock lock(sinksLock);
        auto it = std::find_if(sinks.begin(), sinks.end(), [&](const auto& e) { return e->sink == piEvent; });
        // A sink that is not in the list counts as success, so UnAdvise may follow a Close that
        // has already removed and released it.
        if (it == sinks.end()) return S_OK;
        // A shared copy, because the erase destroys the one in the list while the wait below still
        // reads the call count. Snapshots taken earlier keep the entry alive in the same way.
        const std::shared_ptr<SinkEntry> entry = *it;
        sinks.erase(it);
        entry->advised = false;
        // From outside a sink call, UnAdvise returns only when no call to this entry is running,
        // so the client may then tear its sink down. From inside one it returns at once, and the
        // running call lives on its own reference.
        if (tSinkCalls == 0) sinkCallsEnded.wait(lock, [&] { return entry->calls == 0; });
    }
    // The reference taken by Advise. The lock is gone by now, so the sink's destructor may use the
    // component.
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

std::vector<SinkRef> CKVXCPS::SnapshotSinks() const
{
    std::lock_guard lock(sinksLock);
    std::vector<SinkRef> snapshot;
    snapshot.reserve(sinks.size());
    // The entries are shared, not frozen: a sink unadvised after the snapshot is still in it, but
    // its call goes to the ignoring sink. A sink advised later waits for the next event.
    for (const auto& entry : sinks) snapshot.emplace_back(*this, entry);
    return snapshot;
}

uint64_t CKVXCPS::currentPeriod() const
{
    // closeLocked changes the number under this lock. A transfer carries the value read at its
    // start, and reportTransfer compares it later.
    std::lock_guard lock(sinksLock);
    return period_;
}

HRESULT CKVXCPS::PostWindowMessage(UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    const RecordedCall call("PostWindowMessage");
    // Read once, so the test and the call below use the same window even if Open stores another in
    // between. A window without a post function gets no message, and the call still succeeds.
    HWND window = hWnd.load();
    if (!window) return call.refuse(E_POINTER, "Open was given no window");
    if (window->post) window->post(window, uMsg, wParam, lParam);
    return S_OK;
}

HRESULT CKVXCPS::UploadFile(IKVXUpnpDevice* pDevice, BSTR bstrFilePath, BSTR bstrTitle, int mediaKind)
{
    const RecordedCall call("UploadFile");
    std::lock_guard lock(actionLock);
    // The lock covers only the start. The ticket carries the current period and later brings
    // progress and the end to the sinks through reportTransfer, on whichever thread reports them.
    return call(startTransfer(*this, currentPeriod(), [&](xfer::TransferHost& ticket) {
        return xfer::StartUpload(ticket, pDevice, bstrFilePath, bstrTitle, mediaKind);
    }));
}

HRESULT CKVXCPS::DownloadFile(BSTR bstrURL, BSTR bstrFilePath)
{
    const RecordedCall call("DownloadFile");
    std::lock_guard lock(actionLock);
    return call(startTransfer(*this, currentPeriod(), [&](xfer::TransferHost& ticket) {
        return xfer::StartDownload(ticket, bstrURL, bstrFilePath);
    }));
}

HRESULT CKVXCPS::RegisterLocalServer(LONG lPort, LONG)
{
    const RecordedCall call("RegisterLocalServer");
    std::unique_lock lock(actionLock);
    // Kept for the Local methods below, which pass it on with each request. It is stored before
    // the registration is tried, so it changes even when that fails.
    localServerPort = lPort;
    // The description steps run on the control-point thread, where a sink told of the server
    // may call an action: the lock is not held while they are waited for.
    return call(xfer::RegisterLocalServer(lPort, [&lock] { lock.unlock(); }));
}

HRESULT CKVXCPS::LocalContentDirectory_Browse(IKVXUpnpDevice*, BSTR ObjectID, BSTR BrowseFlag, BSTR Filter,
                                              ULONG ulStartingIndex, ULONG ulRequestedCount, BSTR SortCriteria,
                                              BSTR* pResult, ULONG* pulNumberReturned, ULONG* pulTotalMatches,
                                              ULONG* pulUpdateID)
{
    const RecordedCall call("Browse");
    std::lock_guard lock(actionLock);
    // The device argument is ignored: the server is found by the port from RegisterLocalServer.
    // The error record says "Browse", the same name as for a remote server.
    return call(xfer::LocalBrowse(localServerPort, ObjectID, BrowseFlag, Filter, ulStartingIndex, ulRequestedCount,
                                  SortCriteria, pResult, pulNumberReturned, pulTotalMatches, pulUpdateID));
}

HRESULT CKVXCPS::LocalContentDirectory_Search(IKVXUpnpDevice*, BSTR containerID, BSTR SearchCriteria, BSTR Filter,
                                              ULONG ulStartingIndex, ULONG ulRequestedCount, BSTR SortCriteria,
                                              BSTR* pResult, ULONG* pulNumberReturned, ULONG* pulTotalMatches,
                                              ULONG* pulUpdateID)
{
    const RecordedCall call("Search");
    std::lock_guard lock(actionLock);
    return call(xfer::LocalSearch(localServerPort, containerID, SearchCriteria, Filter, ulStartingIndex,
                                  ulRequestedCount, SortCriteria, pResult, pulNumberReturned, pulTotalMatches,
                                  pulUpdateID));
}

HRESULT CKVXCPS::LocalContentDirectory_GetSearchCapabilities(IKVXUpnpDevice*, BSTR* SearchCapabilities)
{
    const RecordedCall call("GetSearchCapabilities");
    std::lock_guard lock(actionLock);
    return call(xfer::LocalGetSearchCapabilities(localServerPort, SearchCapabilities));
}

void CKVXCPS::reportTransfer(uint64_t period, LONG eventId, const std::string& udn, const std::string& filePath,
                             const std::string& url, ULONG first, ULONG second)
{
    std::vector<SinkRef> snapshot;
    {
        // Checked and taken together: a Close between the two would let an old transfer reach
        // the sinks of the next period.
        std::lock_guard lock(sinksLock);
        // A transfer started in period 4 is silent after a Close makes it 5, also when the
        // component has been opened again and has new sinks.
        if (closed.load() || period != period_) return;
        for (const auto& entry : sinks) snapshot.emplace_back(*this, entry);
    }
    for (const SinkRef& sink : snapshot) {
        // The texts are made inside the loop, so each sink gets its own copies and cannot alter
        // what the next one sees. A transfer without a UDN passes a null BSTR. No lock is held
        // here, so a sink may advise or unadvise.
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
        // A null UDN is looked up as an empty key. The length comes from the BSTR, not from a
        // search for a terminator, just as the map's keys are made. Not finding the device still
        // returns true, so callers must test the pointer as well.
        const std::u16string key = udn ? std::u16string(udn, SysStringLen(udn)) : std::u16string();
        device = UdnDeviceMap::instance().find(key);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

std::string unknownUdn(BSTR udn)
{
    return "no server with the UDN \"" + (udn ? com::utf8FromBstr(udn) : std::string()) + "\" was reported";
}

}  // namespace

HRESULT CKVXCPS::ContentDirectory_BrowseByUDN(BSTR strDeviceUDN, BSTR ObjectID, BSTR BrowseFlag, BSTR Filter,
                                              ULONG ulStartingIndex, ULONG ulRequestedCount, BSTR SortCriteria,
                                              BSTR* pResult, ULONG* pulNumberReturned, ULONG* pulTotalMatches,
                                              ULONG* pulUpdateID)
{
    com::ComPtr<IKVXUpnpDevice> device;
    if (!findByUdn(strDeviceUDN, device)) return RecordedCall("Browse")(E_OUTOFMEMORY);
    // Unknown: the call fails as for a null device, and says which UDN it was.
    if (!device) return RecordedCall("Browse").refuse(E_FAIL, unknownUdn(strDeviceUDN));
    // No lock is taken here because ContentDirectory_Browse takes actionLock itself. The local
    // pointer keeps the device object alive through the call, even if a removal erases it from the
    // map meanwhile.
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
    if (!findByUdn(strDeviceUDN, device)) return RecordedCall("Search")(E_OUTOFMEMORY);
    // Unknown: the call fails as for a null device, and says which UDN it was.
    if (!device) return RecordedCall("Search").refuse(E_FAIL, unknownUdn(strDeviceUDN));
    // As in the Browse variant, locking and the error record for the actual request are left to
    // the method called here.
    return static_cast<IKVXCPS*>(this)->ContentDirectory_Search(
        device.get(), containerID, SearchCriteria, Filter, ulStartingIndex, ulRequestedCount, SortCriteria, pResult,
        pulNumberReturned, pulTotalMatches, pulUpdateID);
}

HRESULT CKVXCPS::ContentDirectory_ExportResource(IKVXUpnpDevice* pDevice, BSTR SourceURI, BSTR DestinationURI,
                                                 ULONG* TransferID)
{
    const RecordedCall call("ExportResource");
    std::lock_guard lock(actionLock);
    // The lock is held until the invoke returns, so a slow server delays the other actions of this
    // component, while actions on another component go on. The result passes through call
    // unchanged; a failure is filed under the action's name and a success clears what lower layers
    // noted.
    return call(soap::DirectInvoke_ContentDirectory_ExportResource(pDevice, SourceURI, DestinationURI, TransferID));
}

HRESULT CKVXCPS::ContentDirectory_StopTransferResource(IKVXUpnpDevice* pDevice, ULONG TransferID)
{
    const RecordedCall call("StopTransferResource");
    std::lock_guard lock(actionLock);
    // TransferID is the number that ExportResource or ImportResource gave for the transfer on the
    // server. It has nothing to do with the tickets of UploadFile and DownloadFile.
    return call(soap::DirectInvoke_ContentDirectory_StopTransferResource(pDevice, TransferID));
}

HRESULT CKVXCPS::ContentDirectory_DestroyObject(IKVXUpnpDevice* pDevice, BSTR ObjectID)
{
    const RecordedCall call("DestroyObject");
    std::lock_guard lock(actionLock);
    return call(soap::DirectInvoke_ContentDirectory_DestroyObject(pDevice, ObjectID));
}

HRESULT CKVXCPS::ContentDirectory_DeleteResource(IKVXUpnpDevice* pDevice, BSTR ResourceURI)
{
    const RecordedCall call("DeleteResource");
    std::lock_guard lock(actionLock);
    return call(soap::DirectInvoke_ContentDirectory_DeleteResource(pDevice, ResourceURI));
}

HRESULT CKVXCPS::ContentDirectory_UpdateObject(IKVXUpnpDevice* pDevice, BSTR ObjectID, BSTR CurrentTagValue,
                                               BSTR NewTagValue)
{
    const RecordedCall call("UpdateObject");
    std::lock_guard lock(actionLock);
    return call(soap::DirectInvoke_ContentDirectory_UpdateObject(pDevice, ObjectID, CurrentTagValue, NewTagValue));
}

HRESULT CKVXCPS::ContentDirectory_Browse(IKVXUpnpDevice* pDevice, BSTR ObjectID, BSTR BrowseFlag, BSTR Filter,
                                         ULONG ulStartingIndex, ULONG ulRequestedCount, BSTR SortCriteria,
                                         BSTR* pResult, ULONG* pulNumberReturned, ULONG* pulTotalMatches,
                                         ULONG* pulUpdateID)
{
    const RecordedCall call("Browse");
    std::lock_guard lock(actionLock);
    // Serves direct calls and those from ContentDirectory_BrowseByUDN. RecordedCall starts the
    // error record afresh here, so in both cases the record tells of this request alone.
    return call(soap::DirectInvoke_ContentDirectory_Browse(pDevice, ObjectID, BrowseFlag, Filter, ulStartingIndex,
                                                           ulRequestedCount, SortCriteria, pResult, pulNumberReturned,
                                                           pulTotalMatches, pulUpdateID));
}

HRESULT CKVXCPS::ContentDirectory_GetTransferProgress(IKVXUpnpDevice* pDevice, ULONG TransferID, BSTR* TransferStatus,
                                                      BSTR* TransferLength, BSTR* TransferTotal)
{
    const RecordedCall call("GetTransferProgress");
    std::lock_guard lock(actionLock);
    // Reports on transfers run by the server. Those of UploadFile and DownloadFile report through
    // the sinks instead.
    return call(soap::DirectInvoke_ContentDirectory_GetTransferProgress(pDevice, TransferID, TransferStatus,
                                                                        TransferLength, TransferTotal));
}

HRESULT CKVXCPS::ContentDirectory_GetSearchCapabilities(IKVXUpnpDevice* pDevice, BSTR* SearchCapabilities)
{
    const RecordedCall call("GetSearchCapabilities");
    std::lock_guard lock(actionLock);
    return call(soap::DirectInvoke_ContentDirectory_GetSearchCapabilities(pDevice, SearchCapabilities));
}

HRESULT CKVXCPS::ContentDirectory_CreateObject(IKVXUpnpDevice* pDevice, BSTR containerID, BSTR Elements, BSTR* ObjectID,
                                               BSTR* Result)
{
    const RecordedCall call("CreateObject");
    std::lock_guard lock(actionLock);
    return call(soap::DirectInvoke_ContentDirectory_CreateObject(pDevice, containerID, Elements, ObjectID, Result));
}

HRESULT CKVXCPS::ContentDirectory_Search(IKVXUpnpDevice* pDevice, BSTR containerID, BSTR SearchCriteria, BSTR Filter,
                                         ULONG ulStartingIndex, ULONG ulRequestedCount, BSTR SortCriteria,
                                         BSTR* pResult, ULONG* pulNumberReturned, ULONG* pulTotalMatches,
                                         ULONG* pulUpdateID)
{
    const RecordedCall call("Search");
    std::lock_guard lock(actionLock);
    return call(soap::DirectInvoke_ContentDirectory_Search(pDevice, containerID, SearchCriteria, Filter,
                                                           ulStartingIndex, ulRequestedCount, SortCriteria, pResult,
                                                           pulNumberReturned, pulTotalMatches, pulUpdateID));
}

HRESULT CKVXCPS::ContentDirectory_GetSortCapabilities(IKVXUpnpDevice* pDevice, BSTR* SortCapabilities)
{
    const RecordedCall call("GetSortCapabilities");
    std::lock_guard lock(actionLock);
    return call(soap::DirectInvoke_ContentDirectory_GetSortCapabilities(pDevice, SortCapabilities));
}

HRESULT CKVXCPS::ContentDirectory_GetSystemUpdateID(IKVXUpnpDevice* pDevice, ULONG* SystemUpdateID)
{
    const RecordedCall call("GetSystemUpdateID");
    std::lock_guard lock(actionLock);
    // Asks the server for the number now; the sinks get its changes through
    // OnEvent_ContentDirectory_SystemUpdateID.
    return call(soap::DirectInvoke_ContentDirectory_GetSystemUpdateID(pDevice, SystemUpdateID));
}

HRESULT CKVXCPS::ContentDirectory_ImportResource(IKVXUpnpDevice* pDevice, BSTR SourceURI, BSTR DestinationURI,
                                                 ULONG* TransferID)
{
    const RecordedCall call("ImportResource");
    std::lock_guard lock(actionLock);
    return call(soap::DirectInvoke_ContentDirectory_ImportResource(pDevice, SourceURI, DestinationURI, TransferID));
}

HRESULT CKVXCPS::ContentDirectory_CreateReference(IKVXUpnpDevice* pDevice, BSTR containerID, BSTR ObjectID, BSTR* NewID)
{
    const RecordedCall call("CreateReference");
    std::lock_guard lock(actionLock);
    return call(soap::DirectInvoke_ContentDirectory_CreateReference(pDevice, containerID, ObjectID, NewID));
}

HRESULT CKVXCPS::ConnectionManager_GetCurrentConnectionInfo(IKVXUpnpDevice* pDevice, ULONG ConnectionID, ULONG* RcsID,
                                                            ULONG* AVTransportID, BSTR* ProtocolInfo,
                                                            BSTR* PeerConnectionManager, ULONG* PeerConnectionID,
                                                            BSTR* Direction, BSTR* Status)
{
    const RecordedCall call("GetCurrentConnectionInfo");
    std::lock_guard lock(actionLock);
    // The ConnectionManager methods share actionLock with the ContentDirectory ones, so requests
    // to the two services do not overlap within one component.
    return call(soap::DirectInvoke_ConnectionManager_GetCurrentConnectionInfo(
        pDevice, ConnectionID, RcsID, AVTransportID, ProtocolInfo, PeerConnectionManager, PeerConnectionID, Direction,
        Status));
}

HRESULT CKVXCPS::ConnectionManager_GetProtocolInfo(IKVXUpnpDevice* pDevice, BSTR* Source, BSTR* Sink)
{
    const RecordedCall call("GetProtocolInfo");
    std::lock_guard lock(actionLock);
    return call(soap::DirectInvoke_ConnectionManager_GetProtocolInfo(pDevice, Source, Sink));
}

HRESULT CKVXCPS::ConnectionManager_GetCurrentConnectionIDs(IKVXUpnpDevice* pDevice, BSTR* connectionIDs)
{
    const RecordedCall call("GetCurrentConnectionIDs");
    std::lock_guard lock(actionLock);
    // The same list reaches the sinks as OnEvent_ConnectionManager_CurrentConnectionIDs when the
    // server sends it; this call fetches it on demand.
    return call(soap::DirectInvoke_ConnectionManager_GetCurrentConnectionIDs(pDevice, connectionIDs));
}
}  // namespace kvx::component
