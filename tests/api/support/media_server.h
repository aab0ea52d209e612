// A fake media server for the API's tests, inside the test's own network namespace: a
// description (with DLNA image upload), empty service descriptions, SOAP on /ctl/cd and /ctl/cm
// answered by a handler the test gives, and any other path by the same handler. Found by
// discovery through a FakeSsdpDevice of its own, which announces it when it starts and says
// goodbye when it goes. A scripted peer serving one connection at a time, each request read
// whole, every wait bounded.
#ifndef KVXCPS_TESTS_API_SUPPORT_MEDIA_SERVER_H
#define KVXCPS_TESTS_API_SUPPORT_MEDIA_SERVER_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/fake_ssdp_device.h"
#include "common/markup.h"
#include "common/scripted_peer.h"
#include "common/soap_replies.h"

namespace kvx::test {

struct HttpRequest {
    std::string method;  // "GET", "POST"
    std::string target;  // "/ctl/cd"
    std::string action;  // the SOAP action's name, for a SOAP request
    std::string whole;   // head and body as received
    std::string body;
};

class MediaServer {
public:
    // Gives the whole reply (status line, head and body) for a request.
    using Handler = std::function<std::string(const HttpRequest&)>;

    MediaServer(std::string address, std::string udn, std::string name, Handler handler);
    ~MediaServer();
    MediaServer(const MediaServer&) = delete;
    MediaServer& operator=(const MediaServer&) = delete;

    std::string url(const std::string& path) const;
    // The SOAP requests received so far, in order.
    std::vector<HttpRequest> soapRequests() const;
    std::vector<HttpRequest> requests() const;

private:
    std::string answer(const HttpRequest& request);
    std::string description() const;

    std::string address_, udn_, name_;
    Handler handler_;
    ScriptedPeer peer_;
    std::unique_ptr<FakeSsdpDevice> ssdp_;
};

// The text of the argument element `name` of a SOAP request; "(absent)" when it has none.
std::string Argument(const std::string& request, const std::string& name);

}  // namespace kvx::test

#endif  // KVXCPS_TESTS_API_SUPPORT_MEDIA_SERVER_H
