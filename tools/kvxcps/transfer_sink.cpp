/*
 * Narrows the component's events to one file's transfer and hands them under lock_ to the thread
 * in wait(). Progress overwrites the previous figures, so the waiter shows only the newest; the
 * outcome stays in result_ and ends the wait.
 */
#include "transfer_sink.h"

#include "text.h"

namespace kvxtool {

HRESULT STDMETHODCALLTYPE TransferSink::OnEventHandler(LONG id, BSTR, BSTR p1, BSTR p2, ULONG u1, ULONG u2)
{
    if (id != UPnPEvent_TransferProgress && id != UPnPEvent_TransferComplete) return S_OK;
    if (Utf8(p1) != path_) return S_OK;
    // Only an outcome is checked for direction, since u2 of a progress event is the total.
    if (id == UPnPEvent_TransferComplete && u2 != direction_) return S_OK;
    std::lock_guard lock(lock_);
    if (id == UPnPEvent_TransferProgress) {
        done_ = u1;
        total_ = u2;
        fresh_ = true;
    } else {
        // The code arrives unsigned and is read back as signed: 0xFFFFFFFF becomes -1.
        result_ = static_cast<int32_t>(u1);
        // A failed transfer's second text is its URL, a line feed and the reason.
        const std::string second = Utf8(p2);
        const std::size_t feed = second.find('\n');
        if (feed != std::string::npos) reason_ = OneLine(second.substr(feed + 1));
    }
    changed_.notify_all();
    return S_OK;
}

std::optional<int32_t> TransferSink::wait(ProgressView& view, const std::function<bool()>& interrupted)
{
    constexpr auto kSlice = std::chrono::milliseconds(200);
    std::unique_lock lock(lock_);
    auto lastNews = std::chrono::steady_clock::now();
    for (;;) {
        // The predicate also sees news stored before this wait began, whose notification nobody
        // heard.
        const bool woke = changed_.wait_for(lock, kSlice, [&] { return fresh_ || result_.has_value(); });
        if (!woke) {
            if (interrupted && interrupted()) return std::nullopt;
            if (std::chrono::steady_clock::now() - lastNews >= kTransferStallLimit) return std::nullopt;
            continue;
        }
        lastNews = std::chrono::steady_clock::now();
        // Shown before the outcome is returned, so final figures that arrived in the same slice
        // still appear.
        if (fresh_) {
            fresh_ = false;
            view.show(done_, total_);
        }
        if (result_) return result_;
    }
}

std::string TransferSink::reason()
{
    std::lock_guard lock(lock_);
    return reason_;
}

uint64_t TransferSink::done()
{
    std::lock_guard lock(lock_);
    return done_;
}

}  // namespace kvxtool
