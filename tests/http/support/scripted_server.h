// A TCP server on 127.0.0.1 that answers each connection with a script: the reply in parts,
// each sent after a pause (so that the client receives them separately), and then a close, a
// reset, or a connection held open without a word. It records every request it read. A scripted
// peer serving one connection at a time; every wait is bounded and ends at destruction.
#ifndef KVXCPS_TESTS_HTTP_SUPPORT_SCRIPTED_SERVER_H
#define KVXCPS_TESTS_HTTP_SUPPORT_SCRIPTED_SERVER_H

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/scripted_peer.h"

namespace kvx::test {

class ScriptedServer {
public:
    struct Part {
        std::string bytes;
        std::chrono::milliseconds pauseBefore{0};
    };
    // After the parts: close; reset (RST); or hold the connection open without a word until the
    // client closes it (or, with readRequest false, until the server stops).
    enum class Ending { Close, Reset, Hold };
    struct Script {
        std::vector<Part> parts;
        Ending ending = Ending::Close;
        bool readRequest = true;  // false: never read from the connection
    };

    // A script that sends `reply` in one piece and closes.
    static Script Whole(std::string reply);
    // A script that sends `reply` cut at the given offsets, pausing before every part but the
    // first, and closes.
    static Script Split(const std::string& reply, const std::vector<std::size_t>& cuts,
                        std::chrono::milliseconds pause = std::chrono::milliseconds(15));

    ScriptedServer();
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    uint16_t port() const { return peer_.port(); }
    std::string url(const std::string& path) const;

    // The script for every connection accepted from now on.
    void setScript(Script script);
    // The requests read so far, whole (head and Content-Length body), in order.
    std::vector<std::string> requests() const;
    // Waits (at most `limit`) until `count` connections have been served to their end.
    bool waitServed(std::size_t count, std::chrono::milliseconds limit) const;

private:
    void serve(PeerConnection& connection);

    mutable std::mutex lock_;
    Script script_;
    ScriptedPeer peer_;
};

}  // namespace kvx::test

#endif  // KVXCPS_TESTS_HTTP_SUPPORT_SCRIPTED_SERVER_H
