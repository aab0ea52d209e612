// A TCP server on 127.0.0.1 for the exchange tests. Each accepted connection follows the next
// script in the queue (the last one repeats): it reads one request (head and Content-Length
// body), records it, and then answers as the script says: all at once, in pieces with pauses
// between them, not at all (the connection is held open until the server stops), or by closing.
// A scripted peer serving one connection at a time.
#ifndef KVXCPS_TESTS_SOAP_SUPPORT_SCRIPTED_SERVER_H
#define KVXCPS_TESTS_SOAP_SUPPORT_SCRIPTED_SERVER_H

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "common/scripted_peer.h"

namespace kvx::test {

struct Script {
    enum class Mode {
        Reply,     // write `reply`, then close (or hold, with keepOpen)
        Silent,    // read the request and never answer
        CloseNow,  // close right after reading the request
        NoRead,    // accept and neither read nor answer
    };
    Mode mode = Mode::Reply;
    std::string reply;
    std::size_t pieceBytes = 0;  // 0: the whole reply in one write
    std::chrono::milliseconds pause{0};
    bool keepOpen = false;  // after the reply, hold the connection open until the server stops
};

class ScriptedServer {
public:
    ScriptedServer();
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    uint16_t port() const { return peer_.port(); }
    std::string url(const std::string& path) const;

    void push(Script script);
    // Shorthand for a Reply script.
    void reply(std::string bytes, std::size_t pieceBytes = 0, std::chrono::milliseconds pause = {});

    std::vector<std::string> requests() const;
    std::size_t connections() const;

private:
    Script next();
    void serve(PeerConnection& connection, const Script& script);

    mutable std::mutex lock_;
    std::deque<Script> scripts_;
    ScriptedPeer peer_;
};

// An HTTP reply with a status line, the given extra header lines and a Content-Length body.
std::string httpReply(int status, const std::string& reason, const std::string& body,
                      const std::string& extraHeaders = "Content-Type: text/xml; charset=\"utf-8\"\r\n");
// The same body in chunked transfer coding, in chunks of at most `chunkBytes`.
std::string chunkedReply(const std::string& body, std::size_t chunkBytes);

}  // namespace kvx::test

#endif  // KVXCPS_TESTS_SOAP_SUPPORT_SCRIPTED_SERVER_H
