/*
 * Turns a reply into timed parts and plays them to each connection that the peer hands to the
 * callback. Whole and Split build a script, setScript stores it under lock_, and serve works
 * through its own copy. Request records and the count of served connections stay with peer_.
 */
#include "http/support/scripted_server.h"

namespace kvx::test {
namespace {

// Requests up to a large upload's are read whole.
constexpr std::size_t kMaxRequestBytes = 64u << 20;
// A held connection is let go after this long even if the test never ends it.
constexpr auto kMaxHold = std::chrono::milliseconds(20'000);

}  // namespace

ScriptedServer::Script ScriptedServer::Whole(std::string reply)
{
    Script script;
    script.parts.push_back({std::move(reply), std::chrono::milliseconds(0)});
    return script;
}

ScriptedServer::Script ScriptedServer::Split(const std::string& reply, const std::vector<std::size_t>& cuts,
                                             std::chrono::milliseconds pause)
{
    Script script;
    std::size_t from = 0;
    for (const std::size_t cut : cuts) {
        // Cuts must rise and fall inside the reply, so no part is empty: 10 bytes with cuts 4, 4,
        // 12 give bytes 0-3 and 4-9.
        if (cut <= from || cut >= reply.size()) continue;
        script.parts.push_back({reply.substr(from, cut - from), from == 0 ? std::chrono::milliseconds(0) : pause});
        from = cut;
    }
    script.parts.push_back({reply.substr(from), from == 0 ? std::chrono::milliseconds(0) : pause});
    return script;
}

ScriptedServer::ScriptedServer()
    : peer_([this](PeerConnection& connection) { serve(connection); }, PeerOptions{.maxRequestBytes = kMaxRequestBytes})
{}

ScriptedServer::~ScriptedServer()
{
    // The callback uses lock_ and script_, so the peer is stopped while both still exist.
    peer_.stop();
}

std::string ScriptedServer::url(const std::string& path) const
{
    return peer_.url(path);
}

void ScriptedServer::setScript(Script script)
{
    std::lock_guard lock(lock_);
    script_ = std::move(script);
}

std::vector<std::string> ScriptedServer::requests() const
{
    return peer_.requests();
}

bool ScriptedServer::waitServed(std::size_t count, std::chrono::milliseconds limit) const
{
    return peer_.waitServed(count, limit);
}

void ScriptedServer::serve(PeerConnection& connection)
{
    Script script;
    {
        std::lock_guard lock(lock_);
        // Copied so that setScript need not wait through pauses and sends; a connection under way
        // keeps its old script.
        script = script_;
    }
    connection.noDelay();
    if (script.readRequest) connection.readRequest();
    bool stopping = false;
    for (const Part& part : script.parts) {
        // An interrupted pause also rules out the hold below, whereas a failed send only drops the
        // remaining parts.
        if (part.pauseBefore.count() > 0 && !connection.pause(part.pauseBefore)) {
            stopping = true;
            break;
        }
        if (!connection.send(part.bytes)) break;
    }
    if (script.ending == Ending::Hold && !stopping) connection.hold(script.readRequest, kMaxHold);
    if (script.ending == Ending::Reset) connection.resetOnClose();
}

}  // namespace kvx::test
