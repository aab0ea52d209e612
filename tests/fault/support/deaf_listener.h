// A TCP port on 127.0.0.1 that never answers a connection attempt: its listener's accept queue
// is full (two connections of its own that it never accepts), so the kernel drops every
// further SYN and a client's connect waits until its own bound ends it.
#ifndef KVXCPS_TESTS_FAULT_SUPPORT_DEAF_LISTENER_H
#define KVXCPS_TESTS_FAULT_SUPPORT_DEAF_LISTENER_H

#include <cstdint>
#include <string>

#include "platform/fd.h"

namespace kvx::test {

class DeafListener {
public:
    DeafListener();
    bool ok() const { return ok_; }
    uint16_t port() const { return port_; }
    std::string url(const std::string& path) const;

private:
    platform::UniqueFd listener_;
    platform::UniqueFd fillers_[2];
    uint16_t port_ = 0;
    bool ok_ = false;
};

}  // namespace kvx::test

#endif  // KVXCPS_TESTS_FAULT_SUPPORT_DEAF_LISTENER_H
