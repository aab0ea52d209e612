// The swarm test: the component against N simulated media servers (swarm_servers, a child
// process in a network namespace of its own, reached over a veth pair). Every server must be
// reported added exactly once; then some leave by byebye, some by silence, some move to a new
// description URL while the others stay, and at the end the component's device table, the
// device objects the sink got and the sink's added-minus-removed view must all agree with what
// the swarm did. Browse works on a sample through the device objects, the initial event of
// every server arrives, and Close leaves nothing behind (the ASan build checks for leaks).
//
// Some servers are hostile (hostile.h): they send ssdp:update and NTS-less NOTIFYs, serve
// pretty-printed descriptions, a UDN that is not UTF-8, or a description with thousands of
// services. Every server whose description can be taken is reported exactly once and never
// removed but as its role says; the one with too many services is never reported, and its
// services are never fetched.
//
// It prints the time to discover all N, the memory per tracked device and the CPU use while
// idle. N comes from KVX_SWARM_N (default 40); KVX_SWARM_N=250 is the long mode;
// KVX_SWARM_HOSTILE=0 leaves the hostile members out.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/isolated_network.h"
#include "component/dispatch.h"
#include "component/kvxcps_object.h"
#include "controlpoint/tracking_limits.h"
#include "platform/com/bstr.h"
#include "platform/com/com_ptr.h"
#include "platform/com/utf.h"
#include "swarm/hostile.h"
#include "swarm/swarm_process.h"
#include "swarm/swarm_sink.h"

namespace kvx::swarm {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kDefaultServers = 40;
constexpr int kMaxSwarmServers = 1000;
constexpr char kLibraryEnd[] = "swa";
constexpr char kSwarmEnd[] = "swb";
constexpr char kLibraryAddress[] = "10.201.0.1/16";
constexpr int kSilentMaxAge = 10;  // short, so that silence ends in expiry within the test
constexpr auto kIdleWindow = 3s;
constexpr auto kSettle = 2s;  // after the expected state is reached: nothing more may come
constexpr auto kSwarmLine = 20s;
constexpr auto kChangeLimit = 60s;  // the burst of change events, all delivered
constexpr std::size_t kBrowseSample = 6;
// Short subscriptions, so that every subscription is renewed within the test.
constexpr int kGrantedSeconds = 20;

enum class Role { Stay, Byebye, Silent, Move };

// A fixed mix: half stay, a sixth each leaves by byebye, falls silent, or moves. Both kinds of
// server (even minidlna, odd rygel) are in every group.
Role RoleOf(int index)
{
    switch (index % 12) {
        case 1:
        case 6:
            return Role::Byebye;
        case 2:
        case 7:
            return Role::Silent;
        case 3:
        case 8:
            return Role::Move;
        default:
            return Role::Stay;
    }
}

// The device events the sink must have seen for a server at the end: a mover is removed and
// described anew from its new URL.
std::vector<int> ExpectedEvents(Role role)
{
    switch (role) {
        case Role::Stay:
            return {1};
        case Role::Byebye:
        case Role::Silent:
            return {1, 2};
        case Role::Move:
            return {1, 2, 1};
    }
    return {};
}

bool Present(Role role)
{
    return role == Role::Stay || role == Role::Move;
}

// What the control point can make of a server's description: one with more services than it
// takes is refused whole.
static_assert(kManyServices > static_cast<int>(cp::kMaxServicesPerDescription));
bool Describable(Hostility hostility)
{
    return hostility != Hostility::ManyServices;
}

struct ServerTruth {
    int index = 0;
    std::string udn;  // as the device objects give it: a sequence that is not UTF-8 replaced
    std::string location;
    std::string name;
    Role role = Role::Stay;
    Hostility hostility = Hostility::None;

    bool described() const { return Describable(hostility); }
    // Reported and still there at the end.
    bool present() const { return described() && Present(role); }
};

template <class Pick>
std::size_t CountOf(const std::vector<ServerTruth>& truth, Pick pick)
{
    return static_cast<std::size_t>(std::count_if(truth.begin(), truth.end(), pick));
}

bool IsDescribed(const ServerTruth& server)
{
    return server.described();
}
bool IsPresent(const ServerTruth& server)
{
    return server.present();
}

// The device events the sink must have seen for the server at the end.
std::vector<int> ExpectedEventsOf(const ServerTruth& server)
{
    return server.described() ? ExpectedEvents(server.role) : std::vector<int>{};
}

int ServerCount()
{
    const char* text = std::getenv("KVX_SWARM_N");
    if (!text || !*text) return kDefaultServers;
    const int n = std::atoi(text);
    return n >= 1 && n <= kMaxSwarmServers ? n : kDefaultServers;
}

// The hostile members take part unless KVX_SWARM_HOSTILE=0 (for the figures of a plain swarm).
bool HostileMembers()
{
    const char* text = std::getenv("KVX_SWARM_HOSTILE");
    return !text || std::string(text) != "0";
}

std::size_t ResidentBytes()
{
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

double CpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

bool WaitLinkUp(const std::string& name)
{
    constexpr int kPolls = 250;  // 5 s
    for (int i = 0; i < kPolls; ++i) {
        if (test::Run("ip -o link show dev " + name + " | grep -q 'state UP'") == 0) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// "server <i> <udn> <location> <friendly name...>" lines up to "ready".
std::vector<ServerTruth> ReadRoster(SwarmProcess& swarm, int count, bool hostile)
{
    std::vector<ServerTruth> roster;
    for (int n = 0; n <= count; ++n) {
        const std::optional<std::string> line = swarm.readLine(kSwarmLine);
        if (!line || *line == "ready") break;
        std::istringstream words(*line);
        std::string word;
        ServerTruth server;
        words >> word >> server.index >> server.udn >> server.location;
        std::getline(words >> std::ws, server.name);
        if (word != "server") break;
        server.udn = com::utf8FromUtf16(com::utf16FromUtf8(server.udn));
        server.role = RoleOf(server.index);
        server.hostility = hostile ? HostilityOf(server.index) : Hostility::None;
        roster.push_back(server);
    }
    return roster;
}

// "stats a=1 b=2 ..." -> {a: 1, b: 2}.
std::map<std::string, long> ParseStats(const std::string& line)
{
    std::map<std::string, long> values;
    std::istringstream words(line);
    std::string word;
    while (words >> word) {
        const std::size_t equals = word.find('=');
        if (equals != std::string::npos) values[word.substr(0, equals)] = std::atol(word.c_str() + equals + 1);
    }
    return values;
}

// The stats line once the swarm has no event under way any more (bounded).
std::optional<std::string> FinalStats(SwarmProcess& swarm)
{
    constexpr int kTries = 100;  // 20 s
    for (int i = 0; i < kTries; ++i) {
        std::optional<std::string> stats = swarm.command("stats", kSwarmLine);
        if (!stats || stats->rfind("stats ", 0) != 0) return std::nullopt;
        if (ParseStats(*stats)["open_notifies"] == 0) return stats;
        std::this_thread::sleep_for(200ms);
    }
    return std::nullopt;
}

BSTR Bstr(const std::string& text)
{
    return com::bstrFromUtf8(text);
}

std::string DeviceText(IKVXUpnpDevice* device, HRESULT (STDMETHODCALLTYPE IKVXUpnpDevice::*getter)(BSTR*))
{
    BSTR text = nullptr;
    if ((device->*getter)(&text) != S_OK) return "(failed)";
    std::string result = Utf8(text);
    SysFreeString(text);
    return result;
}

struct BrowseResult {
    HRESULT hr = E_FAIL;
    std::string result;
    ULONG returned = 0;
};

BrowseResult BrowseRoot(IKVXCPS* component, IKVXUpnpDevice* device)
{
    BSTR object = Bstr("0"), flag = Bstr("BrowseDirectChildren"), filter = Bstr("*"), sort = Bstr("");
    BSTR result = nullptr;
    ULONG returned = 0, total = 0, update = 0;
    BrowseResult out;
    out.hr = component->ContentDirectory_Browse(device, object, flag, filter, 0, 0, sort, &result, &returned, &total,
                                                &update);
    out.result = Utf8(result);
    out.returned = returned;
    for (BSTR b : {object, flag, filter, sort, result}) SysFreeString(b);
    return out;
}

// The SystemUpdateID values the sink must have for a server: its initial event once per
// subscription (twice for a mover), then, after "change", the changed value if it is up.
std::vector<ULONG> ExpectedUpdateIds(const ServerTruth& server, bool afterChange)
{
    if (!server.described()) return {};
    std::vector<ULONG> ids(server.role == Role::Move ? 2 : 1, 1000u + static_cast<ULONG>(server.index));
    if (afterChange && server.present()) ids.push_back(2000u + static_cast<ULONG>(server.index));
    return ids;
}

// The servers whose SystemUpdateID events differ from the expected ones ("" when none).
std::string WrongUpdateIds(const SwarmSink::History& history, const std::vector<ServerTruth>& truth, bool afterChange)
{
    std::string wrong;
    for (const ServerTruth& server : truth) {
        const auto found = history.systemUpdateIds.find(server.udn);
        const std::vector<ULONG> got = found == history.systemUpdateIds.end() ? std::vector<ULONG>{} : found->second;
        if (got != ExpectedUpdateIds(server, afterChange)) wrong += " " + std::to_string(server.index);
    }
    return wrong;
}

// True when every server's device events are exactly `expected` of its role (or the events of
// discovery: one add each, when `discoveryOnly`), and nothing else was reported.
std::vector<int> Expected(const ServerTruth& server, bool discoveryOnly)
{
    if (!server.described()) return {};
    return discoveryOnly ? std::vector<int>{1} : ExpectedEventsOf(server);
}

bool Matches(const SwarmSink::History& history, const std::vector<ServerTruth>& truth, bool discoveryOnly)
{
    if (history.deviceEvents.size() != CountOf(truth, IsDescribed)) return false;
    for (const ServerTruth& server : truth) {
        auto found = history.deviceEvents.find(server.udn);
        const std::vector<int> got = found == history.deviceEvents.end() ? std::vector<int>{} : found->second;
        if (got != Expected(server, discoveryOnly)) return false;
    }
    return true;
}

std::string Mismatches(const SwarmSink::History& history, const std::vector<ServerTruth>& truth, bool discoveryOnly)
{
    std::string text;
    for (const ServerTruth& server : truth) {
        auto found = history.deviceEvents.find(server.udn);
        const std::vector<int> expected = Expected(server, discoveryOnly);
        const std::vector<int> got = found == history.deviceEvents.end() ? std::vector<int>{} : found->second;
        if (got == expected) continue;
        text += "\n  server " + std::to_string(server.index) + " got";
        for (int id : got) text += " " + std::to_string(id);
        text += ", expected";
        for (int id : expected) text += " " + std::to_string(id);
    }
    if (history.deviceEvents.size() != CountOf(truth, IsDescribed))
        text += "\n  " + std::to_string(history.deviceEvents.size()) + " UDNs reported for " +
                std::to_string(CountOf(truth, IsDescribed)) + " servers that can be described";
    return text;
}

// The component's table and the sink's device objects agree with the swarm: the servers that
// are there, under their current location and name, and none of those that left.
void ExpectTableMatches(const SwarmSink& sink, const std::vector<ServerTruth>& truth)
{
    for (const ServerTruth& server : truth) {
        const std::u16string udn = com::utf16FromUtf8(server.udn);
        com::ComPtr<IKVXUpnpDevice> mapped = component::UdnDeviceMap::instance().find(udn);
        if (!server.present()) {
            EXPECT_FALSE(mapped) << "server " << server.index << " left but is still in the table";
            continue;
        }
        ASSERT_TRUE(mapped) << "server " << server.index << " is missing from the table";
        EXPECT_EQ(DeviceText(mapped.get(), &IKVXUpnpDevice::GetLocationURL), server.location);
        EXPECT_EQ(DeviceText(mapped.get(), &IKVXUpnpDevice::GetFriendlyName), server.name);
        com::ComPtr<IKVXUpnpDevice> reported = sink.lastDevice(server.udn, 1);
        ASSERT_TRUE(reported);
        EXPECT_EQ(DeviceText(reported.get(), &IKVXUpnpDevice::GetLocationURL), server.location)
            << "the sink's last device object of server " << server.index;
    }
    EXPECT_EQ(component::UdnDeviceMap::instance().size(), CountOf(truth, IsPresent));
}

// Browse through the device objects of a sample of the servers that are there, movers
// included, gets each server's own captured reply; a removed server's object is refused.
void ExpectBrowseWorks(IKVXCPS* component, const SwarmSink& sink, const std::vector<ServerTruth>& truth)
{
    std::vector<const ServerTruth*> sample;
    const std::size_t step = std::max<std::size_t>(1, CountOf(truth, IsPresent) / kBrowseSample);
    std::size_t seen = 0;
    for (const ServerTruth& server : truth) {
        if (!server.present()) continue;
        if (seen++ % step == 0 || (server.role == Role::Move && sample.size() < kBrowseSample))
            sample.push_back(&server);
    }
    for (const ServerTruth* server : sample) {
        com::ComPtr<IKVXUpnpDevice> device = sink.lastDevice(server->udn, 1);
        const BrowseResult browse = BrowseRoot(component, device.get());
        EXPECT_EQ(browse.hr, S_OK) << "Browse on server " << server->index;
        EXPECT_NE(browse.result.find("Folders of server " + std::to_string(server->index)), std::string::npos)
            << browse.result.substr(0, 300);
        EXPECT_EQ(browse.returned, server->index % 2 == 0 ? 4u : 5u) << "the captured reply's count";
    }
    for (const ServerTruth& server : truth) {
        if (server.role != Role::Byebye) continue;
        com::ComPtr<IKVXUpnpDevice> gone = sink.lastDevice(server.udn, 1);
        EXPECT_EQ(BrowseRoot(component, gone.get()).hr, E_FAIL) << "a removed device is not browsed";
        break;
    }
}

bool Moves(const ServerTruth& server)
{
    return server.role == Role::Move && server.described();
}

bool Stays(const ServerTruth& server)
{
    return server.role == Role::Stay && server.described();
}

// What the servers saw: each description fetched once (a mover's twice), each of its services
// described and subscribed once per fetch, every subscription renewed, no request refused,
// every initial event taken, and every change event taken except those sent for a mover's old
// subscription (its device is gone: 412). A refused description is fetched, but none of its
// services (counted apart by the swarm).
void ExpectServersSaw(std::map<std::string, long> seen, const std::vector<ServerTruth>& truth, bool hostile)
{
    constexpr long kServicesPerServer = 3;
    const auto n = static_cast<long>(CountOf(truth, IsDescribed));
    const auto movers = static_cast<long>(CountOf(truth, Moves));
    EXPECT_EQ(seen["descriptions"], n + movers);
    EXPECT_EQ(seen["scpds"], kServicesPerServer * (n + movers));
    EXPECT_EQ(seen["subscribes"], kServicesPerServer * (n + movers));
    EXPECT_GE(seen["renewals"], kServicesPerServer * static_cast<long>(CountOf(truth, Stays)));
    EXPECT_EQ(seen["refused"], 0);
    EXPECT_EQ(seen["events_refused"], 0);
    EXPECT_EQ(seen["events_failed"], 0);
    EXPECT_EQ(seen["changes_delivered"], static_cast<long>(CountOf(truth, IsPresent)));
    EXPECT_EQ(seen["changes_refused"], movers);
    EXPECT_EQ(seen["changes_failed"], 0);
    if (!hostile) return;
    EXPECT_GT(seen["update_datagrams"], 0) << "the Updates servers sent their NOTIFYs";
    if (CountOf(truth, [](const ServerTruth& s) { return s.hostility == Hostility::ManyServices; }) == 0) return;
    EXPECT_GE(seen["many_descriptions"], 1);
    EXPECT_EQ(seen["many_scpds"], 0);
    EXPECT_EQ(seen["many_subscribes"], 0);
}

class SwarmTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!test::EnterIsolatedNetwork()) return;
        wired_ = test::AddVethPair(kLibraryEnd, kSwarmEnd, kLibraryAddress, "");
    }

    // Starts the swarm and hands it its end of the veth pair; the roster of its servers.
    std::vector<ServerTruth> startSwarm(int count, bool hostile)
    {
        std::string error;
        const std::vector<std::string> arguments{"--count",     std::to_string(count),
                                                 "--interface", kSwarmEnd,
                                                 "--data",      KVX_SWARM_DATA,
                                                 "--seed",      std::to_string(count),
                                                 "--granted",   std::to_string(kGrantedSeconds),
                                                 "--hostile",   hostile ? "1" : "0",
                                                 "--parent",    std::to_string(getpid())};
        if (!swarm_.start(KVX_SWARM_PROGRAM, arguments, error)) {
            ADD_FAILURE() << error;
            return {};
        }
        const std::optional<std::string> isolated = swarm_.readLine(kSwarmLine);
        if (!isolated || isolated->rfind("isolated ", 0) != 0) {
            ADD_FAILURE() << "swarm said " << isolated.value_or("nothing");
            return {};
        }
        if (test::Run(std::string("ip link set ") + kSwarmEnd + " netns " + std::to_string(swarm_.pid())) != 0 ||
            !swarm_.send("link")) {
            ADD_FAILURE() << "cannot hand the veth end to the swarm";
            return {};
        }
        return ReadRoster(swarm_, count, hostile);
    }

    static inline bool wired_ = false;
    SwarmProcess swarm_;
};

TEST_F(SwarmTest, EveryServerIsTrackedThroughByebyeSilenceAndMoves)
{
    KVX_REQUIRE_ISOLATED_NETWORK();
    ASSERT_TRUE(wired_);
    const int n = ServerCount();
    const bool hostile = HostileMembers();
    std::vector<ServerTruth> truth = startSwarm(n, hostile);
    ASSERT_EQ(truth.size(), static_cast<std::size_t>(n));
    ASSERT_TRUE(WaitLinkUp(kLibraryEnd));
    for (const ServerTruth& server : truth) {
        if (server.role != Role::Silent) continue;
        const std::string command = "maxage " + std::to_string(server.index) + " " + std::to_string(kSilentMaxAge);
        ASSERT_EQ(swarm_.command(command, kSwarmLine), "ok " + command);
    }

    SwarmSink sink;
    const std::size_t residentBefore = ResidentBytes();
    com::ComPtr<IKVXCPS> component;
    ASSERT_EQ(component::CreateKVXCPSInstance(nullptr, IID_IKVXCPS, component.out()), S_OK);
    ASSERT_EQ(component->Advise(&sink), S_OK);
    const auto opened = Clock::now();
    const double cpuAtOpen = CpuSeconds();
    ASSERT_EQ(component->Open(nullptr), S_OK);

    // Discovery: one add for each server, none twice, within a bound that grows with N.
    const auto discoveryLimit = 30s + n * 200ms;
    const bool discovered = sink.waitUntil(
        [&](const SwarmSink::History& h) { return h.deviceEvents.size() >= CountOf(truth, IsDescribed); },
        std::chrono::duration_cast<std::chrono::milliseconds>(discoveryLimit));
    const double discoverySeconds = SecondsSince(opened);
    const double discoveryCpu = CpuSeconds() - cpuAtOpen;
    const std::size_t residentTracked = ResidentBytes();
    ASSERT_TRUE(discovered) << Mismatches(sink.history(), truth, true);
    EXPECT_TRUE(Matches(sink.history(), truth, true)) << Mismatches(sink.history(), truth, true);

    // Idle: the servers announce now and then, the control point searches every 15 s.
    const double cpuBefore = CpuSeconds();
    const auto idleStart = Clock::now();
    std::this_thread::sleep_for(kIdleWindow);
    const double idlePercent = 100.0 * (CpuSeconds() - cpuBefore) / SecondsSince(idleStart);

    // Churn.
    for (ServerTruth& server : truth) {
        const std::string index = std::to_string(server.index);
        if (server.role == Role::Byebye) {
            ASSERT_EQ(swarm_.command("byebye " + index, kSwarmLine), "ok byebye " + index);
        } else if (server.role == Role::Silent) {
            ASSERT_EQ(swarm_.command("silence " + index, kSwarmLine), "ok silence " + index);
        } else if (server.role == Role::Move) {
            const std::optional<std::string> moved = swarm_.command("move " + index, kSwarmLine);
            ASSERT_TRUE(moved && moved->rfind("moved " + index + " ", 0) == 0) << moved.value_or("nothing");
            server.location = moved->substr(("moved " + index + " ").size());
        }
    }
    // A mover is heard only 10 s after its last accepted announcement and fetched anew 7 s
    // later; expiry of the silent ones takes their max-age.
    const auto churnLimit = 45s + n * 100ms;
    const bool settled = sink.waitUntil([&](const SwarmSink::History& h) { return Matches(h, truth, false); },
                                        std::chrono::duration_cast<std::chrono::milliseconds>(churnLimit));
    EXPECT_TRUE(settled) << Mismatches(sink.history(), truth, false);
    std::this_thread::sleep_for(kSettle);
    const SwarmSink::History history = sink.history();
    EXPECT_TRUE(Matches(history, truth, false)) << "after settling:" << Mismatches(history, truth, false);

    const std::size_t present = CountOf(truth, IsPresent);
    ExpectTableMatches(sink, truth);
    ExpectBrowseWorks(component.get(), sink, truth);

    // Every server's initial ContentDirectory event reached the sink, under that server's UDN
    // and with its own number only.
    EXPECT_EQ(WrongUpdateIds(history, truth, false), "")
        << "servers whose initial SystemUpdateID events are missing or not their own";

    // Then every server that is up changes its content at the same moment: a burst of events
    // at the event server, far more than it takes at once. None may be lost.
    const auto changeSent = Clock::now();
    const std::optional<std::string> change = swarm_.command("change", kSwarmLine);
    ASSERT_TRUE(change && change->rfind("ok change ", 0) == 0) << change.value_or("nothing");
    const bool changed =
        sink.waitUntil([&](const SwarmSink::History& h) { return WrongUpdateIds(h, truth, true).empty(); },
                       std::chrono::duration_cast<std::chrono::milliseconds>(kChangeLimit));
    const double changeSeconds = SecondsSince(changeSent);
    EXPECT_TRUE(changed) << "servers whose change event is missing:" << WrongUpdateIds(sink.history(), truth, true);

    const std::optional<std::string> stats = FinalStats(swarm_);
    ASSERT_TRUE(stats) << "the swarm did not finish its events";
    ExpectServersSaw(ParseStats(*stats), truth, hostile);

    std::printf(
        "[ swarm    ] N=%d: all discovered in %.2f s (%.2f s CPU); %.1f KiB resident per tracked device; "
        "idle CPU %.2f %% over %.0f s; %zu change events at once delivered in %.2f s\n",
        n, discoverySeconds, discoveryCpu,
        (static_cast<double>(residentTracked) - static_cast<double>(residentBefore)) / 1024.0 / n, idlePercent,
        std::chrono::duration<double>(kIdleWindow).count(), present, changeSeconds);
    std::printf("[ swarm    ] %s\n", stats->c_str());

    EXPECT_EQ(component->Close(), S_OK);
    component.reset();
    sink.clear();
    // The table outlives Close (it is emptied when the module unloads); emptied here, so that
    // LeakSanitizer sees any device record still held by nothing.
    component::UdnDeviceMap::instance().clear();
}

}  // namespace
}  // namespace kvx::swarm
