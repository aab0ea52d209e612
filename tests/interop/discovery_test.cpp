// Discovery against real media servers: minidlna, gerbera and rygel run in network namespaces
// of the suite's own (lan.sh), the component runs in the client namespace, and every check
// compares what the component reports with what the servers themselves say on the wire.
// Needs root and the server packages (scripts/install-interop-deps.sh); skips itself otherwise.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/ssdp_capture.h"
#include "component/kvxcps_object.h"
#include "interop/support/description.h"
#include "interop/support/device_log.h"
#include "interop/support/http_get.h"
#include "interop/support/interop_lan.h"
#include "interop/support/process.h"
#include "interop/support/ssdp_probe.h"
#include "interop/support/suite_fixture.h"
#include "platform/com/com_ptr.h"

namespace {

using namespace std::chrono_literals;
using kvx::interop::Clock;
using kvx::interop::DeviceEvent;
using kvx::interop::kServers;

// The library searches every 15 s; rygel answers a search up to ~3 s late (MX 3).
constexpr auto kSearchPeriod = 15s;
constexpr auto kSearchReplyWindow = 4s;
// Every server is found within one search period of Open (or of a restart, or of a new
// address), with slack for a loaded machine.
constexpr auto kFoundLimit = kSearchPeriod + kSearchReplyWindow + 6s;
// A byebye is acted on at once; far shorter than any max-age the servers send (30 s and more).
constexpr auto kByebyeLimit = 5s;
// The address monitor reports a removed address at once.
constexpr auto kAddressLimit = 10s;
// Slack on top of a max-age before a hard-killed server must be gone.
constexpr auto kExpiryMargin = 8s;
// A device whose NOTIFYs are dropped is watched this much longer than its max-age.
constexpr auto kDropBeyondMaxAge = 10s;
constexpr auto kProbeWindow = 5s;
constexpr int kProbeAttempts = 3;
// Long enough to read what queued on a group listener's socket.
constexpr auto kGroupDrain = 300ms;
constexpr auto kHttpLimit = 5s;
constexpr auto kToolLimit = 40s;
constexpr int kToolWaitSeconds = 8;
// Above this the announce configuration did not take, and the expiry checks would take minutes.
constexpr int kMaxShortMaxAge = 90;

constexpr const char* kReplacementAddress = "10.77.0.2";
constexpr const char* kFilterTable = "kvx_interop";

// What the test itself learnt of one server: its search reply and its description.
struct Probe {
    std::string error;  // empty when both were had
    kvx::interop::SsdpMessage reply;
    std::string location;
    int maxAge = -1;
    kvx::interop::DescribedDevice described;
};

Probe probeServer(const kvx::interop::ServerInfo& server, const std::vector<kvx::interop::SsdpMessage>& replies)
{
    Probe probe;
    for (const auto& reply : replies)
        if (reply.source == server.address && reply.startLine.find(" 200") != std::string::npos) probe.reply = reply;
    if (probe.reply.source.empty()) {
        probe.error = "no search reply from " + server.address;
        return probe;
    }
    probe.location = probe.reply.header("LOCATION");
    probe.maxAge = probe.reply.maxAge();
    const kvx::interop::HttpReply description =
        kvx::interop::HttpGet(probe.location, kvx::interop::kLibraryUserAgent, kHttpLimit);
    if (description.status != 200) {
        probe.error = "description GET " + probe.location + ": status " + std::to_string(description.status) + " " +
                      description.error;
        return probe;
    }
    if (!kvx::interop::ReadDescription(description.body, probe.described, probe.error))
        probe.error = "description of " + server.name + ": " + probe.error;
    return probe;
}

class InteropDiscovery : public kvx::interop::SuiteFixture {
protected:
    static void SetUpTestSuite()
    {
        const auto started = Clock::now();
        if (!bringUpLan({"nft"})) return;
        upSeconds_ = std::chrono::duration<double>(Clock::now() - started).count();
        if (!enterClient()) return;
        probeAll();
    }

    static void TearDownTestSuite() { takeDown(); }

    // Searches (again, for those that have not answered, up to kProbeAttempts times) and reads
    // each server's description.
    static void probeAll()
    {
        std::set<std::string> missing;
        for (const char* name : kServers) missing.insert(lan_->server(name).address);
        std::vector<kvx::interop::SsdpMessage> replies;
        for (int attempt = 0; attempt < kProbeAttempts && !missing.empty(); ++attempt) {
            for (auto& reply :
                 kvx::interop::Search(lan_->clientAddress(), kvx::interop::kMediaServer1, missing,
                                      std::chrono::duration_cast<std::chrono::milliseconds>(kProbeWindow))) {
                missing.erase(reply.source);
                replies.push_back(std::move(reply));
            }
        }
        for (const char* name : kServers) probes_[name] = probeServer(lan_->server(name), replies);
    }

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(SuiteFixture::SetUp());
        if (IsSkipped()) return;
        for (const char* name : kServers) {
            const kvx::interop::CommandResult started = lan_->startServer(name);
            ASSERT_TRUE(started.ok()) << name << ": " << started.describe() << "\n" << lan_->serverLogs(name);
        }
    }

    void TearDown() override
    {
        closeComponent();
        if (log_) {
            EXPECT_EQ(log_->sequenceProblem(), "") << log_->describe();
        }
        if (filterInstalled_) lan_->clientNft({"delete", "table", "ip", kFilterTable});
        if (addressMoved_) {
            lan_->clientIp({"addr", "flush", "dev", "eth0"});
            lan_->clientIp({"addr", "add", lan_->clientAddress() + "/24", "dev", "eth0"});
        }
    }

    // Creates the component in this (the client) namespace, advises a fresh log and opens it.
    void openLogged()
    {
        log_ = std::make_unique<kvx::interop::DeviceLog>();
        ASSERT_EQ(openComponent({log_.get()}), "");
    }

    static const Probe& probe(const std::string& name) { return probes_.at(name); }

    // Every server described by the test itself; a check that compares against them needs it.
    static void requireProbes()
    {
        for (const char* name : kServers) ASSERT_EQ(probe(name).error, "") << name;
    }

    // Waits until every server has been reported added at or after `since`.
    bool waitAllAdded(Clock::time_point since, std::chrono::milliseconds limit) const
    {
        return log_->waitUntil(
            [&](const std::vector<DeviceEvent>& events) {
                std::set<std::string> added;
                for (const DeviceEvent& event : events)
                    if (event.id == UPnPEvent_DeviceAdded && event.at >= since) added.insert(event.udn);
                for (const char* name : kServers)
                    if (added.count(bareUdn(name)) == 0) return false;
                return true;
            },
            limit);
    }

    void openAndFindAll()
    {
        ASSERT_NO_FATAL_FAILURE(openLogged());
        ASSERT_TRUE(waitAllAdded(openedAt_, kFoundLimit)) << "not every server was reported added:\n"
                                                          << log_->describe();
    }

    // True when the server was reported removed at or after `since` and its last event since is
    // an addition.
    static bool presentAgain(const std::vector<DeviceEvent>& events, const std::string& name, Clock::time_point since)
    {
        bool removed = false;
        LONG last = 0;
        for (const DeviceEvent& event : events) {
            if (event.udn != bareUdn(name) || event.at < since) continue;
            removed = removed || event.id == UPnPEvent_DeviceRemoved;
            last = event.id;
        }
        return removed && last == UPnPEvent_DeviceAdded;
    }

    std::vector<DeviceEvent> removedSince(const std::string& name, Clock::time_point since) const
    {
        std::vector<DeviceEvent> removed;
        for (const DeviceEvent& event : log_->eventsFor(bareUdn(name), UPnPEvent_DeviceRemoved))
            if (event.at >= since) removed.push_back(event);
        return removed;
    }

    static inline std::map<std::string, Probe> probes_;
    static inline double upSeconds_ = 0;

    std::unique_ptr<kvx::interop::DeviceLog> log_;
    bool filterInstalled_ = false;
    bool addressMoved_ = false;
};

// The harness itself: a raw M-SEARCH from the client namespace is answered by all three, each
// reply names a LOCATION on its sender, and each description is served and names the UDN and
// friendly name the server was configured with.
TEST_F(InteropDiscovery, EveryServerAnswersARawSearchAndServesItsDescription)
{
    RecordProperty("lan_up_seconds", std::to_string(upSeconds_));
    for (const char* name : kServers) {
        SCOPED_TRACE(name);
        const kvx::interop::ServerInfo& server = lan_->server(name);
        const Probe& found = probe(name);
        ASSERT_EQ(found.error, "");
        kvx::interop::HttpUrl location;
        ASSERT_TRUE(kvx::interop::ParseHttpUrl(found.location, location)) << found.location;
        EXPECT_EQ(location.host, server.address);
        EXPECT_EQ(found.location, server.description);
        EXPECT_GT(found.maxAge, 0) << found.reply.header("CACHE-CONTROL");
        EXPECT_EQ(found.described.udn, server.udn);
        EXPECT_EQ(found.described.friendlyName, server.friendlyName);
        EXPECT_THAT(found.reply.header("USN"), ::testing::StartsWith(server.udn + "::"));
        RecordProperty(std::string(name) + "_max_age", std::to_string(found.maxAge));
        std::printf("%s: LOCATION %s, max-age %d, %s\n", name, found.location.c_str(), found.maxAge,
                    found.described.deviceType.c_str());
    }
    EXPECT_EQ(probe("rygel").described.deviceType, "urn:schemas-upnp-org:device:MediaServer:3");
    // The expiry checks rely on the short announce configuration having taken.
    EXPECT_LE(probe("minidlna").maxAge, kMaxShortMaxAge);
}

// Each server is reported added exactly once (also across the first periodic search), with the
// fields its own description gives and the LOCATION it announces; rygel is MediaServer:3.
TEST_F(InteropDiscovery, ReportsEveryServerAddedOnceWithItsDescriptionFields)
{
    ASSERT_NO_FATAL_FAILURE(requireProbes());
    ASSERT_NO_FATAL_FAILURE(openAndFindAll());
    std::this_thread::sleep_until(openedAt_ + kSearchPeriod + kSearchReplyWindow);

    std::set<std::string> known;
    for (const char* name : kServers) {
        SCOPED_TRACE(name);
        known.insert(bareUdn(name));
        const auto added = log_->eventsFor(bareUdn(name), UPnPEvent_DeviceAdded);
        ASSERT_EQ(added.size(), 1u) << log_->describe();
        const DeviceEvent& event = added.front();
        const kvx::interop::DescribedDevice& described = probe(name).described;
        EXPECT_EQ(event.udn, kvx::interop::BareUdn(described.udn));
        EXPECT_EQ(event.friendlyName, described.friendlyName);
        EXPECT_EQ(event.deviceType, described.deviceType);
        EXPECT_EQ(event.manufacturer, described.manufacturer);
        EXPECT_EQ(event.modelName, described.modelName);
        EXPECT_EQ(event.modelNumber, described.modelNumber);
        EXPECT_EQ(event.location, probe(name).location);
        EXPECT_TRUE(log_->eventsFor(bareUdn(name), UPnPEvent_DeviceRemoved).empty()) << log_->describe();
    }
    EXPECT_EQ(log_->eventsFor(bareUdn("rygel"), UPnPEvent_DeviceAdded).front().deviceType,
              "urn:schemas-upnp-org:device:MediaServer:3");
    for (const DeviceEvent& event : log_->events())
        EXPECT_TRUE(known.count(event.udn)) << "an event for a device no server is: " << event.udn;
}

// A server stopped with SIGTERM sends its byebye and is reported removed at once (well before
// any max-age); started again, it announces itself on the group and is found again.
TEST_F(InteropDiscovery, ReportsEachServerStoppedWithSigtermRemovedAndFindsItAgain)
{
    ASSERT_NO_FATAL_FAILURE(openAndFindAll());
    kvx::test::SsdpCapture group({lan_->clientAddress()});
    ASSERT_TRUE(group.ok());
    for (const char* name : kServers) {
        SCOPED_TRACE(name);
        const auto stopping = Clock::now();
        const kvx::interop::CommandResult stopped = lan_->stopServer(name, "TERM");
        ASSERT_TRUE(stopped.ok()) << stopped.describe();
        EXPECT_TRUE(log_->waitForEvent(bareUdn(name), UPnPEvent_DeviceRemoved, stopping, kByebyeLimit))
            << "no removal within " << kByebyeLimit.count() << " s of SIGTERM:\n"
            << log_->describe();

        // gerbera may send one more alive right after its byebye while it shuts down (SIGTERM
        // between the two copies of an alive burst), and so be found again before it has gone:
        // what counts is that it is reported present once it runs again.
        const kvx::interop::CommandResult started = lan_->startServer(name);
        ASSERT_TRUE(started.ok()) << started.describe() << "\n" << lan_->serverLogs(name);
        EXPECT_TRUE(
            log_->waitUntil([&](const auto& events) { return presentAgain(events, name, stopping); }, kFoundLimit))
            << "not found again after its restart:\n"
            << log_->describe();
    }

    // What each server announced on the group meanwhile (queued on the listener's socket).
    std::map<std::string, int> aliveMaxAge;
    for (const auto& datagram : group.receive(kGroupDrain)) {
        const kvx::interop::SsdpMessage message = kvx::interop::ParseSsdp(datagram.bytes, datagram.source);
        if (message.isNotify() && strcasecmp(message.header("NTS").c_str(), "ssdp:alive") == 0 &&
            message.header("NT").rfind("urn:schemas-upnp-org:device:MediaServer:", 0) == 0)
            aliveMaxAge[datagram.source] = message.maxAge();
    }
    for (const char* name : kServers) {
        const auto heard = aliveMaxAge.find(lan_->server(name).address);
        ASSERT_NE(heard, aliveMaxAge.end()) << name << ": no NOTIFY alive heard from it after its restart";
        RecordProperty(std::string(name) + "_notify_max_age", std::to_string(heard->second));
        std::printf("%s: NOTIFY alive max-age %d\n", name, heard->second);
    }
}

// minidlna killed with SIGKILL says nothing; it is removed once the max-age it sends runs out,
// not before its last announcement or search reply could have expired; the others stay.
TEST_F(InteropDiscovery, ReportsAServerKilledHardRemovedWhenItsMaxAgeRunsOut)
{
    ASSERT_NO_FATAL_FAILURE(requireProbes());
    const int maxAge = probe("minidlna").maxAge;
    ASSERT_GT(maxAge, 0);
    ASSERT_LE(maxAge, kMaxShortMaxAge) << "minidlna's announce interval was not shortened";
    ASSERT_NO_FATAL_FAILURE(openAndFindAll());

    const auto killed = Clock::now();
    const kvx::interop::CommandResult stopped = lan_->stopServer("minidlna", "KILL");
    ASSERT_TRUE(stopped.ok()) << stopped.describe();
    const auto limit = std::chrono::seconds(maxAge) + kExpiryMargin;
    ASSERT_TRUE(log_->waitForEvent(bareUdn("minidlna"), UPnPEvent_DeviceRemoved, killed,
                                   std::chrono::duration_cast<std::chrono::milliseconds>(limit)))
        << "not removed within max-age " << maxAge << " s + margin of SIGKILL:\n"
        << log_->describe();

    // Its last alive or search reply came at most one search period before the kill.
    const auto removed = removedSince("minidlna", killed).front().at;
    EXPECT_GE(removed - killed, std::chrono::seconds(maxAge) - kSearchPeriod - 1s)
        << "removed before its max-age could have run out:\n"
        << log_->describe();
    EXPECT_TRUE(removedSince("gerbera", openedAt_).empty()) << log_->describe();
    EXPECT_TRUE(removedSince("rygel", openedAt_).empty()) << log_->describe();
}

// Removing the client's address removes every device reached through it; a new address on the
// same interface finds them all again, and the change is reported with the new address list.
TEST_F(InteropDiscovery, RemovesDevicesReachedThroughARemovedAddressAndFindsThemThroughANewOne)
{
    ASSERT_NO_FATAL_FAILURE(openAndFindAll());

    const auto removing = Clock::now();
    addressMoved_ = true;
    const kvx::interop::CommandResult removed =
        lan_->clientIp({"addr", "del", lan_->clientAddress() + "/24", "dev", "eth0"});
    ASSERT_TRUE(removed.ok()) << removed.describe();
    for (const char* name : kServers)
        EXPECT_TRUE(log_->waitForEvent(bareUdn(name), UPnPEvent_DeviceRemoved, removing, kAddressLimit))
            << name << " not removed after its address went away:\n"
            << log_->describe();

    const auto adding = Clock::now();
    const kvx::interop::CommandResult added =
        lan_->clientIp({"addr", "add", std::string(kReplacementAddress) + "/24", "dev", "eth0"});
    ASSERT_TRUE(added.ok()) << added.describe();
    EXPECT_TRUE(waitAllAdded(adding, kFoundLimit)) << "not every server found through the new address:\n"
                                                   << log_->describe();
    for (const char* name : kServers) {
        const auto again = log_->eventsFor(bareUdn(name), UPnPEvent_DeviceAdded);
        ASSERT_FALSE(again.empty()) << name;
        EXPECT_EQ(again.back().location, probe(name).location) << name;
    }

    bool reported = false;
    for (const auto& event : log_->networkEvents()) {
        if (event.at < adding) continue;
        if (!event.addresses.empty() && event.addresses.back() == "127.0.0.1" &&
            std::find(event.addresses.begin(), event.addresses.end(), kReplacementAddress) != event.addresses.end())
            reported = true;
    }
    EXPECT_TRUE(reported) << "no network event lists " << kReplacementAddress << " and then 127.0.0.1:\n"
                          << log_->describe();
}

// The host tool's `list --json` in the client namespace prints each server exactly once, with
// the friendly name and UDN of its description.
TEST_F(InteropDiscovery, ToolListPrintsEveryServerOnce)
{
    ASSERT_NO_FATAL_FAILURE(requireProbes());
    const kvx::interop::CommandResult help = kvx::interop::RunCommand({KVX_TOOL_PATH, "list", "--help"}, 10s);
    if (!help.ok()) GTEST_SKIP() << "the kvxcps tool has no list command yet";

    const kvx::interop::CommandResult listed = kvx::interop::RunCommand(
        {KVX_TOOL_PATH, "--module", KVX_MODULE_PATH, "list", "--json", "--wait", std::to_string(kToolWaitSeconds)},
        kToolLimit);
    ASSERT_TRUE(listed.ok()) << listed.describe();

    std::map<std::string, std::vector<nlohmann::json>> byUdn;
    std::istringstream lines(listed.output);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line.front() != '{') continue;
        const nlohmann::json object = nlohmann::json::parse(line, nullptr, false);
        ASSERT_FALSE(object.is_discarded()) << "not JSON: " << line;
        ASSERT_TRUE(object.contains("udn") && object["udn"].is_string()) << line;
        byUdn[kvx::interop::BareUdn(object["udn"].get<std::string>())].push_back(object);
    }
    for (const char* name : kServers) {
        SCOPED_TRACE(name);
        const auto found = byUdn.find(kvx::interop::BareUdn(probe(name).described.udn));
        ASSERT_NE(found, byUdn.end()) << listed.output;
        ASSERT_EQ(found->second.size(), 1u) << listed.output;
        EXPECT_EQ(found->second.front().value("friendlyName", ""), probe(name).described.friendlyName);
    }
}

// minidlna stays reported present while a filter in the client namespace drops every multicast
// datagram it sends (its NOTIFYs) for longer than its max-age: its unicast replies to the
// periodic search keep it alive.
TEST_F(InteropDiscovery, KeepsMinidlnaWhileItsNotifiesAreDroppedButItAnswersSearches)
{
    ASSERT_NO_FATAL_FAILURE(requireProbes());
    const int maxAge = probe("minidlna").maxAge;
    ASSERT_GT(maxAge, 0);
    ASSERT_LE(maxAge, kMaxShortMaxAge) << "minidlna's announce interval was not shortened";
    ASSERT_NO_FATAL_FAILURE(openAndFindAll());

    const std::string minidlna = lan_->server("minidlna").address;
    filterInstalled_ = true;
    for (const std::vector<std::string>& rule : std::vector<std::vector<std::string>>{
             {"add", "table", "ip", kFilterTable},
             {"add", "chain", "ip", kFilterTable, "input", "{ type filter hook input priority 0 ; }"},
             {"add", "rule", "ip", kFilterTable, "input", "ip", "saddr", minidlna, "ip", "daddr", "239.255.255.250",
              "udp", "dport", "1900", "drop"}}) {
        const kvx::interop::CommandResult result = lan_->clientNft(rule);
        ASSERT_TRUE(result.ok()) << result.describe();
    }
    const auto dropping = Clock::now();

    // Listen on the group meanwhile: no NOTIFY of minidlna may get through, gerbera's do.
    kvx::test::SsdpCapture group({lan_->clientAddress()});
    ASSERT_TRUE(group.ok());
    const auto heard = group.receive(std::chrono::seconds(maxAge) + kDropBeyondMaxAge);
    std::size_t fromMinidlna = 0;
    std::size_t fromGerbera = 0;
    for (const auto& datagram : heard) {
        if (datagram.source == minidlna) ++fromMinidlna;
        if (datagram.source == lan_->server("gerbera").address) ++fromGerbera;
    }
    EXPECT_EQ(fromMinidlna, 0u) << "the filter let minidlna's multicast through";
    EXPECT_GT(fromGerbera, 0u) << "the group listener heard nothing at all";

    // Unicast search replies from minidlna still pass.
    const auto replies = kvx::interop::Search(lan_->clientAddress(), kvx::interop::kMediaServer1, {minidlna},
                                              std::chrono::duration_cast<std::chrono::milliseconds>(kProbeWindow));
    bool answered = false;
    for (const auto& reply : replies) answered = answered || reply.source == minidlna;
    EXPECT_TRUE(answered) << "minidlna's search reply did not pass the filter";

    const auto filterOn = std::chrono::duration_cast<std::chrono::milliseconds>(dropping - openedAt_);
    EXPECT_TRUE(removedSince("minidlna", openedAt_).empty())
        << "minidlna reported removed while it answered every search (filter on " << filterOn.count()
        << " ms after Open):\n"
        << log_->describe();
}

}  // namespace
