// A media server's SSDP side for tests, inside the test's own network namespace: it answers
// every M-SEARCH it sees with a search reply for its LOCATION, and can multicast NOTIFYs.
#ifndef KVXCPS_TESTS_COMMON_FAKE_SSDP_DEVICE_H
#define KVXCPS_TESTS_COMMON_FAKE_SSDP_DEVICE_H

#include <atomic>
#include <string>
#include <thread>

namespace kvx::test {

class FakeSsdpDevice {
public:
    // `address` is the dotted local address it answers from (the host of `location`).
    FakeSsdpDevice(std::string address, std::string udn, std::string location, int maxAge = 1800);
    ~FakeSsdpDevice();
    FakeSsdpDevice(const FakeSsdpDevice&) = delete;
    FakeSsdpDevice& operator=(const FakeSsdpDevice&) = delete;

    bool ok() const { return listener_ >= 0 && sender_ >= 0; }
    int searchesAnswered() const { return answered_.load(); }
    void notifyAlive();
    void notifyByebye();
    // Whether searches are answered (on by default).
    void answerSearches(bool on) { answering_ = on; }

private:
    void run();
    void sendTo(const std::string& text, const char* host, uint16_t port);

    std::string address_, udn_, location_;
    int maxAge_;
    int listener_ = -1;
    int sender_ = -1;
    int stopPipe_[2] = {-1, -1};
    std::atomic<int> answered_{0};
    std::atomic<bool> answering_{true};
    std::thread thread_;
};

}  // namespace kvx::test

#endif  // KVXCPS_TESTS_COMMON_FAKE_SSDP_DEVICE_H
