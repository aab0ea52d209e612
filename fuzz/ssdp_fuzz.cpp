// Discovery: SSDP datagrams into parseSsdpPacket, the discovery filter and CPMSOnSSDP of a
// control point without a network side (support/memory_control_point.h), mixed with the other
// things that change what discovery knows: descriptions entered, time passing (expiry,
// re-fetch), local addresses changing.
//
// The input is a script of records (support/memory_records.h). Control byte, low two bits:
//   0  a datagram (the payload) from sender (bits 2-3): the host of known server 0-3's LOCATION;
//   1  the description of known server (bits 2-3) entered at its LOCATION through local
//      address (bit 4); a non-empty payload replaces the description text;
//   2  the clock moves by kSteps[bits 2-5] and the loop turns once;
//   3  the local addresses become those of mask (bits 2-3) of LocalAddresses().
// Description fetches are queued on a client that never sends, so nothing leaves the process.
//
// Checks: a parsed packet keeps the parser's promises (kind, status, header bounds, trimmed
// values); what the filter passes as alive comes from the host its LOCATION names; the sinks
// see each device added once and removed once, only after it was added, and every device
// added is removed by the teardown; every device in the table belongs to a tree that has not
// left.
#include <arpa/inet.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "controlpoint/control_point.h"
#include "controlpoint/description.h"
#include "controlpoint/discovery.h"
#include "platform/net_addresses.h"
#include "platform/ssdp_client.h"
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

constexpr platform::Duration kSteps[16] = {1s,  2s,   5s,   7s,   9s,    10s,   11s,   30s,
                                           60s, 100s, 600s, 900s, 1799s, 1800s, 1801s, 3600s};

// The devices the sinks were told about, for this input only.
std::unordered_set<const cp::CPMSDevice*> announced;

void onAdded(cp::CPMSDevice* device)
{
    Check(device != nullptr, "a device is added");
    Check(announced.insert(device).second, "a device is added once");
    Check(!cp::CPMSRoot(device)->Removed, "an added device has not left");
}

void onRemoved(cp::CPMSDevice* device)
{
    Check(announced.erase(device) == 1, "only an added device is removed, once");
    (void)device->UDN.value_or("").size();  // still readable when reported
}

void checkPacket(const platform::SsdpPacket& packet, std::string_view datagram)
{
    Check(datagram.size() <= platform::kMaxSsdpDatagramBytes, "no datagram over the bound is parsed");
    Check(packet.headers.size() <= platform::kMaxSsdpHeaders, "no more headers than the bound");
    Check(packet.kind == platform::SsdpPacket::Kind::Response || packet.status == 0, "status only in replies");
    for (const auto& [name, value] : packet.headers) {
        Check(!name.empty(), "header names are not empty");
        Check(platform::trim(value) == value, "header values are trimmed");
    }
}

void checkTables(cp::CPMSControlPoint* controlPoint)
{
    std::lock_guard lock(controlPoint->TableLock);
    controlPoint->DeviceByUDN.forEach([](const std::string& udn, cp::CPMSDevice*& device) {
        if (!device) return;
        Check(device->UDN && *device->UDN == udn, "a device is filed under its own UDN");
        Check(!cp::CPMSRoot(device)->Removed, "the tables hold no device of a tree that left");
    });
}

void datagram(cp::CPMSControlPoint* controlPoint, uint8_t control, std::string_view payload)
{
    const auto servers = kvx::fuzz::KnownServers();
    std::optional<platform::SsdpPacket> packet = platform::parseSsdpPacket(payload);
    if (!packet) return;
    checkPacket(*packet, payload);
    packet->source = inet_addr(servers[(control >> 2) & 3].address);
    packet->sourcePort = platform::kSsdpPort;
    if (auto a = cp::FilterSsdpPacket(*packet); a && a->alive) {
        auto url = platform::splitHttpUrl(a->location);
        Check(url && platform::parseIPv4(url->address) == packet->source, "an alive comes from its LOCATION's host");
        Check(!a->udn.empty(), "an announcement names a device");
    }
    cp::CPMSOnSsdpPacket(controlPoint, *packet);
}

void describe(cp::CPMSControlPoint* controlPoint, uint8_t control, std::string_view payload)
{
    const kvx::fuzz::KnownServer& server = kvx::fuzz::KnownServers()[(control >> 2) & 3];
    const uint32_t local = kvx::fuzz::LocalAddresses()[(control >> 4) & 1];
    cp::CPMSAddDeviceFromDescription(controlPoint, local, std::string(server.location),
                                     payload.empty() ? server.description : payload);
}

std::vector<uint32_t> addressesOf(unsigned mask)
{
    std::vector<uint32_t> chosen;
    const auto all = kvx::fuzz::LocalAddresses();
    for (std::size_t i = 0; i < all.size(); ++i)
        if (mask & (1u << i)) chosen.push_back(all[i]);
    return chosen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    announced.clear();
    {
        const auto local = kvx::fuzz::LocalAddresses();
        kvx::fuzz::OfflineControlPoint offline(onAdded, onRemoved, {local.begin(), local.end()});
        for (const kvx::fuzz::Record& record : kvx::fuzz::ReadRecords(data, size)) {
            switch (record.control & 3) {
                case 0:
                    datagram(offline.get(), record.control, record.payload);
                    break;
                case 1:
                    describe(offline.get(), record.control, record.payload);
                    break;
                case 2:
                    offline.advance(kSteps[(record.control >> 2) & 15]);
                    break;
                case 3:
                    offline.changeAddresses(addressesOf((record.control >> 2) & 3));
                    offline.advance(0ms);
                    break;
            }
            checkTables(offline.get());
        }
    }
    Check(announced.empty(), "the teardown removes every device it added");
    return 0;
}
