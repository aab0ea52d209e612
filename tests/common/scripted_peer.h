// The one scripted HTTP peer of the tests: it listens on an address of the test's own (port
// chosen by the system), accepts, and hands every connection to the handler its owner gave.
// A handler (the same one for every connection, or one chosen on accept) reads a request whole, answers it (from a
// table of replies, a callback, or a script of its own: in parts, held back, cut short, reset) through the connection's
// bounded calls; the peer records every request read. Connections are served one at a time on the accept thread, by a
// small pool of workers, or each on a thread of its own.
//
// Every wait of a connection is bounded and ends when the peer stops. An owner whose handler
// reaches into its own members calls stop() first thing in its destructor.
#ifndef KVXCPS_TESTS_COMMON_SCRIPTED_PEER_H
#define KVXCPS_TESTS_COMMON_SCRIPTED_PEER_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/fd.h"

namespace kvx::test {

class ScriptedPeer;

// One accepted connection, as the handler sees it. Closed when the handler returns (or earlier,
// by close()).
class PeerConnection {
public:
    int fd() const { return fd_.get(); }
    // Reads one request (head and Content-Length body), records it with the peer and returns
    // it; what came when the client closed, the peer stopped or the peer's read limits passed.
    std::string readRequest();
    // Sends all of `bytes`; false when the client went away or the peer stopped.
    bool send(std::string_view bytes);
    // Waits `pause`; false when the peer stopped meanwhile.
    bool pause(std::chrono::milliseconds pause) const;
    // Keeps the connection open without a word until the client closes it (when `watchClient`),
    // the peer stops, or `limit` passes. Nothing is read, so the client's bytes are never
    // drained either. True when the client closed (or broke) the connection meanwhile.
    bool hold(bool watchClient, std::chrono::milliseconds limit) const;
    // After the handler, the connection ends with a reset (RST) instead of a close.
    void resetOnClose() const;
    void noDelay() const;
    void close() { fd_.reset(); }

private:
    friend class ScriptedPeer;
    PeerConnection(ScriptedPeer& peer, platform::UniqueFd fd) : peer_(peer), fd_(std::move(fd)) {}
    ScriptedPeer& peer_;
    platform::UniqueFd fd_;
};

struct PeerOptions {
    enum class Threads {
        Serial,         // one connection at a time, on the accept thread
        Pool,           // `workers` threads, each serving one connection at a time
        PerConnection,  // a thread for every connection
    };
    std::string address = "127.0.0.1";
    Threads threads = Threads::Serial;
    int workers = 4;
    int backlog = 16;
    // How long a request may take to arrive, and its size at most.
    std::chrono::milliseconds readLimit{3000};
    std::size_t maxRequestBytes = 1u << 20;
};

class ScriptedPeer {
public:
    using Handler = std::function<void(PeerConnection&)>;
    // Chooses the handler of a connection as it is accepted, on the accept thread, so that
    // connections take their scripts in the order they came.
    using Chooser = std::function<Handler()>;
    // The reply to a request (its whole bytes); an empty reply closes without answering.
    using Responder = std::function<std::string(const std::string& request)>;

    ScriptedPeer(Handler handler, PeerOptions options = {});
    ScriptedPeer(Chooser chooser, PeerOptions options);
    ~ScriptedPeer();
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    // A handler that reads the request and sends what `responder` gives.
    static Handler Answer(Responder responder);

    bool ok() const { return listener_.valid(); }
    uint16_t port() const { return port_; }
    const std::string& address() const { return options_.address; }
    std::string url(const std::string& path) const;

    // Requests read so far, whole (head and body), in order.
    std::vector<std::string> requests() const;
    std::size_t accepted() const;
    // Waits until every accepted connection has ended; false when `limit` passes first.
    bool waitIdle(std::chrono::milliseconds limit) const;
    // Waits until `count` connections have ended; false when `limit` passes first.
    bool waitServed(std::size_t count, std::chrono::milliseconds limit) const;
    // Ends every wait of the connections, then joins the peer's threads. Idempotent.
    void stop();

private:
    friend class PeerConnection;
    void acceptLoop();
    void workLoop();
    void serve(platform::UniqueFd client, const Handler& handler);
    // Waits for `events` on `fd` or for stop; fd's revents, or 0 when stopped or timed out.
    short waitFor(int fd, short events, std::chrono::milliseconds limit) const;
    std::string read(int fd, std::chrono::milliseconds limit) const;

    PeerOptions options_;
    Chooser chooser_;
    platform::UniqueFd listener_;
    platform::UniqueFd stopRead_, stopWrite_;
    uint16_t port_ = 0;
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    std::deque<std::pair<platform::UniqueFd, Handler>> queued_;  // accepted, waiting for a worker
    std::vector<std::string> requests_;
    std::size_t accepted_ = 0;
    std::size_t served_ = 0;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

// A reply with a status line, `headers` (lines each ended by CR LF) and a Content-Length body.
std::string HttpReply(int status, const std::string& reason, const std::string& body, const std::string& headers = "");
// The request target of a request line ("SUBSCRIBE /evt/cd HTTP/1.1" gives "/evt/cd").
std::string RequestPath(const std::string& request);
// The value of a header line of a request or reply, "" when absent (names in any case).
std::string HeaderValue(const std::string& message, const std::string& name);
// Reads one message (head and Content-Length body) from a connection of the test's own: until
// it is whole, the peer closes, `limit` passes or 1 MB came.
std::string ReadMessage(int fd, std::chrono::milliseconds limit);
// Sends all of `bytes` on a blocking socket; false when the peer went away.
bool SendAll(int fd, std::string_view bytes);

}  // namespace kvx::test

#endif  // KVXCPS_TESTS_COMMON_SCRIPTED_PEER_H
