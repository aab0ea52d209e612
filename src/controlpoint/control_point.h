// The control point: the device tables, the SSDP client that finds media servers, the HTTP
// client for descriptions and subscriptions, the event server, and the timers of every device.
//
// Threads: everything here runs on the control-point thread (the loop thread) except where a
// function says otherwise. `AddressesChanged` is set by the network monitor thread. The table
// lock guards DeviceByUDN, FetchByUDN, UDNByLocation, UDNAliases, AnnouncedDuringFetch and
// FetchesByHost; DeviceLock
// guards reference counts and PendingRenewals. The two are never held together, and no sink is called under either.
#ifndef KVXCPS_CONTROLPOINT_CONTROL_POINT_H
#define KVXCPS_CONTROLPOINT_CONTROL_POINT_H

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "controlpoint/device_model.h"
#include "platform/event_loop.h"
#include "platform/http_client.h"
#include "platform/http_server.h"
#include "platform/ssdp_client.h"
#include "platform/table.h"

namespace kvx::cp {

struct CPMSNotifyConnection;

using CPMSDeviceSink = void (*)(CPMSDevice* device);

// The search target of every M-SEARCH.
inline constexpr char kMediaServerSearchTarget[] = "urn:schemas-upnp-org:device:MediaServer:1";
// The periodic search: a timer that re-arms itself.
inline constexpr platform::Duration kSearchInterval{15000};

// What a control point is built with; the defaults are those of the component. Tests replace
// the address list and the SSDP ports.
struct ControlPointOptions {
    std::function<std::vector<uint32_t>()> addressProvider;  // null: the machine's addresses
    uint16_t ssdpListenPort = 1900;
    uint32_t ssdpGroup = 0;  // network order; 0: 239.255.255.250
    uint16_t ssdpPort = 1900;
};

struct CPMSControlPoint final : platform::EventLoop::Object {
    CPMSControlPoint(platform::EventLoop& loop, CPMSDeviceSink discover, CPMSDeviceSink remove);
    ~CPMSControlPoint() override;  // the teardown: every announced device is reported removed

    // The address re-check: after an address change, drops the devices reached through
    // addresses that vanished and searches again.
    void preSelect() override;

    CPMSDeviceSink DiscoverSink = nullptr;
    CPMSDeviceSink RemoveSink = nullptr;
    platform::EventLoop& Loop;
    std::unique_ptr<platform::TimerMonitor> Timers;
    std::unique_ptr<platform::HttpClient> Http;
    std::unique_ptr<platform::SsdpClient> Ssdp;
    std::unique_ptr<platform::HttpServer> EventServer;

    std::mutex DeviceLock;
    platform::TextTable<CPMSService*> ServiceBySID;  // loop thread only

    // Event subscriptions, loop thread only (subscription.h, event_notify.h): the services whose
    // SUBSCRIBE is in flight, the number of such requests by server address (network order),
    // and the event server's connections whose first NOTIFY waits for one of their replies.
    std::unordered_set<const CPMSService*> SubscribePending;
    std::unordered_map<uint32_t, int> SubscribesInFlight;
    std::vector<std::weak_ptr<CPMSNotifyConnection>> HeldNotifyConnections;

    std::mutex TableLock;
    platform::TextTable<CPMSDevice*> DeviceByUDN;  // null while the description is fetched
    platform::TextTable<platform::HttpClient::Token> FetchByUDN;
    platform::TextTable<std::string> UDNByLocation;
    // An announced UDN whose description described another device -> that tree's root UDN: the
    // announcements of the one keep the other, and need no fetch of their own.
    platform::TextTable<std::string> UDNAliases;
    // A LOCATION being fetched -> the other UDNs announced from it meanwhile, which become
    // aliases of the tree it describes.
    platform::TextTable<std::vector<std::string>> AnnouncedDuringFetch;
    // The UDNByLocation entries by the host their LOCATION names (network order).
    std::unordered_map<uint32_t, std::size_t> FetchesByHost;

    std::atomic<bool> AddressesChanged{false};
    std::vector<uint32_t> Addresses;  // network order, 127.0.0.1 last
    std::function<std::vector<uint32_t>()> AddressProvider;

    // The trees the control point holds, by root; a tree leaves when its count falls to 0.
    std::unordered_map<CPMSDevice*, std::shared_ptr<CPMSDevice>> Trees;  // under DeviceLock
};

// Creates the control point on `loop` and hands it to the loop, which owns and destroys it:
// event server, tables, SSDP client (which sends the first search), HTTP client, timers, and
// the periodic search after 15000 ms. Null when the event server or the SSDP client cannot be
// made; then `failedStep` (when given) names the step and errno holds its system error.
CPMSControlPoint* CPMSCreateControlPoint(platform::EventLoop& loop, CPMSDeviceSink discoverSink,
                                         CPMSDeviceSink removeSink, const ControlPointOptions& options = {},
                                         std::string* failedStep = nullptr);

void CPMSAddRef(CPMSDevice* device);
// At 0 or below the whole tree leaves the control point: its subscriptions and their timers go,
// it is marked removed, and its memory is freed once no device object refers to it any more.
void CPMSRelease(CPMSDevice* device);
// Drops `count` references at once (the PendingRenewals of a root plus its own).
void CPMSReleaseMany(CPMSDevice* device, int count);

// Enters a described tree in the tables (an embedded device without a LocationURL takes its
// parent's, parents first, however deep) and keeps it. The tree has no reference yet; CPMSDeviceReady gives it one.
// False, and nothing entered, when a UDN of the tree already names a device of another tree:
// replacing that entry would orphan the tree that holds it, which then could never be removed.
// False too when the tables have no room for its devices (tracking_limits.h).
bool CPMSEnterTree(CPMSControlPoint* cp, std::shared_ptr<CPMSDevice> root);

// Sends the search on every local address.
void CPMSSearch(CPMSControlPoint* cp);

}  // namespace kvx::cp

#endif  // KVXCPS_CONTROLPOINT_CONTROL_POINT_H
