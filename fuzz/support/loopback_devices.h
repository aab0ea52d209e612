// The HTTP side of a few media servers, for targets that drive a control point's real HTTP
// client: one listening socket per server address, all on one port, on loopback addresses of
// 127.0.0.0/8 that every Linux host routes to itself (127.77.0.11 to 127.77.0.14; none holds
// "127.0.0", so the control point takes them for servers on the network, not for local ones).
//
// Nothing here runs by itself: the target calls pump() between turns of the control point's
// loop, which accepts the connections the client made and reads their requests, and answers
// each request when its script says so. Everything is non-blocking and on the target's thread,
// so a run of an input is the same every time.
//
// The listeners are made once per process; reset() drops the connections of the last input.
#ifndef KVXCPS_FUZZ_SUPPORT_LOOPBACK_DEVICES_H
#define KVXCPS_FUZZ_SUPPORT_LOOPBACK_DEVICES_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "platform/fd.h"

namespace kvx::fuzz {

inline constexpr std::size_t kLoopbackServers = 4;

// One request as the server received it.
struct LoopbackRequest {
    uint64_t serial = 0;  // in the order of acceptance, from 1, across servers and inputs
    platform::UniqueFd fd;
    std::string bytes;  // what arrived so far
    std::string method;
    std::string path;
    bool complete = false;  // the head is in (these requests carry no body)
    bool gone = false;      // the client closed its end: nobody waits for an answer
};

class LoopbackDevices {
public:
    // The process's servers, made on first use; aborts when they cannot listen.
    static LoopbackDevices& Instance();

    LoopbackDevices(const LoopbackDevices&) = delete;
    LoopbackDevices& operator=(const LoopbackDevices&) = delete;

    uint16_t port() const { return port_; }
    // Network order, and dotted.
    uint32_t address(std::size_t server) const;
    std::string dotted(std::size_t server) const;
    // "http://<address>:<port><path>".
    std::string url(std::size_t server, std::string_view path) const;

    // Accepts every waiting connection, reads what their requests sent and drops those the
    // client closed. True when anything changed.
    bool pump();
    // The connections of `server` that have no answer yet, oldest first.
    std::deque<LoopbackRequest>& requests(std::size_t server) { return servers_[server].requests; }
    // Connections accepted and not answered, of one server and of all.
    std::size_t open(std::size_t server) const { return servers_[server].requests.size(); }
    std::size_t openTotal() const;

    // The serial of the last connection accepted.
    uint64_t lastSerial() const { return accepted_; }

    // Sends `bytes` on the oldest complete request of `server` and closes the connection, or
    // with `reset` closes it at once with a reset. False when there is no such request.
    bool answer(std::size_t server, std::string_view bytes, bool reset = false);

    // Closes every connection and empties the accept queues, for the next input.
    void reset();

private:
    LoopbackDevices();

    struct Server {
        platform::UniqueFd listener;
        std::deque<LoopbackRequest> requests;
    };
    bool acceptAll(Server& server);
    static bool readSome(LoopbackRequest& request);

    uint16_t port_ = 0;
    uint64_t accepted_ = 0;
    std::array<Server, kLoopbackServers> servers_;
};

}  // namespace kvx::fuzz

#endif  // KVXCPS_FUZZ_SUPPORT_LOOPBACK_DEVICES_H
