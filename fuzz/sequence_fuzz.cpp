// Sequences: what several media servers do over time, driven through the control point's real
// discovery, description and removal code and the component's event dispatch, with the HTTP
// client's requests answered on loopback (support/loopback_devices.h) and a clock the input
// moves. The single-parser targets cannot reach the faults that need several steps in a row:
// an announcement, its description, a byebye, another alive before the first fetch ended.
//
// The input is a script of records (support/memory_records.h). Control byte, low three bits:
//   0  a datagram (the payload, "{port}" made the servers' port) from server (bits 3-4);
//      with bit 5 set, in the same loop turn as the next step (as datagrams read in one go);
//   1  a datagram made by support/sequence_content.h: server (bits 3-4), kind (bits 5-7);
//      payload bytes: UDN, description path, max-age (kMaxAges), and a last one whose bit 0
//      puts it in the same loop turn as the next step;
//   2  what server (bits 3-4) serves at description path (bit 5) from now on: payload byte 0
//      with bit 7 set takes the rest of the payload as the text; otherwise it is the shape,
//      and byte 1 the UDN;
//   3  the oldest request to server (bits 3-4) is answered: by mode (bits 5-7) what it asked
//      for, 404, an empty 200, a close without reply, a reset, the payload as the raw reply,
//      the payload as a 200's body, or half of what it asked for;
//   4  the clock moves by kSteps[bits 3-6];
//   5  the local addresses become mask (bits 3-4) of kLocalAddresses;
//   6  the host (bits 3-5): keeps the device objects it is given or not, refuses the events or
//      not, reads the objects it kept, lets them go, enters a description directly as the
//      local server does (payload: shape, UDN), looks a UDN up as the by-UDN methods do;
//   7  every open request is answered with what it asked for.
// After each step (but those in one turn with the next) the loop turns until nothing moves on
// either side. Connections go only to
// loopback (support/loopback_only.h), whatever URLs the input names.
//
// Checks after every step: every device in DeviceByUDN is filed under its own UDN and belongs
// to a tree the control point holds that has not left; every FetchByUDN and UDNByLocation entry
// belongs to a pending or present device, and no UDN is fetched from two LOCATIONs at once; the
// aliases of misannounced UDNs stand for described roots, a few per tree (a device described
// later under an alias's UDN may shadow it: the device described keeps its UDN); the fetches
// counted by host are those under way, within their bounds; the connections the client has and
// the servers see open stay within the client's bounds, in all and per address; every device
// announced is still in the table, and the host heard of it exactly once (no UDN added twice
// without a removal between, none removed twice or without being added); no datagram but a
// byebye removes a device on arrival; an announcement of a UDN that stands for a present device
// (its own or an alias), or that led to it and was never made its alias, does not fetch its
// description again. At the end, once every announcement has expired
// and every request failed, the tables are empty, nothing is held or fetched, every device
// announced was reported removed, and every device object is freed.
#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "component/dispatch.h"
#include "component/kvxcps_object.h"
#include "controlpoint/control_point.h"
#include "controlpoint/description.h"
#include "controlpoint/discovery.h"
#include "controlpoint/events.h"
#include "controlpoint/subscription.h"
#include "controlpoint/tracking_limits.h"
#include "platform/com/bstr.h"
#include "platform/com/com_ptr.h"
#include "platform/com/module_lock.h"
#include "platform/net_addresses.h"
#include "platform/ssdp_client.h"
#include "platform/text.h"
#include "support/loopback_devices.h"
#include "support/loopback_only.h"
#include "support/memory_check.h"
#include "support/memory_control_point.h"
#include "support/memory_records.h"
#include "support/sequence_content.h"
#include "support/sequence_sink.h"
#include "support/stream_check.h"

namespace {

using kvx::fuzz::Check;
using kvx::fuzz::DescriptionShape;
using kvx::fuzz::LoopbackDevices;
using kvx::fuzz::SsdpKind;
namespace cp = kvx::cp;
namespace platform = kvx::platform;
using namespace std::chrono_literals;

constexpr platform::Duration kSteps[16] = {0ms, 1ms, 1s,  5s,   7s,    9s,    10s,   11s,
                                           30s, 31s, 60s, 100s, 1799s, 1801s, 3600s, 86400s};
constexpr int32_t kMaxAges[8] = {1800, 10, 60, 1, 100, 86400, 0, 2147483647};
// Longer than any timer of the loop may be (it clamps them to ten years).
constexpr platform::Duration kForever = std::chrono::hours(24 * 366 * 11);
constexpr int kSettleTurns = 256;
constexpr int kEndRounds = 8;

const char* const kLocalAddresses[2] = {"127.0.0.1", "10.77.0.1"};

std::vector<uint32_t> addressesOf(unsigned mask)
{
    std::vector<uint32_t> addresses;
    for (unsigned i = 0; i < 2; ++i)
        if (mask & (1u << i)) addresses.push_back(inet_addr(kLocalAddresses[i]));
    return addresses;
}

uint8_t byteAt(std::string_view payload, std::size_t index, uint8_t otherwise = 0)
{
    return index < payload.size() ? static_cast<uint8_t>(payload[index]) : otherwise;
}

// What a server serves at one of its description paths.
struct Description {
    DescriptionShape shape = DescriptionShape::Services;
    std::size_t udn = 0;
    std::optional<std::string> text;  // a text from the input instead of the shape
};

// The state of one input's run; the sinks reach it through `current`.
struct Run {
    Run()
    {
        for (std::size_t server = 0; server < kvx::fuzz::kLoopbackServers; ++server)
            for (Description& d : descriptions[server]) d.udn = server;
    }

    LoopbackDevices& devices = LoopbackDevices::Instance();
    kvx::com::ComPtr<IKVXCPS> component;
    kvx::fuzz::SequenceSink sink;
    std::unique_ptr<kvx::fuzz::OfflineControlPoint> offline;
    Description descriptions[kvx::fuzz::kLoopbackServers][kvx::fuzz::kDescriptionPaths];

    // Device records reported added and not yet removed.
    std::unordered_set<const cp::CPMSDevice*> announced;
    // The UDN whose announcement made each description request (by connection serial), the
    // one behind the last description served at each LOCATION, and for each LOCATION whose
    // tree is announced, the UDNs whose announcements led to it.
    std::map<uint64_t, std::string> triggers;
    std::map<std::string, std::string> servedFor;
    std::map<std::string, std::set<std::string>> describedBy;
    // For each LOCATION whose tree is announced, the UDNs that stood for it (its own and its
    // aliases) before each of the datagrams now handled, and the UDNs that led to it and were seen as
    // its aliases since, or as another device's own (which keeps them from being aliases).
    std::map<std::string, std::set<std::string>> standingBefore;
    std::map<std::string, std::set<std::string>> aliasesSeen;
    // The datagrams handled since the loop last turned: the last connection accepted before
    // the first of them, and the UDNs they named.
    std::optional<uint64_t> burstStart;
    std::set<std::string> burstUdns;
    // Set while a datagram other than a byebye is handled: it must remove nothing.
    bool inKeepingDatagram = false;
    // What the run did, for KVX_FUZZ_TRACE.
    std::string trace;

    cp::CPMSControlPoint* controlPoint() const { return offline->get(); }
};

Run* current = nullptr;

void dispatch(int32_t id, cp::CPMSDevice* device)
{
    cp::CPMSEventRecord record;
    record.component = static_cast<kvx::component::CKVXCPS*>(current->component.get());
    kvx::component::DispatchEvent(id, &record, reinterpret_cast<uintptr_t>(device));
}

// As the runtime's sinks: 18 for a server on this machine, 1 otherwise, then its events.
void onDiscover(cp::CPMSDevice* device)
{
    Check(current->announced.insert(device).second, "a device record is announced once");
    current->trace += "added " + device->UDN.value_or("?") + "\n";
    const cp::CPMSDevice* root = cp::CPMSRoot(device);
    Check(!root->Removed, "an announced device has not left");
    if (root->LocationURL) {
        auto served = current->servedFor.find(*root->LocationURL);
        if (served != current->servedFor.end()) current->describedBy[*root->LocationURL].insert(served->second);
    }
    const bool local = device->LocationURL && device->LocationURL->find("127.0.0") != std::string::npos;
    dispatch(local ? UPnPEvent_LocalDeviceAdded : UPnPEvent_DeviceAdded, device);
    cp::CPMSSubscribeDevice(device);
}

void onRemove(cp::CPMSDevice* device)
{
    Check(current->announced.erase(device) == 1, "only an announced device record is removed, once");
    Check(!current->inKeepingDatagram, "only a byebye removes a device when it arrives");
    current->trace += "removed " + device->UDN.value_or("?") + "\n";
    const cp::CPMSDevice* root = cp::CPMSRoot(device);
    if (root->LocationURL) {
        current->describedBy.erase(*root->LocationURL);
        current->aliasesSeen.erase(*root->LocationURL);
    }
    dispatch(UPnPEvent_DeviceRemoved, device);
}

// Turns the loop and serves the sockets until neither side moves: the servers see nothing new
// and the client has as many requests under way as before.
void settle(Run& run)
{
    int quiet = 0;
    for (int turn = 0; turn < kSettleTurns && quiet < 2; ++turn) {
        const std::size_t pending = run.controlPoint()->Http->pendingRequests();
        run.offline->advance(0ms);
        const bool served = run.devices.pump();
        quiet = served || run.controlPoint()->Http->pendingRequests() != pending ? 0 : quiet + 1;
    }
}

bool isDescriptionRequest(const kvx::fuzz::LoopbackRequest& request)
{
    return request.method == "GET" && request.path.rfind("/d", 0) == 0;
}

// The UDNs that stand for each present tree, by its LOCATION: its devices' own and the
// aliases of announced UDNs that its description did not give. Also whether the tree can take
// no more aliases (a device announced under more such UDNs is fetched again for the others).
struct Standing {
    std::set<std::string> udns;
    std::set<std::string> own;  // of its devices
    std::set<std::string> aliases;
    bool aliasesFull = false;
};

std::map<std::string, Standing> standingUdns(const Run& run)
{
    cp::CPMSControlPoint* controlPoint = run.controlPoint();
    std::lock_guard lock(controlPoint->TableLock);
    std::map<std::string, Standing> standing;
    controlPoint->DeviceByUDN.forEach([&](const std::string& udn, cp::CPMSDevice*& device) {
        if (!device) return;
        const cp::CPMSDevice* root = cp::CPMSRoot(device);
        if (!root->LocationURL) return;
        Standing& entry = standing[*root->LocationURL];
        entry.udns.insert(udn);
        entry.own.insert(udn);
        entry.aliasesFull = root->AnnouncedUDNs.size() >= cp::kMaxAliasesPerDescription;
    });
    controlPoint->UDNAliases.forEach([&](const std::string& announced, std::string& described) {
        cp::CPMSDevice* const* target = controlPoint->DeviceByUDN.find(described);
        if (!target || !*target || !(*target)->LocationURL) return;
        Standing& entry = standing[*(*target)->LocationURL];
        entry.udns.insert(announced);
        entry.aliases.insert(announced);
    });
    return standing;
}

void noteAliases(Run& run, const std::map<std::string, Standing>& standing)
{
    for (const auto& [location, entry] : standing) {
        if (!run.describedBy.count(location)) continue;
        run.aliasesSeen[location].insert(entry.aliases.begin(), entry.aliases.end());
        for (const auto& [other, elsewhere] : standing) {
            if (other == location) continue;
            for (const std::string& udn : run.describedBy[location])
                if (elsewhere.own.count(udn)) run.aliasesSeen[location].insert(udn);
        }
    }
}

// The description requests that an announcement of `udn` made. It must not fetch again the
// description of a present tree that `udn` stood for just before; nor that of a tree `udn` led
// to when `udn` never became its alias (a device described under another UDN than announced),
// unless the tree could take no more aliases. A UDN that was an alias and is none any more, or
// that another device took meanwhile, may fetch once more.
void noteAnnouncement(Run& run, uint64_t before, const std::string& udn)
{
    const std::map<std::string, Standing> now = standingUdns(run);
    for (std::size_t server = 0; server < kvx::fuzz::kLoopbackServers; ++server) {
        for (const kvx::fuzz::LoopbackRequest& request : run.devices.requests(server)) {
            if (request.serial <= before || !isDescriptionRequest(request)) continue;
            run.triggers[request.serial] = udn;
            const std::string location = run.devices.url(server, request.path);
            const auto stood = run.standingBefore.find(location);
            Check(stood == run.standingBefore.end() || stood->second.count(udn) == 0,
                  "an announcement of a UDN that stands for a present device does not fetch its description");
            const auto described = run.describedBy.find(location);
            if (described == run.describedBy.end() || described->second.count(udn) == 0) continue;
            const auto full = now.find(location);
            if (full != now.end() && full->second.aliasesFull) continue;
            Check(run.aliasesSeen[location].count(udn) == 1,
                  "an announcement of a device described under another UDN does not fetch its description again");
        }
    }
    noteAliases(run, now);
}

// True when the step belongs to the same loop turn as the next one.
bool datagram(Run& run, std::size_t server, std::string_view text, bool burst)
{
    std::optional<platform::SsdpPacket> packet = platform::parseSsdpPacket(text);
    if (!packet) return false;
    packet->source = run.devices.address(server);
    packet->sourcePort = platform::kSsdpPort;
    const std::string udn = cp::UdnFromUsn(packet->header("USN").value_or(""));
    // What stood before every datagram of the burst: a byebye among them may have freed a UDN
    // for the alive after it.
    std::map<std::string, std::set<std::string>> standing;
    for (auto& [location, entry] : standingUdns(run)) standing[location] = std::move(entry.udns);
    if (!run.burstStart) {
        run.burstStart = run.devices.lastSerial();
        run.standingBefore = std::move(standing);
    } else {
        for (auto& [location, udns] : run.standingBefore) {
            const std::set<std::string>& still = standing[location];
            std::erase_if(udns, [&](const std::string& udn) { return !still.count(udn); });
        }
    }
    run.burstUdns.insert(udn);
    run.inKeepingDatagram = packet->kind != platform::SsdpPacket::Kind::Notify ||
                            !platform::iequals(packet->header("NTS").value_or(""), "ssdp:byebye");
    cp::CPMSOnSsdpPacket(run.controlPoint(), *packet);
    run.inKeepingDatagram = false;
    if (burst) return true;
    settle(run);
    // The requests of datagrams read in one go are told apart only when they name one UDN.
    if (run.burstUdns.size() == 1) noteAnnouncement(run, *run.burstStart, udn);
    return false;
}

bool cannedDatagram(Run& run, uint8_t control, std::string_view payload)
{
    const std::size_t server = (control >> 3) & 3;
    const auto kind = static_cast<SsdpKind>(((control >> 5) & 7) % static_cast<unsigned>(SsdpKind::Count));
    const std::string_view udn = kvx::fuzz::SequenceUdn(byteAt(payload, 0, static_cast<uint8_t>(server)));
    const int32_t maxAge = kMaxAges[byteAt(payload, 2) & 7];
    return datagram(run, server, kvx::fuzz::MakeSsdp(run.devices, server, kind, udn, byteAt(payload, 1), maxAge),
                    byteAt(payload, 3) & 1);
}

void setDescription(Run& run, uint8_t control, std::string_view payload)
{
    Description& d = run.descriptions[(control >> 3) & 3][(control >> 5) & 1];
    const uint8_t first = byteAt(payload, 0);
    if (first & 0x80) {
        d.text = kvx::fuzz::WithPort(run.devices, payload.substr(1));
        return;
    }
    d.text.reset();
    d.shape = static_cast<DescriptionShape>(first % static_cast<unsigned>(DescriptionShape::Count));
    d.udn = byteAt(payload, 1, static_cast<uint8_t>(d.udn));
}

// What a request asks for, as its server would serve it.
std::string contentFor(const Run& run, std::size_t server, const kvx::fuzz::LoopbackRequest& request)
{
    if (request.method != "GET") return kvx::fuzz::StatusReply(405);
    for (std::size_t path = 0; path < kvx::fuzz::kDescriptionPaths; ++path) {
        if (request.path != kvx::fuzz::DescriptionPath(path)) continue;
        const Description& d = run.descriptions[server][path];
        return kvx::fuzz::OkReply(
            d.text ? *d.text : kvx::fuzz::MakeDescription(run.devices, server, d.shape, kvx::fuzz::SequenceUdn(d.udn)));
    }
    if (request.path.rfind("/scpd/", 0) == 0) return kvx::fuzz::OkReply(kvx::fuzz::SequenceScpd());
    return kvx::fuzz::StatusReply(404);
}

void answer(Run& run, std::size_t server, unsigned mode, std::string_view payload)
{
    auto& requests = run.devices.requests(server);
    const auto oldest = std::find_if(requests.begin(), requests.end(), [](const auto& r) { return r.complete; });
    if (oldest == requests.end()) return;
    const std::string content = contentFor(run, server, *oldest);
    std::string reply;
    bool reset = false;
    switch (mode & 7) {
        case 0:
            reply = content;
            break;
        case 1:
            reply = kvx::fuzz::StatusReply(404);
            break;
        case 2:
            reply = kvx::fuzz::OkReply("");
            break;
        case 3:
            break;
        case 4:
            reset = true;
            break;
        case 5:
            reply = kvx::fuzz::WithPort(run.devices, payload);
            break;
        case 6:
            reply = kvx::fuzz::OkReply(kvx::fuzz::WithPort(run.devices, payload));
            break;
        case 7:
            reply = content.substr(0, content.size() / 2);
            break;
    }
    if (isDescriptionRequest(*oldest)) {
        const std::string location = run.devices.url(server, oldest->path);
        auto trigger = run.triggers.find(oldest->serial);
        if (trigger != run.triggers.end()) {
            run.servedFor[location] = trigger->second;
            run.triggers.erase(trigger);
        } else {
            run.servedFor.erase(location);
        }
    }
    run.trace += oldest->method + " " + run.devices.url(server, oldest->path) + " answered by mode " +
                 std::to_string(mode & 7) + "\n";
    run.devices.answer(server, reply, reset);
}

void answerAll(Run& run, unsigned mode)
{
    for (int round = 0; round < kSettleTurns && run.devices.openTotal() > 0; ++round) {
        for (std::size_t server = 0; server < kvx::fuzz::kLoopbackServers; ++server)
            while (run.devices.open(server) > 0) {
                const std::size_t before = run.devices.open(server);
                answer(run, server, mode, {});
                if (run.devices.open(server) == before) break;  // only requests still arriving
            }
        settle(run);
    }
}

void host(Run& run, uint8_t control, std::string_view payload)
{
    switch ((control >> 3) & 7) {
        case 0:
            run.sink.keep = !run.sink.keep;
            break;
        case 1:
            run.sink.refuse = !run.sink.refuse;
            break;
        case 2:
            run.sink.readKept();
            break;
        case 3:
            run.sink.releaseKept();
            break;
        case 4: {
            const auto shape =
                static_cast<DescriptionShape>(byteAt(payload, 0) % static_cast<unsigned>(DescriptionShape::Count));
            const std::string text =
                kvx::fuzz::MakeDescription(run.devices, 0, shape, kvx::fuzz::SequenceUdn(byteAt(payload, 1)));
            const std::string location = "http://127.0.0.1:" + std::to_string(run.devices.port()) + "/local.xml";
            cp::CPMSAddDeviceFromDescription(run.controlPoint(), inet_addr("127.0.0.1"), location, text);
            break;
        }
        default: {
            // As the by-UDN methods look a device up.
            const std::string udn(kvx::fuzz::SequenceUdn(byteAt(payload, 0)));
            kvx::com::Bstr key = kvx::com::Bstr::fromUtf8(udn);
            const std::u16string wide(key.get(), key.length());
            if (auto device = kvx::component::UdnDeviceMap::instance().find(wide)) {
                BSTR name = nullptr;
                if (SUCCEEDED(device->GetFriendlyName(&name))) SysFreeString(name);
            }
        }
    }
}

void checkTables(const Run& run)
{
    cp::CPMSControlPoint* controlPoint = run.controlPoint();
    std::vector<const cp::CPMSDevice*> roots;
    {
        std::lock_guard lock(controlPoint->TableLock);
        controlPoint->DeviceByUDN.forEach([&](const std::string& udn, cp::CPMSDevice*& device) {
            if (!device) return;
            Check(device->UDN && *device->UDN == udn, "every DeviceByUDN key is its device's UDN");
            const cp::CPMSDevice* root = cp::CPMSRoot(device);
            Check(!root->Removed, "the tables hold no device of a tree that left");
            roots.push_back(root);
        });
        controlPoint->FetchByUDN.forEach([&](const std::string& udn, platform::HttpClient::Token&) {
            Check(controlPoint->DeviceByUDN.find(udn) != nullptr, "a fetch belongs to a pending or present device");
        });
        std::set<std::string> fetched;
        std::map<uint32_t, std::size_t> fetchesByHost;
        controlPoint->UDNByLocation.forEach([&](const std::string& location, std::string& udn) {
            Check(controlPoint->DeviceByUDN.find(udn) != nullptr,
                  "a LOCATION being fetched belongs to a pending or present device");
            Check(fetched.insert(udn).second, "no UDN is fetched from two LOCATIONs at once");
            auto url = platform::splitHttpUrl(location);
            auto host = url ? platform::parseIPv4(url->address) : std::nullopt;
            Check(host.has_value(), "a LOCATION being fetched names a host");
            ++fetchesByHost[*host];
        });
        Check(std::map<uint32_t, std::size_t>(controlPoint->FetchesByHost.begin(), controlPoint->FetchesByHost.end()) ==
                  fetchesByHost,
              "the fetches counted by host are the LOCATIONs being fetched");
        Check(controlPoint->UDNByLocation.size() <= cp::kMaxPendingDescriptions, "descriptions fetched at once");
        for (const auto& [host, count] : fetchesByHost)
            Check(count <= cp::kMaxPendingDescriptionsPerHost, "descriptions fetched at once from one host");
        std::map<std::string, std::size_t> aliases;
        controlPoint->UDNAliases.forEach([&](const std::string& announced, std::string& described) {
            cp::CPMSDevice* const* target = controlPoint->DeviceByUDN.find(described);
            Check(target && *target && !(*target)->Parent, "an alias stands for a described root");
            const auto& known = (*target)->AnnouncedUDNs;
            Check(std::find(known.begin(), known.end(), announced) != known.end(),
                  "the root knows the aliases that stand for it");
            Check(++aliases[described] <= cp::kMaxAliasesPerDescription, "aliases of one tree");
        });
        Check(controlPoint->DeviceByUDN.size() + controlPoint->UDNAliases.size() <= cp::kMaxTrackedDevices,
              "devices tracked at once");
        for (const cp::CPMSDevice* device : run.announced) {
            cp::CPMSDevice* const* entry = device->UDN ? controlPoint->DeviceByUDN.find(*device->UDN) : nullptr;
            Check(entry && *entry == device, "an announced device is in the table under its UDN");
        }
    }
    std::lock_guard lock(controlPoint->DeviceLock);
    for (const cp::CPMSDevice* root : roots)
        Check(controlPoint->Trees.count(const_cast<cp::CPMSDevice*>(root)) == 1,
              "every device in the table belongs to a tree the control point holds");
    Check(run.sink.present().size() == run.announced.size(), "the host hears of every announced device once");
}

// What the servers see: no more connections open at once, to one of them and to all, than the
// control point's HTTP client allows, and no more description requests to one than it fetches
// from one host.
void checkConnections(const Run& run)
{
    const platform::HttpClient& http = *run.controlPoint()->Http;
    Check(http.openConnections() <= cp::kMaxHttpConnections, "connections open at once");
    Check(run.devices.openTotal() <= cp::kMaxHttpConnections, "connections the servers see open at once");
    for (std::size_t server = 0; server < kvx::fuzz::kLoopbackServers; ++server) {
        Check(http.openConnections(run.devices.address(server)) <= cp::kMaxHttpConnectionsPerAddress,
              "connections open at once to one address");
        Check(run.devices.open(server) <= cp::kMaxHttpConnectionsPerAddress,
              "connections one server sees open at once");
        std::size_t descriptions = 0;
        for (const kvx::fuzz::LoopbackRequest& request : run.devices.requests(server))
            if (isDescriptionRequest(request)) ++descriptions;
        Check(descriptions <= cp::kMaxPendingDescriptionsPerHost, "description requests open at once to one host");
    }
}

void step(Run& run, const kvx::fuzz::Record& record)
{
    const uint8_t control = record.control;
    switch (control & 7) {
        case 0:
            if (datagram(run, (control >> 3) & 3, kvx::fuzz::WithPort(run.devices, record.payload), control & 0x20))
                return;
            break;
        case 1:
            if (cannedDatagram(run, control, record.payload)) return;
            break;
        case 2:
            setDescription(run, control, record.payload);
            break;
        case 3:
            answer(run, (control >> 3) & 3, control >> 5, record.payload);
            break;
        case 4:
            run.offline->advance(kSteps[(control >> 3) & 15]);
            break;
        case 5:
            run.offline->changeAddresses(addressesOf((control >> 3) & 3));
            break;
        case 6:
            host(run, control, record.payload);
            break;
        case 7:
            answerAll(run, 0);
            break;
    }
    settle(run);
    run.burstStart.reset();
    run.burstUdns.clear();
    noteAliases(run, standingUdns(run));
    checkTables(run);
    checkConnections(run);
}

// Time runs out for every announcement and every request fails, until nothing is left.
void expireEverything(Run& run)
{
    for (int round = 0; round < kEndRounds; ++round) {
        answerAll(run, 4);
        run.offline->advance(kForever);
        settle(run);
        checkTables(run);
    }
    cp::CPMSControlPoint* controlPoint = run.controlPoint();
    {
        std::lock_guard lock(controlPoint->TableLock);
        Check(controlPoint->DeviceByUDN.size() == 0 && controlPoint->FetchByUDN.size() == 0 &&
                  controlPoint->UDNByLocation.size() == 0 && controlPoint->UDNAliases.size() == 0 &&
                  controlPoint->FetchesByHost.empty(),
              "once everything expired and every request failed, the tables are empty");
    }
    {
        std::lock_guard lock(controlPoint->DeviceLock);
        Check(controlPoint->Trees.empty(), "once everything expired, the control point holds no tree");
    }
    Check(run.announced.empty(), "every announced device was reported removed");
    Check(run.sink.present().empty(), "the host heard every device removed");
    Check(run.devices.openTotal() == 0 && controlPoint->Http->pendingRequests() == 0, "no request is left open");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    kvx::fuzz::LoopbackOnly();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const std::vector<kvx::fuzz::Record> records = kvx::fuzz::ReadRecords(data, size);
    kvx::component::UdnDeviceMap::instance().clear();
    const int32_t baseline = kvx::com::moduleLockCount();
    {
        Run run;
        current = &run;
        run.devices.reset();
        Check(kvx::component::CreateKVXCPSInstance(nullptr, IID_IKVXCPS, run.component.out()) == S_OK,
              "the component is made");
        run.component->Advise(&run.sink);
        run.offline = std::make_unique<kvx::fuzz::OfflineControlPoint>(onDiscover, onRemove, addressesOf(3),
                                                                       kvx::fuzz::OfflineControlPoint::Http::OnLoop);

        for (const kvx::fuzz::Record& record : records) step(run, record);
        run.trace += "-- expiring\n";
        expireEverything(run);
        kvx::fuzz::Trace(run.trace);

        run.offline.reset();
        run.sink.releaseKept();
        kvx::component::UdnDeviceMap::instance().clear();
        run.component->Close();
        run.component.reset();
        run.devices.reset();
        current = nullptr;
    }
    Check(kvx::com::moduleLockCount() == baseline, "every device object and the component are freed");
    return 0;
}
