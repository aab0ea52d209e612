// A test listener on the SSDP group: sees every M-SEARCH the code under test multicasts inside
// the test's own network namespace.
#ifndef KVXCPS_TESTS_COMMON_SSDP_CAPTURE_H
#define KVXCPS_TESTS_COMMON_SSDP_CAPTURE_H

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace kvx::test {

struct Datagram {
    std::string bytes;
    std::string source;  // dotted sender address
};

class SsdpCapture {
public:
    // Binds 0.0.0.0:`port` with address reuse and joins 239.255.255.250 on each of `interfaces`
    // (dotted addresses).
    SsdpCapture(const std::vector<std::string>& interfaces, uint16_t port = 1900);
    ~SsdpCapture();
    bool ok() const { return fd_ >= 0; }
    // Datagrams that arrive within `window` (stops early once `atLeast` have come).
    std::vector<Datagram> receive(std::chrono::milliseconds window, std::size_t atLeast = SIZE_MAX);

private:
    int fd_ = -1;
};

}  // namespace kvx::test

#endif  // KVXCPS_TESTS_COMMON_SSDP_CAPTURE_H
