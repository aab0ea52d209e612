// A misbehaving HTTP server on 127.0.0.1 for fault tests: each connection it accepts is served
// with the next fault of its queue (the default fault once the queue is empty), shaped around
// the reply a good server would give (a status 200 head with the given header lines and body).
// A scripted peer with a thread for every connection; every wait is bounded and ends when the
// client closes or the server is destroyed. Nothing is held in memory beyond one block: the 100 MB
// reply is streamed.
#ifndef KVXCPS_TESTS_FAULT_SUPPORT_MISBEHAVING_SERVER_H
#define KVXCPS_TESTS_FAULT_SUPPORT_MISBEHAVING_SERVER_H

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/scripted_peer.h"

namespace kvx::test {

enum class Fault {
    Good,              // the whole reply, then close
    Silent,            // accepts and never reads or answers
    HalfHead,          // reads the request, sends half of the reply head, then stalls
    CloseMidBody,      // a chunked reply closed in the middle of its first chunk
    LongerBody,        // the body and as much again of junk after it, then the connection held open
    ShorterBody,       // a Content-Length of the body, half of it, then close
    EndlessChunkLine,  // a chunked head, then a chunk-size line that never ends (streamed)
    Reset,             // the head and half of the body, then a reset (SO_LINGER 0)
    Huge,              // a 100 MB body with its Content-Length, streamed
    // Not in AllFaults(): the whole body in one chunk, then the connection held open without the
    // last chunk.
    StallAfterBody,
};

// Every fault but Good, in the order above: the table the tests run through each layer.
const std::vector<Fault>& AllFaults();
const char* FaultName(Fault fault);
// The enumerator's name ("HalfHead"), for test names.
const char* FaultId(Fault fault);
// The faults that end by themselves, without a time bound of the client having to pass.
bool EndsByItself(Fault fault);
// AllFaults() without those that stall.
std::vector<Fault> SelfEndingFaults();

// The size of the Huge body and its byte at `offset`, so that a download can be checked.
inline constexpr uint64_t kHugeBodyBytes = 100ull * 1024 * 1024;
char HugeBodyByte(uint64_t offset);

class MisbehavingServer {
public:
    // The good reply: status 200, `headers` (lines each ended by CR LF), Content-Length, `body`.
    explicit MisbehavingServer(std::string body, std::string headers = "Content-Type: text/xml\r\n");
    ~MisbehavingServer();
    MisbehavingServer(const MisbehavingServer&) = delete;
    MisbehavingServer& operator=(const MisbehavingServer&) = delete;

    bool ok() const { return peer_.ok(); }
    uint16_t port() const { return peer_.port(); }
    std::string url(const std::string& path) const;

    // The fault for connections once the queue is empty (Good at first).
    void setFault(Fault fault);
    // The faults for the next connections, one each, in order.
    void queue(std::vector<Fault> faults);
    // The good reply's body for requests whose target is `path` (others get the default body).
    void setBody(const std::string& path, std::string body);

    std::size_t accepted() const;
    // Waits until every accepted connection has ended; false when `limit` passes first.
    bool waitIdle(std::chrono::milliseconds limit) const;
    // Body bytes of Huge replies that clients took in (sent or buffered by the kernel): below
    // kHugeBodyBytes when a client stopped at its size limit.
    uint64_t hugeBytesSent() const;
    // Requests read so far (head and Content-Length body), in order.
    std::vector<std::string> requests() const;

private:
    struct Reply {
        std::string head;  // status line and header lines, the empty line included
        std::string body;
    };
    void serve(PeerConnection& connection, Fault fault);
    Fault nextFault();
    // The reply a good server gives to `request`, framed for `fault`.
    Reply replyFor(Fault fault, const std::string& request) const;

    mutable std::mutex lock_;
    std::deque<Fault> queue_;
    Fault fault_ = Fault::Good;
    std::string body_, headers_;
    std::map<std::string, std::string> bodies_;
    uint64_t hugeBytesSent_ = 0;
    ScriptedPeer peer_;
};

}  // namespace kvx::test

#endif  // KVXCPS_TESTS_FAULT_SUPPORT_MISBEHAVING_SERVER_H
