// Watches the machine's IPv4 address list and reports each change.
//
// Threads: the monitor owns one thread of its own (the network monitor thread). onChange()
// runs on that thread, once for each batch of kernel address messages (an address added or
// removed), never concurrently with itself. The destructor stops and joins the thread, so
// onChange() is not running and will not run once it returns; it must not be called from
// inside onChange().
//
// When the kernel's notification socket cannot be opened the thread still runs, waiting for
// its stop only, and no change is ever reported; ok() tells which case holds. When the thread
// itself cannot be started the constructor still returns; running() tells.
#ifndef KVXCPS_PLATFORM_ADDRESS_MONITOR_H
#define KVXCPS_PLATFORM_ADDRESS_MONITOR_H

#include <functional>
#include <thread>

#include "platform/fd.h"

namespace kvx::platform {

class AddressMonitor {
public:
    explicit AddressMonitor(std::function<void()> onChange);
    ~AddressMonitor();
    AddressMonitor(const AddressMonitor&) = delete;
    AddressMonitor& operator=(const AddressMonitor&) = delete;

    // True when changes are being watched.
    bool ok() const { return socket_.valid() && thread_.joinable(); }
    // False when the thread could not be started: then nothing is ever reported.
    bool running() const { return thread_.joinable(); }

private:
    void threadMain();
    // Reads every pending message; true when one of them is an address change (or when the
    // kernel reports that messages were lost, since one of them may have been).
    bool drainMessages();

    std::function<void()> onChange_;
    UniqueFd socket_;
    UniqueFd stop_;
    std::thread thread_;
};

}  // namespace kvx::platform

#endif  // KVXCPS_PLATFORM_ADDRESS_MONITOR_H
