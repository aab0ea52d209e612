/*
 * Requests flow from the scripted peer's thread into answer(), which looks the path up in replies_
 * under lock_ and returns the bytes to send, while tests fill that table from their own thread.
 * The peer keeps the request record under a lock of its own.
 */
#include "common/fake_http_server.h"

namespace kvx::test {

FakeHttpServer::FakeHttpServer(const std::string& address)
    : peer_(ScriptedPeer::Answer([this](const std::string& request) { return answer(request); }),
            PeerOptions{.address = address})
{}

FakeHttpServer::~FakeHttpServer()
{
    // The peer's handler calls answer() on this object, so its thread is joined before any member
    // goes.
    peer_.stop();
}

std::string FakeHttpServer::url(const std::string& path) const
{
    return peer_.url(path);
}

void FakeHttpServer::reply(const std::string& path, std::string bytes)
{
    std::lock_guard lock(lock_);
    replies_[path] = std::move(bytes);
}

void FakeHttpServer::serve(const std::string& path, const std::string& body, const std::string& type)
{
    reply(path, "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n\r\n" + body);
}

std::string FakeHttpServer::response(int status, const std::string& reason, const std::string& body)
{
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

std::vector<std::string> FakeHttpServer::requests() const
{
    return peer_.requests();
}

std::size_t FakeHttpServer::requestCount(const std::string& path) const
{
    std::size_t count = 0;
    // The surrounding spaces and the version make the whole target match: counting /a skips a
    // request for /a/b.
    for (const auto& request : requests())
        if (request.find(" " + path + " HTTP/1.1\r\n") != std::string::npos) ++count;
    return count;
}

std::string FakeHttpServer::answer(const std::string& request) const
{
    std::lock_guard lock(lock_);
    const auto it = replies_.find(RequestPath(request));
    return it != replies_.end() ? it->second : response(404, "Not Found", "");
}

}  // namespace kvx::test
