// Event notifications: bytes of NOTIFY requests into the request parser (HttpMessageParser,
// with the event server's limits) and on into the handler that the event server installs on
// each connection (CPMSEventConnectionHandler, CPMSOnEventNotify), over up to three fake
// connections from two peers, against a control point without a network side that holds the
// gerbera-like server of support/memory_devices.h with both services subscribed.
//
// The input is a script of records (support/memory_records.h). Control byte, low two bits:
//   0  the payload arrives on connection (bits 2-3, modulo 3), fed to its parser as the event
//      server feeds it: the head call when a body is to come, the complete call, the next
//      request of the connection after that;
//   1  the clock moves by kSteps[bits 2-3] and the loop turns (held NOTIFYs time out);
//   2  a SUBSCRIBE to peer (bit 2) starts (bit 3 set) or its reply was handled (bit 3 clear:
//      the NOTIFYs held for it are answered);
//   3  the device leaves (a byebye), so its subscriptions are unknown from then on.
// At the end the holds run out and every SUBSCRIBE reply is in.
//
// Checks: a connection receives only the replies the event server sends (100 Continue, 417,
// and the 200, 400 and 412 replies), none after it was closed, and at the end exactly one
// final reply per complete request unless it was closed; callbacks get a text for the
// service that was named.
#include <arpa/inet.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "controlpoint/description.h"
#include "controlpoint/discovery.h"
#include "controlpoint/event_notify.h"
#include "controlpoint/eventing.h"
#include "platform/http_message.h"
#include "platform/http_server.h"
#include "platform/text.h"
#include "support/memory_check.h"
#include "support/memory_control_point.h"
#include "support/memory_devices.h"
#include "support/memory_records.h"

namespace {

using kvx::fuzz::Check;
namespace cp = kvx::cp;
namespace platform = kvx::platform;
using namespace std::chrono_literals;

constexpr platform::Duration kSteps[4] = {1ms, 1000ms, 4999ms, 5001ms};
constexpr std::size_t kConnections = 3;
constexpr std::string_view kSids[] = {"uuid:fuzz-sid-cm", "uuid:fuzz-sid-cds"};

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view kExpectationFailed = "HTTP/1.1 417 Expectation Failed\r\n\r\n";
const std::string kFinal[] = {
    "HTTP/1.1 200 OK\r\nServer: WINDOWS UPnP/1.0 Intel MicroStack/1.0.2628 DLNADOC/1.50\r\nContent-Length: 0\r\n\r\n",
    "HTTP/1.1 400 Failed\r\nServer: WINDOWS UPnP/1.0 Intel MicroStack/1.0.2628 DLNADOC/1.50\r\nContent-Length: "
    "0\r\n\r\n",
    "HTTP/1.1 412 Failed\r\nServer: WINDOWS UPnP/1.0 Intel MicroStack/1.0.2628 DLNADOC/1.50\r\nContent-Length: "
    "0\r\n\r\n",
};

// The services a NOTIFY may name, for this input.
const cp::CPMSService* subscribed[2] = {nullptr, nullptr};

void checkService(cp::CPMSService* service)
{
    Check(service == subscribed[0] || service == subscribed[1], "a callback names a subscribed service");
}
void onText(cp::CPMSService* service, const char* value)
{
    checkService(service);
    Check(value != nullptr, "a callback gets a text");
    (void)std::string_view(value).size();
}
void onNumber(cp::CPMSService* service, uint32_t)
{
    checkService(service);
}

// One accepted connection as the handler sees it; counts what it is sent.
class FakeConnection final : public platform::HttpConnection {
public:
    explicit FakeConnection(uint32_t peer) : peer_(peer) {}
    void send(std::string_view bytes) override
    {
        if (closed_) return;
        if (bytes == kContinue || bytes == kExpectationFailed) return;
        bool known = false;
        for (const std::string& reply : kFinal) known = known || bytes == reply;
        Check(known, "only the event server's replies are sent");
        ++finals_;
    }
    void close() override { closed_ = true; }
    uint32_t peerAddress() const override { return peer_; }
    uint16_t peerPort() const override { return 40000; }
    uint32_t localAddress() const override { return inet_addr("10.77.0.1"); }

    bool closed() const { return closed_; }
    std::size_t finals() const { return finals_; }

private:
    uint32_t peer_;
    bool closed_ = false;
    std::size_t finals_ = 0;
};

// What the event server keeps for one connection: the parser and the handler.
struct Connection {
    Connection(cp::CPMSControlPoint* controlPoint, uint32_t peer)
        : fake(peer), handler(cp::CPMSEventConnectionHandler(controlPoint, fake))
    {}
    FakeConnection fake;
    platform::HttpServer::Handler handler;
    platform::HttpMessageParser parser{platform::HttpMessageParser::Mode::Request,
                                       {platform::HttpServerOptions{}.maxHeadBytes,
                                        platform::HttpServerOptions{}.maxHeaderCount, cp::kMaxNotifyBodyBytes}};
    bool headHandled = false;
    bool refused = false;  // answered by the server itself and closed
    std::size_t completed = 0;
};

// As the event server processes received bytes (platform/http_server.cpp): a request it
// refuses itself (malformed, too big, HTTP/1.1 without Host) closes the connection.
void feed(Connection& c, std::string_view data)
{
    while (!data.empty() && !c.fake.closed() && !c.refused) {
        data.remove_prefix(c.parser.feed(data));
        if (c.parser.failed()) {
            c.refused = true;
            return;
        }
        if (c.parser.headComplete() && !c.headHandled) {
            c.headHandled = true;
            if (c.parser.head().version == "HTTP/1.1" && !c.parser.head().header("Host")) {
                c.refused = true;
                return;
            }
            if (c.parser.awaitingBody()) c.handler(c.fake, c.parser.head(), {}, false);
            if (c.fake.closed()) return;
        }
        if (c.parser.complete()) {
            ++c.completed;
            c.handler(c.fake, c.parser.head(), c.parser.body(), true);
            c.parser.reset();
            c.headHandled = false;
        }
    }
}

// The gerbera-like server, entered and subscribed as a SUBSCRIBE reply would leave it.
void enterSubscribedServer(cp::CPMSControlPoint* controlPoint)
{
    const kvx::fuzz::KnownServer& server = kvx::fuzz::KnownServers()[1];
    Check(cp::CPMSAddDeviceFromDescription(controlPoint, inet_addr("10.77.0.1"), std::string(server.location),
                                           server.description),
          "the server is entered");
    std::lock_guard lock(controlPoint->TableLock);
    cp::CPMSDevice** device = controlPoint->DeviceByUDN.find(std::string(server.udn));
    Check(device && *device && (*device)->Services.size() == 2, "the server has its two services");
    for (std::size_t i = 0; i < 2; ++i) {
        cp::CPMSService* service = (*device)->Services[i].get();
        const bool directory = service->ServiceType == cp::kContentDirectory1;
        const std::string sid(kSids[directory ? 1 : 0]);
        service->SubscriptionID = sid;
        controlPoint->ServiceBySID.findOrAdd(sid) = service;
        subscribed[i] = service;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    cp::CPMSStateVariableCallbacks callbacks;
    callbacks.SourceProtocolInfo = onText;
    callbacks.SinkProtocolInfo = onText;
    callbacks.CurrentConnectionIDs = onText;
    callbacks.TransferIDs = onText;
    callbacks.ContainerUpdateIDs = onText;
    callbacks.SystemUpdateID = onNumber;
    cp::CPMSSetStateVariableCallbacks(callbacks);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const uint32_t peers[2] = {inet_addr("10.77.0.12"), inet_addr("10.77.0.13")};
    kvx::fuzz::OfflineControlPoint offline(nullptr, nullptr, {inet_addr("10.77.0.1")});
    cp::CPMSControlPoint* controlPoint = offline.get();
    enterSubscribedServer(controlPoint);
    std::array<std::unique_ptr<Connection>, kConnections> connections;
    for (std::size_t i = 0; i < kConnections; ++i)
        connections[i] = std::make_unique<Connection>(controlPoint, peers[i == 2 ? 1 : 0]);

    for (const kvx::fuzz::Record& record : kvx::fuzz::ReadRecords(data, size)) {
        switch (record.control & 3) {
            case 0:
                feed(*connections[((record.control >> 2) & 3) % kConnections], record.payload);
                break;
            case 1:
                offline.advance(kSteps[(record.control >> 2) & 3]);
                break;
            case 2: {
                const uint32_t peer = peers[(record.control >> 2) & 1];
                if (record.control & 8) {
                    ++controlPoint->SubscribesInFlight[peer];
                } else {
                    controlPoint->SubscribesInFlight.erase(peer);
                    cp::CPMSReleaseHeldNotifies(controlPoint, peer);
                }
                break;
            }
            case 3:
                cp::CPMSOnSSDP(controlPoint, std::string(kvx::fuzz::KnownServers()[1].udn), false, "", 0,
                               cp::AnnouncementKind::Notify);
                break;
        }
    }
    // Holds run out; then the SUBSCRIBE replies are in, and nothing is held any more.
    offline.advance(cp::kMaxNotifyHold + 1ms);
    for (const uint32_t peer : peers) {
        controlPoint->SubscribesInFlight.erase(peer);
        cp::CPMSReleaseHeldNotifies(controlPoint, peer);
    }
    Check(cp::CPMSHeldNotifyCount(controlPoint) == 0, "nothing is held once no SUBSCRIBE is in flight");
    for (const auto& c : connections) {
        Check(c->fake.finals() <= c->completed, "at most one reply per request");
        if (!c->fake.closed()) Check(c->fake.finals() == c->completed, "every request is answered in the end");
    }
    // The connections end before the control point, as the event server's do.
    for (auto& c : connections) c.reset();
    return 0;
}
