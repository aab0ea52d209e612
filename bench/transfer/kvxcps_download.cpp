// One download through the component's public interface, as a host does it: DownloadFile, then
// wait for the sink's transfer-complete event. The component is not opened (a download needs no
// discovery), so nothing leaves the loopback. Prints "bytes N seconds S" from the progress
// events; exits 1 when the outcome is a failure or does not come before the deadline.
// Usage: bench_transfer_kvxcps URL FILE [TIMEOUT_S]
#include <kvxcps/kvxcps.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "support/host.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDefaultTimeoutSeconds = 120;

// Records the last progress figure and the transfer's outcome.
class Sink final : public bench::Sink {
public:
    HRESULT STDMETHODCALLTYPE OnEventHandler(LONG id, BSTR, BSTR, BSTR, ULONG param1, ULONG) override
    {
        std::lock_guard lock(lock_);
        if (id == UPnPEvent_TransferProgress) bytes_ = param1;
        if (id == UPnPEvent_TransferComplete) {
            result_ = static_cast<int32_t>(param1);
            done_ = true;
            changed_.notify_all();
        }
        return S_OK;
    }

    // True when the outcome came before the deadline; then `result` and `bytes` hold it.
    bool wait(Clock::time_point deadline, int32_t& result, unsigned long& bytes)
    {
        std::unique_lock lock(lock_);
        if (!changed_.wait_until(lock, deadline, [&] { return done_; })) return false;
        result = result_;
        bytes = bytes_;
        return true;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool done_ = false;
    int32_t result_ = -1;
    unsigned long bytes_ = 0;
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: %s URL FILE [TIMEOUT_S]\n", argv[0]);
        return 2;
    }
    const int timeout = argc == 4 ? std::atoi(argv[3]) : kDefaultTimeoutSeconds;
    const bench::ComPtr<IKVXCPS> component = bench::createComponent();
    if (!component) return 1;
    Sink sink;
    component->Advise(&sink);
    const bench::Bstr url = bench::bstrOf(argv[1]);
    const bench::Bstr path = bench::bstrOf(argv[2]);
    const Clock::time_point start = Clock::now();
    if (FAILED(component->DownloadFile(url.get(), path.get()))) {
        std::fprintf(stderr, "DownloadFile refused\n");
        return 1;
    }
    int32_t result = -1;
    unsigned long bytes = 0;
    const bool done = sink.wait(start + std::chrono::seconds(timeout), result, bytes);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    component->Close();
    if (!done || result != 0) {
        std::fprintf(stderr, done ? "download failed: %d\n" : "no outcome within the deadline\n", result);
        return 1;
    }
    std::printf("bytes %lu seconds %.4f\n", bytes, seconds);
    return 0;
}
