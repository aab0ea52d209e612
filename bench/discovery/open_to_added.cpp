// Time from Open to the sink's device-added event for the server at a given address, through
// the public interface as a host sees it. Prints milliseconds, or "timeout".
#include <kvxcps/kvxcps.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "support/host.h"

namespace {

using Clock = std::chrono::steady_clock;

// Watches for the first device whose location names the wanted host. OnDeviceChanged stores the
// moment under the lock and wait hands it to main, so the two may run on different threads.
class Sink final : public bench::Sink {
public:
    explicit Sink(std::string host) : host_("//" + std::move(host) + ":") {}
    HRESULT STDMETHODCALLTYPE OnDeviceChanged(LONG id, IKVXUpnpDevice* device) override
    {
        // Every change other than a removal is checked against the host.
        if (id == UPnPEvent_DeviceRemoved) return S_OK;
        BSTR location = nullptr;
        device->GetLocationURL(&location);
        const std::string text = bench::asciiOf(location);
        // The string is the caller's to free, and text already holds its own copy.
        SysFreeString(location);
        if (text.find(host_) != std::string::npos) {
            std::lock_guard lock(lock_);
            // Only the first match sets the time; a later event for the same host leaves it alone.
            if (!found_) {
                found_ = true;
                // Taken in the event itself, so the time the waiting thread needs to wake up is
                // not measured.
                at_ = Clock::now();
            }
            changed_.notify_all();
        }
        return S_OK;
    }
    bool wait(Clock::time_point deadline, Clock::time_point& at)
    {
        std::unique_lock lock(lock_);
        // The predicate also covers an event that arrived before this call, as well as spurious
        // wake-ups.
        if (!changed_.wait_until(lock, deadline, [&] { return found_; })) return false;
        at = at_;
        return true;
    }

private:
    std::string host_;
    std::mutex lock_;
    std::condition_variable changed_;
    bool found_ = false;
    // Meaningful only once found_ is true; both are guarded by lock_.
    Clock::time_point at_;
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s SERVER_ADDRESS [TIMEOUT_S]\n", argv[0]);
        return 2;
    }
    const int timeout = argc > 2 ? std::atoi(argv[2]) : 20;
    const bench::ComPtr<IKVXCPS> component = bench::createComponent();
    if (!component) return 1;
    Sink sink(argv[1]);
    // The sink is registered before Open, so that no early event is missed.
    component->Advise(&sink);
    // Read before Open, so the time spent inside that call is part of the result and of the
    // timeout.
    const auto start = Clock::now();
    if (FAILED(component->Open(nullptr))) return 1;
    Clock::time_point at;
    const bool found = sink.wait(start + std::chrono::seconds(timeout), at);
    component->Close();
    if (!found) {
        std::printf("timeout\n");
        return 1;
    }
    std::printf("%.3f\n", std::chrono::duration<double, std::milli>(at - start).count());
    return 0;
}
