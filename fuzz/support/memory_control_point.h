// A control point without a network side, for the targets that drive discovery, descriptions
// and event notifications in memory.
//
// It is put together as CPMSCreateControlPoint puts one together (its HTTP client with the
// same connection bounds), less the sockets: no SSDP client (a search is then a no-op), no
// event server (the targets call its connection handler themselves), and by default an HTTP
// client on a second loop that never runs, so the description, SCPD and subscription requests
// it is given are queued and never sent anywhere. A target that answers them itself (on
// loopback) asks for the client on the control point's own loop instead. That loop runs on a
// ManualClock: a target moves time to fire expiry, re-fetch and hold timers, and the HTTP
// client's timeouts with them.
//
// Everything is made fresh for each input, so that no state carries over between runs.
#ifndef KVXCPS_FUZZ_SUPPORT_MEMORY_CONTROL_POINT_H
#define KVXCPS_FUZZ_SUPPORT_MEMORY_CONTROL_POINT_H

#include <cstdint>
#include <memory>
#include <vector>

#include "controlpoint/control_point.h"
#include "platform/clock.h"
#include "platform/event_loop.h"

namespace kvx::fuzz {

class OfflineControlPoint {
public:
    enum class Http { Parked, OnLoop };

    // `addresses` (network order) are the local addresses the control point starts with.
    OfflineControlPoint(cp::CPMSDeviceSink discover, cp::CPMSDeviceSink remove, std::vector<uint32_t> addresses,
                        Http http = Http::Parked);
    // Stops the loop, which destroys the control point: every announced device is reported
    // removed and every tree let go.
    ~OfflineControlPoint();
    OfflineControlPoint(const OfflineControlPoint&) = delete;
    OfflineControlPoint& operator=(const OfflineControlPoint&) = delete;

    cp::CPMSControlPoint* get() const { return cp_; }
    platform::EventLoop& loop() { return loop_; }

    // Moves the clock and runs one loop turn without waiting: due timers fire, posted tasks
    // run, the address re-check runs.
    void advance(platform::Duration by);
    // The local addresses from now on; the next loop turn re-checks the devices against them.
    void changeAddresses(std::vector<uint32_t> addresses);

private:
    platform::ManualClock clock_;
    platform::EventLoop parked_{&clock_};  // the HTTP client's loop, never run
    platform::EventLoop loop_{&clock_};
    std::shared_ptr<std::vector<uint32_t>> addresses_;
    cp::CPMSControlPoint* cp_ = nullptr;
};

}  // namespace kvx::fuzz

#endif  // KVXCPS_FUZZ_SUPPORT_MEMORY_CONTROL_POINT_H
