// Client threads of the concurrency tests, and the bound that turns a deadlock into a failure.
//
// ActionClients runs threads that call actions (Browse, GetSystemUpdateID, GetProtocolInfo,
// GetCurrentConnectionIDs, BrowseByUDN) on device objects taken from a DevicePool, each thread
// holding a reference on the component of its own. Every outcome is checked: S_OK must carry
// the values of the server the device stands for, a device the test knew to be gone before
// the call must give E_FAIL, and nothing else than S_OK or E_FAIL may come back.
#ifndef KVXCPS_TESTS_COMPONENT_SUPPORT_CONCURRENCY_CLIENTS_H
#define KVXCPS_TESTS_COMPONENT_SUPPORT_CONCURRENCY_CLIENTS_H

#include <kvxcps/kvxcps.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "component/support/concurrency_sink.h"
#include "platform/com/com_ptr.h"

namespace kvx::test {

struct ClientTally {
    int succeeded = 0;                // S_OK with the right values
    int failed = 0;                   // E_FAIL
    int failedAsGone = 0;             // E_FAIL for a device known to be gone before the call
    int idle = 0;                     // turns without a device to call
    std::vector<std::string> faults;  // what went wrong, a few at most
};

class ActionClients {
public:
    // Starts `threads` clients, each making at most `callsPerThread` calls and stopping at
    // `limit` after the start, whichever comes first.
    ActionClients(com::ComPtr<IKVXCPS> component, const DevicePool& pool, int threads, int callsPerThread,
                  std::chrono::milliseconds limit);
    ~ActionClients();
    ActionClients(const ActionClients&) = delete;
    ActionClients& operator=(const ActionClients&) = delete;

    // Asks the clients to stop, waits for them, and returns the sum of their outcomes.
    ClientTally join();
    // Waits for the clients to make all their calls or reach their time limit, and returns the
    // sum of their outcomes.
    ClientTally finish();
    // Calls made so far, by every thread.
    int calls() const { return calls_.load(); }

private:
    void run(com::ComPtr<IKVXCPS> component, int thread);
    void fault(std::string what);

    const DevicePool& pool_;
    const int callsPerThread_;
    const std::chrono::steady_clock::time_point end_;
    std::atomic<bool> stop_{false};
    std::atomic<int> calls_{0};
    std::mutex lock_;
    ClientTally tally_;
    std::vector<std::thread> threads_;
};

// Runs `body` on a thread of its own and waits at most `limit` for it. A body that does not
// return in time is taken for a deadlock: the failure is reported and the process ends at once,
// since its threads can neither be joined nor left running.
void RunBounded(const char* what, std::chrono::seconds limit, const std::function<void()>& body);

}  // namespace kvx::test

#endif  // KVXCPS_TESTS_COMPONENT_SUPPORT_CONCURRENCY_CLIENTS_H
