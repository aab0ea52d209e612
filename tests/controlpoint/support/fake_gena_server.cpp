/*
 * HTTP replies are produced in a peer's connection callback while the test changes the script from
 * its own thread. Each request takes the same path: read, wait while held, copy both callbacks,
 * answer, close, then run the after-reply callback. The hold flag, the stop flag and the callbacks
 * share one mutex, and a condition variable wakes a held reply. A separate blocking client sends
 * single requests the other way.
 */
#include "controlpoint/support/fake_gena_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace kvx::test {
namespace {

constexpr auto kReadLimit = std::chrono::milliseconds(2000);
// A held reply waits at most this long for release(), so that a test that forgets to release
// cannot hang.
constexpr auto kMaxHold = std::chrono::seconds(30);

}  // namespace

// peer_ is the last member, so the mutex, flags and callbacks that handle() uses exist before a
// connection can reach it.
FakeGenaServer::FakeGenaServer(const std::string& address)
    : peer_([this](PeerConnection& connection) { handle(connection); },
            PeerOptions{.address = address, .readLimit = kReadLimit})
{}

FakeGenaServer::~FakeGenaServer()
{
    {
        std::lock_guard lock(lock_);
        // This ends a hold even if release() was not called. Setting it under the lock keeps a
        // handler from testing its condition, missing the change and sleeping through the
        // notification.
        stopping_ = true;
    }
    released_.notify_all();
    peer_.stop();
}

std::string FakeGenaServer::url(const std::string& path) const
{
    return peer_.url(path);
}

void FakeGenaServer::setResponder(Responder responder)
{
    std::lock_guard lock(lock_);
    responder_ = std::move(responder);
}

void FakeGenaServer::setAfterReply(AfterReply afterReply)
{
    std::lock_guard lock(lock_);
    afterReply_ = std::move(afterReply);
}

void FakeGenaServer::hold()
{
    std::lock_guard lock(lock_);
    held_ = true;
}

void FakeGenaServer::release()
{
    {
        std::lock_guard lock(lock_);
        held_ = false;
    }
    released_.notify_all();
}

std::vector<std::string> FakeGenaServer::requests() const
{
    return peer_.requests();
}

std::size_t FakeGenaServer::requestCount() const
{
    return peer_.requests().size();
}

std::vector<std::string> FakeGenaServer::requestsFor(const std::string& path) const
{
    std::vector<std::string> matching;
    for (const std::string& request : requests())
        if (RequestPath(request) == path) matching.push_back(request);
    return matching;
}

std::string FakeGenaServer::Granted(const std::string& sid, const std::string& timeout)
{
    std::string reply = "HTTP/1.1 200 OK\r\nSERVER: Linux/6 UPnP/1.0 Fake/1.0\r\nCONTENT-LENGTH: 0\r\n";
    if (!sid.empty()) reply += "SID: " + sid + "\r\n";
    if (!timeout.empty()) reply += "TIMEOUT: " + timeout + "\r\n";
    // The empty line ending the head goes on last, so leaving out either optional header still
    // gives a complete reply.
    return reply + "\r\n";
}

std::string FakeGenaServer::Status(int code, const std::string& reason)
{
    return "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\nContent-Length: 0\r\n\r\n";
}

void FakeGenaServer::handle(PeerConnection& connection)
{
    const std::string request = connection.readRequest();
    Responder responder;
    AfterReply afterReply;
    {
        std::unique_lock lock(lock_);
        // Waiting gives up the lock, so release() and the setters can run. The callbacks are
        // copied only afterwards, so a responder set during a hold answers the request being held.
        released_.wait_for(lock, kMaxHold, [this] { return !held_ || stopping_; });
        responder = responder_;
        afterReply = afterReply_;
    }
    // The lock is no longer held here, so a responder can call hold() or a setter without
    // deadlocking.
    const std::string reply = responder ? responder(request) : Status(412, "Precondition Failed");
    connection.send(reply);
    connection.close();
    if (afterReply) afterReply(request);
}

std::string SendRequest(const std::string& address, uint16_t port, const std::string& request, int limitMs)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = inet_addr(address.c_str());
    std::string reply;
    // A failed connection gives an empty string, just as a peer that closes without answering
    // does.
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
        SendAll(fd, request);
        reply = ReadMessage(fd, std::chrono::milliseconds(limitMs));
    }
    close(fd);
    return reply;
}

}  // namespace kvx::test
