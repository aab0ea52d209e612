/*
 * Runs a control point on a loop the test turns, while a fake server answers its requests on
 * another thread from per-path reply queues. SetUp installs the recorders and the responder before
 * it creates the control point, so both are ready for its first request or event. Tests then add
 * device trees, script replies and turn the loop by waiting or by advancing the clock.
 * State-variable callbacks append to process-wide lists, which tests read back as copies. TearDown
 * winds the loop down while the fake server still exists.
 */
#include "controlpoint/support/gena_fixture.h"

#include <arpa/inet.h>

#include "common/isolated_network.h"
#include "controlpoint/discovery.h"
#include "controlpoint/eventing.h"
#include "controlpoint/runtime.h"

namespace kvx::test {
namespace {

using namespace std::chrono_literals;

// Far beyond any time a test moves the clock: the devices never expire on their own.
constexpr int32_t kServerMaxAge = 100'000'000;

std::mutex recordedLock;
std::vector<std::string> recorded;
// Entry i is the service that reported recorded[i]; both lists change under one lock, so they stay
// in step. The pointers do not keep a service alive, so compare them rather than follow them once
// its device may be gone.
std::vector<const cp::CPMSService*> recordedServices;

void record(const cp::CPMSService* service, const char* name, const std::string& value)
{
    std::lock_guard lock(recordedLock);
    recorded.push_back(std::string(name) + "=" + value);
    recordedServices.push_back(service);
}

}  // namespace

std::vector<std::string> RecordedVariables()
{
    std::lock_guard lock(recordedLock);
    return recorded;
}

std::vector<const cp::CPMSService*> RecordedServices()
{
    std::lock_guard lock(recordedLock);
    return recordedServices;
}

void ClearRecordedVariables()
{
    std::lock_guard lock(recordedLock);
    recorded.clear();
    recordedServices.clear();
}

void RecordStateVariables()
{
    cp::CPMSStateVariableCallbacks callbacks;
    callbacks.SourceProtocolInfo = [](cp::CPMSService* s, const char* v) { record(s, "SourceProtocolInfo", v); };
    callbacks.SinkProtocolInfo = [](cp::CPMSService* s, const char* v) { record(s, "SinkProtocolInfo", v); };
    callbacks.CurrentConnectionIDs = [](cp::CPMSService* s, const char* v) { record(s, "CurrentConnectionIDs", v); };
    callbacks.TransferIDs = [](cp::CPMSService* s, const char* v) { record(s, "TransferIDs", v); };
    callbacks.ContainerUpdateIDs = [](cp::CPMSService* s, const char* v) { record(s, "ContainerUpdateIDs", v); };
    // The numeric variable is turned into text to fit the same list: 7 is recorded as
    // "SystemUpdateID=7".
    callbacks.SystemUpdateID = [](cp::CPMSService* s, uint32_t v) { record(s, "SystemUpdateID", std::to_string(v)); };
    cp::CPMSSetStateVariableCallbacks(callbacks);
}

void GenaTest::SetUpTestSuite()
{
    EnterIsolatedNetwork();  // before any fixture's fake server exists
}

void GenaTest::SetUp()
{
    KVX_REQUIRE_ISOLATED_NETWORK();
    RecordStateVariables();
    // The lists outlive each fixture, so entries from an earlier test in the same process would
    // otherwise show up in this one.
    ClearRecordedVariables();
    gena_.setResponder([this](const std::string& request) {
        // The responder runs on the fake server's thread, while script() fills the same queues
        // from the test's.
        std::lock_guard lock(scriptLock_);
        // Indexing creates an empty queue for a path that was not scripted, so unknown and used-up
        // paths both get the 412.
        auto& replies = scripts_[RequestPath(request)];
        if (replies.empty()) return FakeGenaServer::Status(412, "Precondition Failed");
        std::string reply = std::move(replies.front());
        replies.pop_front();
        return reply;
    });
    cp::ControlPointOptions options;
    options.addressProvider = [] { return std::vector<uint32_t>{htonl(INADDR_LOOPBACK)}; };
    cp_ = cp::CPMSCreateControlPoint(loop_, cp::DiscoverSink, cp::RemoveSink, options);
    ASSERT_NE(cp_, nullptr);
    ASSERT_TRUE(cp_->EventServer->ok());
}

void GenaTest::TearDown()
{
    // Lets go a reply the test left held, so that shutting down does not have to wait for it.
    gena_.release();
    loop_.stop();
    loop_.run();  // destroys the control point, with whatever is still in flight
    // The responder captures this fixture. Requests that look it up from now on get the server's
    // default 412 instead.
    gena_.setResponder(nullptr);
}

std::shared_ptr<cp::CPMSDevice> GenaTest::buildServer(const std::string& udn,
                                                      const std::vector<EventedService>& services,
                                                      const FakeGenaServer& server, bool controlAtServer)
{
    auto root = std::make_shared<cp::CPMSDevice>();
    root->DeviceType = "urn:schemas-upnp-org:device:MediaServer:1";
    root->UDN = udn;
    root->FriendlyName = "Server " + udn;
    root->LocationURL = server.url("/" + udn + ".xml");
    root->LocalAddress = "127.0.0.1";
    root->MaxAge = kServerMaxAge;
    for (const EventedService& evented : services) {
        auto service = std::make_unique<cp::CPMSService>();
        service->ServiceType = evented.type;
        service->EventSubURL = server.url(evented.eventPath);
        service->ControlURL = controlAtServer ? server.url("/ctl") : "http://127.0.0.1:9/ctl";
        // The root owns its services, and each points back to it by plain address, which stays the
        // same when the shared_ptr is moved.
        service->Parent = root.get();
        root->Services.push_back(std::move(service));
    }
    return root;
}

cp::CPMSDevice* GenaTest::addServer(const std::string& udn, const std::vector<EventedService>& services,
                                    bool controlAtServer)
{
    std::shared_ptr<cp::CPMSDevice> root = buildServer(udn, services, gena_, controlAtServer);
    // Taken before the move empties `root`. The caller gets no ownership, so the pointer is good
    // only while something else keeps the device; use watch() to see it go.
    cp::CPMSDevice* raw = root.get();
    cp::CPMSEnterTree(cp_, std::move(root));
    cp::CPMSDeviceReady(raw);
    return raw;
}

cp::CPMSService* GenaTest::serviceAt(cp::CPMSDevice* device, const std::string& eventPath)
{
    for (auto& service : device->Services)
        if (service->EventSubURL && service->EventSubURL->ends_with(eventPath)) return service.get();
    return nullptr;
}

int GenaTest::references(cp::CPMSDevice* root)
{
    std::lock_guard lock(cp_->DeviceLock);
    return root->ReferenceCount;
}

int GenaTest::pendingRenewals(cp::CPMSDevice* root)
{
    std::lock_guard lock(cp_->DeviceLock);
    return root->PendingRenewals;
}

void GenaTest::byebye(const std::string& udn)
{
    cp::CPMSOnSSDP(cp_, udn, false, "", 0, cp::AnnouncementKind::Notify);
}

void GenaTest::script(const std::string& path, std::vector<std::string> replies)
{
    std::lock_guard lock(scriptLock_);
    auto& queue = scripts_[path];
    // Replies are added behind those not yet used: scripting A and later B for one path answers A,
    // then B.
    for (auto& reply : replies) queue.push_back(std::move(reply));
}

void GenaTest::settle(std::chrono::milliseconds time)
{
    // The condition never holds, so the loop turns for the whole time and the false result is the
    // expected one.
    pumpUntil([] { return false; }, time);
}

void GenaTest::advance(platform::Duration d)
{
    clock_.advance(d);
    // Manual time has already moved, so there is nothing to wait for here. A request started by
    // this turn still needs real time for its reply, through pumpUntil() or settle().
    loop_.runOnce(0ms);
}

uint16_t GenaTest::eventPort() const
{
    return cp_->EventServer->port();
}

}  // namespace kvx::test
