// Event subscriptions against real media servers: minidlna, gerbera and rygel run in network
// namespaces of the suite's own (lan.sh), the component runs in the client namespace and
// subscribes to every service of every server it finds; what reaches the sink is compared with
// what the servers answer to the test's own requests (curl) on the same LAN.
// Needs root and the server packages (scripts/install-interop-deps.sh); skips itself otherwise.
// KVX_INTEROP_LONG=1 adds the renewal checks (about six minutes).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "component/kvxcps_object.h"
#include "interop/support/description.h"
#include "interop/support/http_get.h"
#include "interop/support/interop_lan.h"
#include "interop/support/process.h"
#include "interop/support/rygel_library.h"
#include "interop/support/service_log.h"
#include "interop/support/soap_call.h"
#include "interop/support/suite_fixture.h"
#include "platform/com/com_ptr.h"

namespace {

using namespace std::chrono_literals;
using kvx::interop::Clock;
using kvx::interop::kServers;
using kvx::interop::VariableEvent;

// A bound, not a goal: on a busy machine a server is described seconds after its answer.
constexpr auto kFoundLimit = 60s;
constexpr auto kHttpLimit = 5s;
// gerbera and rygel send their initial NOTIFY about a millisecond after the SUBSCRIBE reply.
constexpr auto kInitialNotifyLimit = 10s;
// minidlna connects to the callback right after it has granted the subscription.
constexpr auto kCallbackConnectLimit = 10s;
constexpr auto kPollPause = 200ms;
// rygel sends its change events about 6 s after a file appears (with a grace time of 1 s).
constexpr auto kChangeLimit = 30s;
// The long mode: minidlna grants 180 s (renewed at 90 s), rygel 300 s (renewed at 150 s).
constexpr auto kRygelGranted = 300s;
constexpr auto kMinidlnaRenewal = 90s;
constexpr auto kRenewalSlack = 15s;

constexpr const char* kFilterTable = "kvx_interop_renewal";

using Server = kvx::interop::ServerServices;

class InteropEventing : public kvx::interop::SuiteFixture {
protected:
    static void SetUpTestSuite()
    {
        if (!bringUpLan({"ss", "nft"})) return;
        rygelMedia_ = kvx::interop::WatchRygelLibrary(*lan_, failReason_);
        if (rygelMedia_.empty() || !enterClient()) return;
        for (const char* name : kServers)
            servers_[name] = kvx::interop::ReadServerServices(lan_->server(name), kHttpLimit);
        log_ = std::make_unique<kvx::interop::ServiceLog>();
        failReason_ = openComponent({log_.get()});
        if (!failReason_.empty()) return;
        for (const char* name : kServers) {
            found_[name] = log_->waitForDevice(bareUdn(name), kFoundLimit);
            if (!found_[name]) servers_[name].error += " (not reported added by the component)";
        }
    }

    static void TearDownTestSuite()
    {
        found_.clear();
        if (log_) log_->forgetDevices();
        takeDown();
        log_.reset();
    }

    void TearDown() override
    {
        if (filterInstalled_) lan_->clientNft({"delete", "table", "ip", kFilterTable});
    }

    static const Server& server(const std::string& name) { return servers_.at(name); }

    // The events of one kind for one server, optionally only those at or after `since`.
    static std::vector<VariableEvent> eventsOf(const std::vector<VariableEvent>& events, const std::string& name,
                                               LONG id, Clock::time_point since = {})
    {
        std::vector<VariableEvent> found;
        for (const VariableEvent& event : events)
            if (event.udn == bareUdn(name) && event.id == id && event.at >= since) found.push_back(event);
        return found;
    }

    static bool hasAll(const std::vector<VariableEvent>& events, const std::string& name,
                       std::initializer_list<LONG> ids, Clock::time_point since = {})
    {
        for (LONG id : ids)
            if (eventsOf(events, name, id, since).empty()) return false;
        return true;
    }

    static Clock::time_point addToRygelLibrary(const std::string& fileName)
    {
        return kvx::interop::AddToRygelLibrary(rygelMedia_, fileName);
    }

    static inline std::map<std::string, Server> servers_;
    static inline std::map<std::string, kvx::com::ComPtr<IKVXUpnpDevice>> found_;
    static inline std::unique_ptr<kvx::interop::ServiceLog> log_;
    static inline std::string rygelMedia_;

    bool filterInstalled_ = false;
};

constexpr std::initializer_list<LONG> kInitialVariables = {
    UPnPEvent_CDS_SystemUpdateID, UPnPEvent_CMS_SourceProtocolInfo, UPnPEvent_CMS_SinkProtocolInfo,
    UPnPEvent_CMS_CurrentConnectionIDs};

// The local ports the test process listens on for TCP in this namespace (the event server's
// among them), from `ss`.
std::set<std::string> ownListeningPorts()
{
    std::set<std::string> ports;
    const kvx::interop::CommandResult listening = kvx::interop::RunCommand({"ss", "-Htlnp"}, 10s);
    std::istringstream lines(listening.output);
    std::string line;
    const std::string owner = "pid=" + std::to_string(getpid()) + ",";
    while (std::getline(lines, line)) {
        if (line.find(owner) == std::string::npos) continue;
        std::istringstream fields(line);
        std::string state, receiveQ, sendQ, local;
        fields >> state >> receiveQ >> sendQ >> local;
        ports.insert(local.substr(local.rfind(':') + 1));
    }
    return ports;
}

// True when `peer` holds (or held) a TCP connection to one of `ports` here, from `ss`.
bool peerConnectedToOneOf(const std::string& peer, const std::set<std::string>& ports)
{
    const kvx::interop::CommandResult connections = kvx::interop::RunCommand({"ss", "-Htan"}, 10s);
    std::istringstream lines(connections.output);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string state, receiveQ, sendQ, local, remote;
        fields >> state >> receiveQ >> sendQ >> local >> remote;
        if (state == "LISTEN" || remote.rfind(peer + ":", 0) != 0) continue;
        if (ports.count(local.substr(local.rfind(':') + 1))) return true;
    }
    return false;
}

// Every subscription is granted. gerbera and rygel prove it with their initial NOTIFYs on both
// services; minidlna, which never writes a NOTIFY, connects to the callback of the component's
// event server right after it has answered 200 with a SID.
TEST_F(InteropEventing, EveryServerGrantsTheSubscriptions)
{
    for (const char* name : {"gerbera", "rygel"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(log_->waitUntil([&](const auto& events) { return hasAll(events, name, kInitialVariables); },
                                    kInitialNotifyLimit))
            << "no initial NOTIFY on both services:\n"
            << log_->describe();
    }
    const std::set<std::string> ports = ownListeningPorts();
    ASSERT_FALSE(ports.empty()) << "the test process listens on no TCP port";
    const std::string minidlna = lan_->server("minidlna").address;
    bool connected = false;
    for (auto deadline = Clock::now() + kCallbackConnectLimit; !connected && Clock::now() < deadline;) {
        connected = peerConnectedToOneOf(minidlna, ports);
        if (!connected) std::this_thread::sleep_for(kPollPause);
    }
    EXPECT_TRUE(connected) << "minidlna never connected to the event server (ports listened on: " << ports.size()
                           << ")";
}

// The initial NOTIFYs of gerbera and rygel reach the sink with the values the servers report
// to the test's own requests: SystemUpdateID, and the three ConnectionManager variables.
TEST_F(InteropEventing, InitialNotifiesReachTheSinkAsTheServersSendThem)
{
    for (const char* name : {"gerbera", "rygel"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(server(name).error, "");
        ASSERT_TRUE(log_->waitUntil([&](const auto& events) { return hasAll(events, name, kInitialVariables); },
                                    kInitialNotifyLimit))
            << log_->describe();
        const auto events = log_->variables();
        const kvx::interop::SoapReply protocol =
            kvx::interop::SoapCall(server(name).connectionManager, "GetProtocolInfo", {}, kHttpLimit);
        ASSERT_EQ(protocol.status, 200) << protocol.error;
        EXPECT_EQ(eventsOf(events, name, UPnPEvent_CMS_SourceProtocolInfo).front().text, protocol.values.at("Source"));
        EXPECT_EQ(eventsOf(events, name, UPnPEvent_CMS_SinkProtocolInfo).front().text, protocol.values.at("Sink"));
        EXPECT_EQ(eventsOf(events, name, UPnPEvent_CMS_CurrentConnectionIDs).front().text, "0");

        const kvx::interop::SoapReply update =
            kvx::interop::SoapCall(server(name).contentDirectory, "GetSystemUpdateID", {}, kHttpLimit);
        ASSERT_EQ(update.status, 200) << update.error;
        EXPECT_EQ(std::to_string(eventsOf(events, name, UPnPEvent_CDS_SystemUpdateID).back().number),
                  update.values.at("Id"));
    }
    // Both send a ContainerUpdateIDs pair for the root in their initial NOTIFY (gerbera "0,0"
    // on a fresh library, rygel one pair per container); each pair reaches the sink on its own.
    for (const char* name : {"gerbera", "rygel"}) {
        std::set<std::string> containers;
        for (const auto& pair : eventsOf(log_->variables(), name, UPnPEvent_CDS_ContainerUpdateIDs))
            containers.insert(pair.container);
        EXPECT_EQ(containers.count("0"), 1u) << name << ":\n" << log_->describe();
    }
}

// A file added to rygel's library brings SystemUpdateID and ContainerUpdateIDs events (about
// 6 s later), with a SystemUpdateID that the server then also answers.
TEST_F(InteropEventing, AFileAddedToRygelBringsUpdateEvents)
{
    ASSERT_EQ(server("rygel").error, "");
    ASSERT_TRUE(log_->waitUntil([&](const auto& events) { return hasAll(events, "rygel", kInitialVariables); },
                                kInitialNotifyLimit))
        << log_->describe();
    const ULONG before = eventsOf(log_->variables(), "rygel", UPnPEvent_CDS_SystemUpdateID).back().number;
    const auto added = addToRygelLibrary("added-tone.mp3");
    // A busy rygel may still send events of its start-up scan after the file appeared, with the
    // SystemUpdateID seen before; only a higher one tells of the new file.
    const auto raised = [&](const auto& events) {
        const auto updates = eventsOf(events, "rygel", UPnPEvent_CDS_SystemUpdateID, added);
        return !updates.empty() && updates.back().number > before;
    };
    EXPECT_TRUE(log_->waitUntil(
        [&](const auto& events) {
            return raised(events) && hasAll(events, "rygel", {UPnPEvent_CDS_ContainerUpdateIDs}, added);
        },
        kChangeLimit))
        << "no update events within " << kChangeLimit.count() << " s of the new file:\n"
        << log_->describe();
    const auto events = log_->variables();
    const auto updates = eventsOf(events, "rygel", UPnPEvent_CDS_SystemUpdateID, added);
    ASSERT_FALSE(updates.empty());
    EXPECT_GT(updates.back().number, before);
    std::printf("rygel: change events %.1f s after the file appeared\n",
                std::chrono::duration<double>(updates.front().at - added).count());
    const kvx::interop::SoapReply update =
        kvx::interop::SoapCall(server("rygel").contentDirectory, "GetSystemUpdateID", {}, kHttpLimit);
    ASSERT_EQ(update.status, 200) << update.error;
    EXPECT_EQ(std::to_string(updates.back().number), update.values.at("Id"));
}

// Renewal at half the granted time: a SUBSCRIBE connection to minidlna around 90 s after Open
// (nothing else of the component talks to it then), and rygel still eventing a change after its
// 300 s have run out, which it does only for a renewed subscription.
TEST_F(InteropEventing, RenewsAtHalfTheGrantedTime)
{
    if (!std::getenv("KVX_INTEROP_LONG"))
        GTEST_SKIP() << "the renewal check takes about six minutes: run with KVX_INTEROP_LONG=1";
    ASSERT_TRUE(log_->waitUntil([&](const auto& events) { return hasAll(events, "rygel", kInitialVariables); },
                                kInitialNotifyLimit))
        << log_->describe();

    const std::string minidlna = lan_->server("minidlna").address;
    filterInstalled_ = true;
    for (const std::vector<std::string>& rule : std::vector<std::vector<std::string>>{
             {"add", "table", "ip", kFilterTable},
             {"add", "chain", "ip", kFilterTable, "output", "{ type filter hook output priority 0 ; }"},
             {"add", "rule", "ip", kFilterTable, "output", "ip", "daddr", minidlna, "tcp", "dport", "8200", "tcp",
              "flags", "syn", "counter"}}) {
        const kvx::interop::CommandResult result = lan_->clientNft(rule);
        ASSERT_TRUE(result.ok()) << result.describe();
    }
    std::this_thread::sleep_until(openedAt_ + kMinidlnaRenewal + kRenewalSlack);
    const kvx::interop::CommandResult counted = lan_->clientNft({"list", "table", "ip", kFilterTable});
    ASSERT_TRUE(counted.ok()) << counted.describe();
    EXPECT_THAT(counted.output, ::testing::Not(::testing::HasSubstr("packets 0 ")))
        << "no connection to minidlna around its renewal time:\n"
        << counted.output;

    std::this_thread::sleep_until(openedAt_ + kRygelGranted + kRenewalSlack);
    const auto added = addToRygelLibrary("added-after-renewal.mp3");
    EXPECT_TRUE(log_->waitUntil(
        [&](const auto& events) { return hasAll(events, "rygel", {UPnPEvent_CDS_SystemUpdateID}, added); },
        kChangeLimit))
        << "rygel evented nothing after its granted time: the subscription lapsed:\n"
        << log_->describe();
}

}  // namespace
