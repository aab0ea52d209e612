// Watches the machine's usable IPv4 addresses and reports each change of their set.
//
// The kernel's address and link messages only wake the monitor: after each batch of them it
// reads the address list again (readLocalIPv4Addresses(), or the reader given) and reports it
// when it differs, as a set, from the list of the last report (or, at first, from the list read
// at start). A list that cannot be read is reported as an empty one. So a link that
// goes down, loses its carrier or comes back is a change (the list holds only the addresses of
// interfaces that are up and running), while a lease renewal, which re-announces an address
// with new lifetimes, is none.
//
// Threads: the monitor owns one thread of its own (the network monitor thread). onChange()
// runs on that thread, never concurrently with itself. The destructor stops and joins the
// thread, so onChange() is not running and will not run once it returns; it must not be called
// from inside onChange().
//
// When the kernel's notification socket cannot be opened the thread still runs, waiting for
// its stop only, and no change is ever reported; ok() tells which case holds. When the thread
// itself cannot be started the constructor still returns; running() tells.
#ifndef KVXCPS_PLATFORM_ADDRESS_MONITOR_H
#define KVXCPS_PLATFORM_ADDRESS_MONITOR_H

#include <cstdint>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "platform/fd.h"

namespace kvx::platform {

class AddressMonitor {
public:
    // Receives the new list, in localIPv4Addresses() form (127.0.0.1 last), or an empty one.
    using ChangeCallback = std::function<void(const std::vector<uint32_t>& addresses)>;
    // Reads the list; nullopt when it cannot be read. Called on the constructor's thread once,
    // then on the monitor thread.
    using AddressReader = std::function<std::optional<std::vector<uint32_t>>()>;

    explicit AddressMonitor(ChangeCallback onChange);
    AddressMonitor(AddressReader reader, ChangeCallback onChange);
    ~AddressMonitor();
    AddressMonitor(const AddressMonitor&) = delete;
    AddressMonitor& operator=(const AddressMonitor&) = delete;

    // True when changes are being watched.
    bool ok() const { return socket_.valid() && thread_.joinable(); }
    // False when the thread could not be started: then nothing is ever reported.
    bool running() const { return thread_.joinable(); }

    // True when the two lists hold the same addresses, whatever their order.
    static bool sameAddresses(std::vector<uint32_t> a, std::vector<uint32_t> b);

private:
    void threadMain();
    // Reads every pending message; true when one of them concerns an address or a link (or when
    // the kernel reports that messages were lost, since one of them may have).
    bool drainMessages();
    // Reads the list again and reports it when it changed.
    void recheck();

    std::vector<uint32_t> read() const;

    AddressReader reader_;
    ChangeCallback onChange_;
    UniqueFd socket_;
    UniqueFd stop_;
    std::vector<uint32_t> reported_;  // monitor thread only once it runs
    std::thread thread_;
};

}  // namespace kvx::platform

#endif  // KVXCPS_PLATFORM_ADDRESS_MONITOR_H
