// A small HTTP server on 127.0.0.1 for tests: answers each request path with given raw bytes
// from its table and records every request it receives. A scripted peer serving one connection
// at a time.
#ifndef KVXCPS_TESTS_COMMON_FAKE_HTTP_SERVER_H
#define KVXCPS_TESTS_COMMON_FAKE_HTTP_SERVER_H

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/scripted_peer.h"

namespace kvx::test {

class FakeHttpServer {
public:
    // Listens on `address` (dotted), port chosen by the system.
    explicit FakeHttpServer(const std::string& address = "127.0.0.1");
    ~FakeHttpServer();
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    uint16_t port() const { return peer_.port(); }
    std::string url(const std::string& path) const;

    // The raw reply for a path (the request line's target); unknown paths get a 404.
    void reply(const std::string& path, std::string bytes);
    // A 200 reply with a Content-Length body.
    void serve(const std::string& path, const std::string& body, const std::string& type = "text/xml");
    // Requests received so far, whole (head and body), in order.
    std::vector<std::string> requests() const;
    std::size_t requestCount(const std::string& path) const;

    // A reply with a status line and Content-Length body.
    static std::string response(int status, const std::string& reason, const std::string& body);

private:
    std::string answer(const std::string& request) const;

    mutable std::mutex lock_;
    std::map<std::string, std::string> replies_;
    ScriptedPeer peer_;
};

}  // namespace kvx::test

#endif  // KVXCPS_TESTS_COMMON_FAKE_HTTP_SERVER_H
