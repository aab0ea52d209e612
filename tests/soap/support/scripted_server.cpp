/*
 * Acts out queued scripts for clients that connect, leaving the socket work to ScriptedPeer. For
 * each connection the peer's chooser calls next() and returns a handler that holds its own copy of
 * the script, which serve() then follows. The queue is shared between the test and the peer, so
 * lock_ guards it.
 */
#include "soap/support/scripted_server.h"

#include <algorithm>
#include <cstdio>

namespace kvx::test {
namespace {

constexpr auto kReadLimit = std::chrono::milliseconds(2000);
constexpr std::size_t kMaxRequestBytes = 16u << 20;
// How long a held connection stays open at most when the server is not stopped.
constexpr std::chrono::milliseconds kMaxHold{20'000};

}  // namespace

// The peer is declared after the queue and its mutex, so both exist before the chooser can run.
// Keep that member order.
ScriptedServer::ScriptedServer()
    : peer_(ScriptedPeer::Chooser(
                [this] { return [this, script = next()](PeerConnection& connection) { serve(connection, script); }; }),
            PeerOptions{.readLimit = kReadLimit, .maxRequestBytes = kMaxRequestBytes})
{}

ScriptedServer::~ScriptedServer()
{
    // The chooser and handlers use this object's members, so the stop comes before those are
    // destroyed.
    peer_.stop();
}

std::string ScriptedServer::url(const std::string& path) const
{
    return peer_.url(path);
}

void ScriptedServer::push(Script script)
{
    std::lock_guard lock(lock_);
    scripts_.push_back(std::move(script));
}

void ScriptedServer::reply(std::string bytes, std::size_t pieceBytes, std::chrono::milliseconds pause)
{
    Script script;
    script.reply = std::move(bytes);
    script.pieceBytes = pieceBytes;
    script.pause = pause;
    push(std::move(script));
}

std::vector<std::string> ScriptedServer::requests() const
{
    return peer_.requests();
}

std::size_t ScriptedServer::connections() const
{
    return peer_.accepted();
}

Script ScriptedServer::next()
{
    std::lock_guard lock(lock_);
    // With nothing queued, the default script reads the request and closes without sending a byte.
    if (scripts_.empty()) return {};
    Script script = scripts_.front();
    // Scripts A and B serve three connections as A, B, B. If B is pushed after A was already
    // served, A is still at the front and is served once more before B.
    if (scripts_.size() > 1) scripts_.pop_front();
    return script;
}

void ScriptedServer::serve(PeerConnection& connection, const Script& script)
{
    if (script.mode == Script::Mode::NoRead) {
        connection.hold(false, kMaxHold);
        return;
    }
    connection.readRequest();
    switch (script.mode) {
        case Script::Mode::CloseNow:
            return;
        case Script::Mode::Silent:
            connection.hold(false, kMaxHold);
            return;
        default:
            break;
    }
    connection.noDelay();
    // An empty reply makes this 0, but then the loop below is not entered. A 10-byte reply in
    // pieces of 4 goes out as 4, 4 and 2 bytes.
    const std::size_t piece = script.pieceBytes ? script.pieceBytes : script.reply.size();
    for (std::size_t at = 0; at < script.reply.size(); at += piece) {
        if (at > 0 && script.pause.count() > 0 && !connection.pause(script.pause)) return;
        if (!connection.send(std::string_view(script.reply).substr(at, piece))) return;
    }
    if (script.keepOpen) connection.hold(false, kMaxHold);
}

std::string httpReply(int status, const std::string& reason, const std::string& body, const std::string& extraHeaders)
{
    return HttpReply(status, reason, body, extraHeaders);
}

std::string chunkedReply(const std::string& body, std::size_t chunkBytes)
{
    std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nTransfer-Encoding: chunked\r\n\r\n";
    // chunkBytes must be above zero, or the position never advances. Sizes are written in
    // hexadecimal, so a 26-byte chunk starts with "1a".
    for (std::size_t at = 0; at < body.size(); at += chunkBytes) {
        const std::size_t n = std::min(chunkBytes, body.size() - at);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", n);
        out += size;
        out.append(body, at, n);
        out += "\r\n";
    }
    out += "0\r\n\r\n";
    return out;
}

}  // namespace kvx::test
