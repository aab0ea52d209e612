// Loopback peers for the HTTP client and server tests. Everything here is non-blocking and is
// driven from the test thread between turns of the loop under test (pumpUntil), so that a test
// runs without sleeps and without threads unless it wants one.
#ifndef KVXCPS_TESTS_PLATFORM_SUPPORT_HTTP_FAKES_H
#define KVXCPS_TESTS_PLATFORM_SUPPORT_HTTP_FAKES_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/event_loop.h"
#include "platform/fd.h"

namespace kvx::platform::fakes {

// 127.0.0.1 in network order.
uint32_t loopbackAddress();

// Runs turns of `loop` (and `step` after each) until `done` holds. Bounded: gives up after
// `limit` of real time. Returns whether `done` held.
bool pumpUntil(EventLoop& loop, const std::function<bool()>& done, const std::function<void()>& step = {},
               std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

// Runs `turns` turns of `loop` (and `step`), for checks that something does NOT happen.
void pumpTurns(EventLoop& loop, int turns, const std::function<void()>& step = {});

// What the fake server does once a request is in (its head, and as many body bytes as its
// Content-Length says).
struct FakeScript {
    enum class Action {
        Reply,  // write `reply`; then close when closeAfterReply
        Stall,  // read the request and never answer; keep the connection open
        Reset,  // write `reply` (may be empty), then reset the connection
    };
    Action action = Action::Reply;
    std::string reply;
    bool closeAfterReply = true;
};

// A listening socket on 127.0.0.1 (or another loopback address), port chosen by the system,
// stepped by step().
class FakeHttpServer {
public:
    explicit FakeHttpServer(FakeScript script = {}, uint32_t address = loopbackAddress());
    ~FakeHttpServer();
    uint16_t port() const { return port_; }
    void setScript(FakeScript script) { script_ = std::move(script); }

    // Accepts, reads, answers, writes pending bytes. Never blocks.
    void step();

    // The bytes received on each connection, in the order the connections were accepted.
    const std::vector<std::string>& requests() const { return requests_; }
    std::size_t openConnections() const { return connections_.size(); }

private:
    struct Connection;
    void act(Connection& connection);
    bool flush(Connection& connection);

    FakeScript script_;
    UniqueFd listener_;
    uint16_t port_ = 0;
    std::vector<std::string> requests_;
    std::vector<std::unique_ptr<Connection>> connections_;
};

// The client end of one loopback TCP connection, for server tests.
class TestPeer {
public:
    explicit TestPeer(uint16_t port);
    bool connected() const { return fd_.valid(); }
    // Writes all of `bytes` (bounded wait for room). False when the connection broke.
    bool send(std::string_view bytes);
    // Reads what has arrived; notes the end of the stream or a reset.
    void poll();
    const std::string& received() const { return received_; }
    bool closedByServer() const { return eof_ || reset_; }
    bool wasReset() const { return reset_; }
    void shutdownWrite();
    void close() { fd_.reset(); }

private:
    UniqueFd fd_;
    std::string received_;
    bool eof_ = false;
    bool reset_ = false;
};

}  // namespace kvx::platform::fakes

#endif  // KVXCPS_TESTS_PLATFORM_SUPPORT_HTTP_FAKES_H
