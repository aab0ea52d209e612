// A whole media server for the concurrency tests, on an address of the test's own namespace:
// SSDP (search replies, alive and byebye NOTIFYs), the device and service descriptions, the
// ContentDirectory and ConnectionManager actions that the tests call, event subscriptions, and
// SystemUpdateID notifications to the subscriber. Its answers carry values of its own (derived
// from its index), so a test can tell which server a reply came from.
//
// Threads: a scripted peer with a small pool of workers, each handling one connection at a
// time; every method may be called from any thread.
#ifndef KVXCPS_TESTS_COMPONENT_SUPPORT_CONCURRENCY_SERVER_H
#define KVXCPS_TESTS_COMPONENT_SUPPORT_CONCURRENCY_SERVER_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "common/fake_ssdp_device.h"
#include "common/scripted_peer.h"

namespace kvx::test {

// The values server `index` answers with.
struct ServerValues {
    static std::string Udn(int index);
    // The index of the server whose UDN is `udn`; -1 for another text.
    static int IndexOf(const std::string& udn);
    static uint32_t SystemUpdateId(int index) { return 7000u + static_cast<uint32_t>(index); }
    static std::string SourceProtocolInfo(int index);
    static std::string BrowseResult(int index);
    // Event values of server `index` are index * kEventStride + n.
    static constexpr uint32_t kEventStride = 100000;
};

class ConcurrencyServer {
public:
    ConcurrencyServer(int index, const std::string& address);
    ~ConcurrencyServer();
    ConcurrencyServer(const ConcurrencyServer&) = delete;
    ConcurrencyServer& operator=(const ConcurrencyServer&) = delete;

    bool ok() const;
    int index() const { return index_; }
    const std::string& udn() const { return udn_; }
    std::string location() const;

    void announce() { ssdp_->notifyAlive(); }
    void leave() { ssdp_->notifyByebye(); }
    // Whether M-SEARCHes are answered (on by default). Off, the server is found only when it
    // announces itself, so a test decides when it comes.
    void answerSearches(bool on) { ssdp_->answerSearches(on); }
    // How long each action reply is held back, so that actions stay in flight for a while.
    void setActionDelay(std::chrono::milliseconds delay) { actionDelayMs_ = static_cast<int>(delay.count()); }

    // Sends a SystemUpdateID NOTIFY with `value` to the latest ContentDirectory subscriber.
    // Returns the reply's status code, 0 when there is no subscriber or no reply came.
    int notifySystemUpdateId(uint32_t value);
    int actionsAnswered() const { return actionsAnswered_.load(); }
    int subscriptionsGranted() const { return subscriptionsGranted_.load(); }

private:
    std::string answer(const std::string& request);
    std::string answerAction(const std::string& request);
    std::string answerSubscribe(const std::string& request);

    int index_;
    std::string address_;
    std::string udn_;
    std::atomic<int> actionDelayMs_{0};
    std::atomic<int> actionsAnswered_{0};
    std::atomic<int> subscriptionsGranted_{0};

    std::mutex lock_;
    std::string callback_;  // the latest ContentDirectory subscription's callback URL and SID
    std::string sid_;
    int subscriptions_ = 0;

    ScriptedPeer peer_;
    std::unique_ptr<FakeSsdpDevice> ssdp_;
};

}  // namespace kvx::test

#endif  // KVXCPS_TESTS_COMPONENT_SUPPORT_CONCURRENCY_SERVER_H
