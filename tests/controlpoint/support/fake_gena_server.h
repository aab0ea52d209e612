// The HTTP side of a media server for subscription tests: answers each request it receives with
// the bytes a responder gives, records every request, can hold its replies back until the test
// lets them go, and can act after a reply (to send a NOTIFY, as servers do right after granting
// a subscription). A scripted peer handling one connection at a time.
#ifndef KVXCPS_TESTS_CONTROLPOINT_SUPPORT_FAKE_GENA_SERVER_H
#define KVXCPS_TESTS_CONTROLPOINT_SUPPORT_FAKE_GENA_SERVER_H

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/scripted_peer.h"

namespace kvx::test {

class FakeGenaServer {
public:
    // Gives the reply for a request (its whole bytes); an empty reply closes the connection
    // without answering. Called on the server's thread.
    using Responder = std::function<std::string(const std::string& request)>;
    // Called on the server's thread after a reply was sent and the connection closed.
    using AfterReply = std::function<void(const std::string& request)>;

    // Listens on `address` (dotted), port chosen by the system. Until a responder is set, every
    // request is answered "412 Precondition Failed".
    explicit FakeGenaServer(const std::string& address = "127.0.0.1");
    ~FakeGenaServer();
    FakeGenaServer(const FakeGenaServer&) = delete;
    FakeGenaServer& operator=(const FakeGenaServer&) = delete;

    uint16_t port() const { return peer_.port(); }
    std::string url(const std::string& path) const;

    void setResponder(Responder responder);
    void setAfterReply(AfterReply afterReply);
    // While held, each request is read and recorded, and its reply waits for release().
    void hold();
    void release();

    std::vector<std::string> requests() const;
    std::size_t requestCount() const;
    // Requests whose request line names `path`.
    std::vector<std::string> requestsFor(const std::string& path) const;

    // A 2xx SUBSCRIBE reply as gerbera writes it, with the given SID and TIMEOUT lines
    // (each left out when empty).
    static std::string Granted(const std::string& sid, const std::string& timeout);
    // A reply with a status line and an empty body.
    static std::string Status(int code, const std::string& reason);

private:
    void handle(PeerConnection& connection);

    mutable std::mutex lock_;
    std::condition_variable released_;
    bool held_ = false;
    bool stopping_ = false;
    Responder responder_;
    AfterReply afterReply_;
    ScriptedPeer peer_;
};

// Sends `request` to address:port on a connection of its own and returns everything that came
// back until the peer closed, a complete reply head arrived (with its Content-Length body), or
// `limitMs` passed. For threads other than the loop's: it blocks.
std::string SendRequest(const std::string& address, uint16_t port, const std::string& request, int limitMs = 2000);

}  // namespace kvx::test

#endif  // KVXCPS_TESTS_CONTROLPOINT_SUPPORT_FAKE_GENA_SERVER_H
