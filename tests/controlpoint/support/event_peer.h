// A media server's side of NOTIFY exchanges with the event server, driven from the thread that
// runs the event loop: after each piece it sends, it turns the loop, so that the server reads
// the pieces one by one as they would arrive in separate TCP segments. No thread, no sleep.
#ifndef KVXCPS_TESTS_CONTROLPOINT_SUPPORT_EVENT_PEER_H
#define KVXCPS_TESTS_CONTROLPOINT_SUPPORT_EVENT_PEER_H

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/event_loop.h"

namespace kvx::test {

class EventPeer {
public:
    // Connects from `source` (a loopback address) to 127.0.0.1:`port` and lets the loop accept
    // the connection.
    EventPeer(platform::EventLoop& loop, uint16_t port, const char* source = "127.0.0.1");
    ~EventPeer();
    EventPeer(const EventPeer&) = delete;
    EventPeer& operator=(const EventPeer&) = delete;

    bool connected() const { return fd_ >= 0; }
    // Sends the bytes, then turns the loop until the server has taken them in.
    void send(std::string_view bytes);
    // Turns the loop until `replies` reply heads (each ended by an empty line; the event server's
    // replies have no body) have come back in all, the server closed, or `limit` passed. Returns
    // every byte received so far.
    std::string receive(std::size_t replies = 1, std::chrono::milliseconds limit = std::chrono::seconds(2));
    // True once the server closed its side.
    bool closedByServer() const { return closed_; }

private:
    void readAvailable();

    platform::EventLoop& loop_;
    int fd_ = -1;
    std::string received_;
    bool closed_ = false;
};

// A whole exchange on a fresh connection: sends `request` cut at each of `cuts` (ascending
// offsets), then returns the first reply.
std::string Exchange(platform::EventLoop& loop, uint16_t port, std::string_view request,
                     const std::vector<std::size_t>& cuts = {});

}  // namespace kvx::test

#endif  // KVXCPS_TESTS_CONTROLPOINT_SUPPORT_EVENT_PEER_H
