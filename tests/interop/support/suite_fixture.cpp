/*
 * Takes a test program from nothing to an opened component in steps that build on each other:
 * bringUpLan creates lan_, enterClient dereferences it, and openComponent then fills component_
 * and sinks_. A step that fails leaves its reason in the shared static strings or returns it, and
 * SetUp turns a stored reason into the skip or failure of each test. takeDown works in the reverse
 * order and copes with a set-up that stopped early.
 */
#include "interop/support/suite_fixture.h"

#include <set>
#include <string>

#include "component/kvxcps_object.h"
#include "interop/support/description.h"
#include "interop/support/http_get.h"
#include "interop/support/ssdp_probe.h"

namespace kvx::interop {
namespace {

constexpr const char* kContentDirectory = "urn:schemas-upnp-org:service:ContentDirectory:";
constexpr const char* kConnectionManager = "urn:schemas-upnp-org:service:ConnectionManager:";
// How long the servers may take to answer a search after they serve their descriptions, and the
// window of each search (its MX).
constexpr auto kServersAnswerLimit = std::chrono::seconds(180);
constexpr auto kSearchWindow = std::chrono::milliseconds(3000);

}  // namespace

ServerServices ReadServerServices(const ServerInfo& info, std::chrono::milliseconds limit)
{
    ServerServices server;
    const HttpReply description = HttpGet(info.description, kLibraryUserAgent, limit);
    if (description.status != 200) {
        server.error = "description GET " + info.description + ": " + std::to_string(description.status);
        return server;
    }
    // The || stops at the first failed lookup, so error describes that one and connectionManager
    // is then not looked up.
    if (!ReadServiceEndpoint(description.body, info.description, kContentDirectory, server.contentDirectory,
                             server.error) ||
        !ReadServiceEndpoint(description.body, info.description, kConnectionManager, server.connectionManager,
                             server.error))
        server.error = info.name + ": " + server.error;
    return server;
}

bool SuiteFixture::bringUpLan(std::initializer_list<const char*> extraPrograms)
{
    skipReason_ = SuiteSkipReason(extraPrograms);
    if (!skipReason_.empty()) return false;
    lan_ = std::make_unique<Lan>();
    return lan_->up(failReason_);
}

bool SuiteFixture::enterClient()
{
    if (!lan_->enterClient(failReason_)) return false;
    std::set<std::string> silent;
    for (const char* name : kServers) silent.insert(lan_->server(name).address);
    const auto deadline = Clock::now() + kServersAnswerLimit;
    // Each round searches only for the addresses still silent. The deadline is checked between
    // rounds, so the last search may overrun it by about one window.
    while (!silent.empty() && Clock::now() < deadline) {
        for (const SsdpMessage& reply : Search(lan_->clientAddress(), kMediaServer1, silent, kSearchWindow))
            silent.erase(reply.source);
    }
    for (const std::string& address : silent) failReason_ += address + " answered no search; ";
    return silent.empty();
}

std::string SuiteFixture::openComponent(std::vector<IKVXCPSEvent*> sinks)
{
    if (component::CreateKVXCPSInstance(nullptr, IID_IKVXCPS, component_.out()) != S_OK)
        return "the component could not be created";
    for (IKVXCPSEvent* sink : sinks) {
        if (component_->Advise(sink) != S_OK) return "the component took no sink";
        // Recorded only after Advise succeeded, so closeComponent withdraws just the sinks that
        // were accepted, even when a later step here fails.
        sinks_.push_back(sink);
    }
    openedAt_ = Clock::now();
    if (component_->Open(nullptr) != S_OK) return "the component did not open";
    return "";
}

void SuiteFixture::closeComponent()
{
    if (!component_) return;
    // The sinks stay advised until Close returns, so they must outlive this call.
    component_->Close();
    for (IKVXCPSEvent* sink : sinks_) component_->UnAdvise(sink);
    sinks_.clear();
    component_.reset();
}

void SuiteFixture::takeDown()
{
    closeComponent();
    // lan_ is null when bringUpLan skipped.
    if (lan_) lan_->down();
    lan_.reset();
}

void SuiteFixture::SetUp()
{
    if (!skipReason_.empty()) GTEST_SKIP() << skipReason_;
    ASSERT_TRUE(failReason_.empty()) << failReason_;
}

std::string SuiteFixture::bareUdn(const std::string& name)
{
    return BareUdn(lan_->server(name).udn);
}

}  // namespace kvx::interop
