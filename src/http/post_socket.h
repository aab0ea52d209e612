// The socket side of the POST client: a bounded connect, sends that continue until everything
// is sent, and receives that wait no longer than the exchange's bounds allow. The socket is
// non-blocking for its whole life; every wait is a poll with a time limit. Internal to http/.
#ifndef KVXCPS_HTTP_POST_SOCKET_H
#define KVXCPS_HTTP_POST_SOCKET_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/clock.h"
#include "platform/fd.h"

namespace kvx::http::detail {

// The time bounds of one exchange while it runs.
struct WaitBounds {
    int64_t deadlineMs = 0;  // steady clock; the end of the whole exchange
    int32_t idleMs = 0;      // the longest single wait for the peer
    int32_t totalMs = 0;     // the bound the deadline was set from, for the record of a time-out
};

int64_t SteadyNowMs();

// A new non-blocking IPv4 stream socket, never descriptor 0 (which the context reserves for
// "no socket"); invalid when none can be made.
platform::UniqueFd OpenStreamSocket();

// Connects `socket` to `host` (a dotted IPv4 address, or a host name looked up within
// platform::kResolveWait) and `port` within `timeout`. False when the host is neither, the name
// is not known in time, the connection is refused or fails, or the time passes.
bool ConnectWithin(int socket, const std::string& host, int port, platform::Duration timeout);

// Sends all `size` bytes, continuing after short sends. False on an error or when the peer
// takes nothing within the bounds.
bool SendAll(int socket, const char* data, std::size_t size, const WaitBounds& bounds);

// Receives up to `size` bytes: the count (0 when the peer closed), or -1 on an error or when
// nothing arrives within the bounds.
ssize_t ReceiveSome(int socket, char* into, std::size_t size, const WaitBounds& bounds);

}  // namespace kvx::http::detail

#endif  // KVXCPS_HTTP_POST_SOCKET_H
