/*
 * Builds and tears down the control point on its event loop and keeps the device trees it tracks.
 * A tree comes in through CPMSEnterTree(), which fills DeviceByUDN under the table lock and then
 * Trees under DeviceLock, and goes out through CPMSReleaseMany(), which hands it to destroyTree()
 * once its count is used up. References are counted for the whole tree at its root, whichever
 * device they are taken on. The destructor and preSelect() pick their roots under the table lock
 * and release them after it, since releasing takes DeviceLock.
 */
#include "controlpoint/control_point.h"

#include <algorithm>
#include <cerrno>
#include <string>

#include "controlpoint/discovery.h"
#include "controlpoint/event_notify.h"
#include "controlpoint/tracking_limits.h"
#include "platform/log.h"
#include "platform/net_addresses.h"
#include "platform/text.h"

namespace kvx::cp {
namespace {

// The callback adds the next timer after its search, so one call keeps the series going; a second
// call would start another series beside it.
void schedulePeriodicSearch(CPMSControlPoint* cp)
{
    cp->Timers->add(cp, kSearchInterval, [cp] {
        CPMSSearch(cp);
        schedulePeriodicSearch(cp);
    });
}

// Every device of the tree under `device`, embedded devices before their parent.
void collectDepthFirst(CPMSDevice* device, std::vector<CPMSDevice*>& out)
{
    for (auto& embedded : device->EmbeddedDevices) collectDepthFirst(embedded.get(), out);
    out.push_back(device);
}

// Called without DeviceLock. `keep` is the control point's own reference, and resetting it may
// free the whole tree, so `root` is not to be used after this returns.
void destroyTree(CPMSControlPoint* cp, CPMSDevice* root, std::shared_ptr<CPMSDevice>& keep)
{
    std::vector<CPMSDevice*> devices;
    collectDepthFirst(root, devices);
    for (CPMSDevice* device : devices) {
        for (auto& service : device->Services) {
            // The SID table and the timers go by the bare service pointer, which would dangle once
            // the tree is freed. A service without a SID is skipped.
            if (!service->SubscriptionID) continue;
            cp->Timers->removeAll(service.get());
            cp->ServiceBySID.erase(*service->SubscriptionID);
        }
    }
    // Set before the reset: SCPD replies still in flight own the tree too, and they read this flag
    // to learn that it has left.
    root->Removed = true;
    keep.reset();
}

// The IPv4 address a LOCATION's host names, when it is a dotted address.
std::optional<uint32_t> locationHost(const Text& location)
{
    if (!location) return std::nullopt;
    auto url = platform::splitHttpUrl(*location);
    return url ? platform::parseIPv4(url->address) : std::nullopt;
}

// Whether the tables have room for `devices` (a tree about to be entered): in all, and for the
// host its LOCATION names. The table lock is held.
bool roomForTree(CPMSControlPoint* cp, const std::vector<CPMSDevice*>& devices, const Text& location)
{
    if (devices.size() > kMaxDevicesPerDescription) return false;
    std::size_t added = 0;
    // A UDN being fetched already has its null entry in the table and is counted by size(), so a
    // tree of 3 whose root was announced adds only 2.
    for (CPMSDevice* device : devices)
        if (device->UDN && !cp->DeviceByUDN.find(*device->UDN)) ++added;
    if (cp->DeviceByUDN.size() + cp->UDNAliases.size() + added > kMaxTrackedDevices) return false;
    const std::optional<uint32_t> host = locationHost(location);
    // A host name gives no address to compare, so only the limits above apply to it.
    if (!host) return true;
    std::size_t fromHost = 0;
    cp->DeviceByUDN.forEach([&](const std::string&, CPMSDevice* device) {
        if (device && locationHost(CPMSRoot(device)->LocationURL) == host) ++fromHost;
    });
    return fromHost + devices.size() <= kMaxDevicesPerHost;
}

bool contains(const std::vector<uint32_t>& addresses, const Text& dotted)
{
    // A missing or unreadable address counts as not contained, so preSelect() takes a root without
    // one as lost.
    if (!dotted) return false;
    auto address = platform::parseIPv4(*dotted);
    return address && std::find(addresses.begin(), addresses.end(), *address) != addresses.end();
}

}  // namespace

CPMSControlPoint::CPMSControlPoint(platform::EventLoop& loop, CPMSDeviceSink discover, CPMSDeviceSink remove)
    : DiscoverSink(discover), RemoveSink(remove), Loop(loop)
{}

CPMSControlPoint* CPMSCreateControlPoint(platform::EventLoop& loop, CPMSDeviceSink discoverSink,
                                         CPMSDeviceSink removeSink, const ControlPointOptions& options,
                                         std::string* failedStep)
{
    auto cp = std::make_unique<CPMSControlPoint>(loop, discoverSink, removeSink);
    // Undoes what was made; the step that failed and its errno outlast that.
    const auto refuse = [&](std::string step, int error) -> CPMSControlPoint* {
        cp.reset();
        if (failedStep) *failedStep = std::move(step);
        errno = error;
        return nullptr;
    };
    cp->AddressProvider =
        options.addressProvider ? options.addressProvider : [] { return platform::localIPv4Addresses(); };

    // The callbacks below keep this pointer. It stays valid when `cp` is handed to the loop,
    // because only the ownership moves, and the destructor resets the objects that hold the
    // callbacks.
    CPMSControlPoint* raw = cp.get();
    platform::HttpServer::Options serverOptions;
    serverOptions.maxBodyBytes = kMaxNotifyBodyBytes;
    cp->EventServer = std::make_unique<platform::HttpServer>(
        loop, serverOptions,
        [raw](platform::HttpConnection& connection) { return CPMSEventConnectionHandler(raw, connection); });
    // Without it no subscription could be made: the devices would be found but never heard.
    if (!cp->EventServer->ok()) return refuse("open the event server's socket", cp->EventServer->openError());

    platform::SsdpClient::Options ssdpOptions;
    ssdpOptions.searchTarget = kMediaServerSearchTarget;
    ssdpOptions.listenPort = options.ssdpListenPort;
    ssdpOptions.port = options.ssdpPort;
    if (options.ssdpGroup != 0) ssdpOptions.group = options.ssdpGroup;
    ssdpOptions.addresses = cp->AddressProvider;
    cp->Ssdp = platform::SsdpClient::create(
        loop, ssdpOptions, [raw](const platform::SsdpPacket& packet) { CPMSOnSsdpPacket(raw, packet); });
    if (!cp->Ssdp) {
        // Saved first: building the message may allocate and change errno, and the order in which
        // arguments are evaluated is not fixed.
        const int error = errno;
        return refuse("open the SSDP socket on port " + std::to_string(options.ssdpListenPort), error);
    }

    platform::HttpClientOptions http;
    http.maxConnections = kMaxHttpConnections;
    http.maxConnectionsPerPeer = kMaxHttpConnectionsPerAddress;
    cp->Http = std::make_unique<platform::HttpClient>(loop, http);

    cp->Timers = std::make_unique<platform::TimerMonitor>(loop);
    cp->AddressesChanged = false;
    cp->Addresses = cp->AddressProvider();
    loop.addObject(std::move(cp));
    schedulePeriodicSearch(raw);
    return raw;
}

CPMSControlPoint::~CPMSControlPoint()
{
    // Every root still in the tables leaves: its announced devices are reported removed.
    std::vector<CPMSDevice*> roots;
    {
        // The search in `roots` keeps a root from being listed, and so released, twice. Nothing is
        // erased until the walk is over.
        std::lock_guard lock(TableLock);
        DeviceByUDN.forEach([&](const std::string&, CPMSDevice*& device) {
            if (device && !device->Parent && std::find(roots.begin(), roots.end(), device) == roots.end())
                roots.push_back(device);
        });
    }
    for (CPMSDevice* root : roots) {
        std::vector<CPMSDevice*> devices;
        collectDepthFirst(root, devices);
        {
            std::lock_guard lock(TableLock);
            if (root->LocationURL) UDNByLocation.erase(*root->LocationURL);
            for (CPMSDevice* device : devices)
                if (device->UDN) DeviceByUDN.erase(*device->UDN);
        }
        root->Removed = true;
        // Each announced device stands for one reference, to which the pending renewals and the
        // root's own are added: a root with 2 embedded devices, all announced, and 1 renewal
        // pending drops 3 + 1 + 1 = 5 at once.
        int announcedReferences = 0;
        for (CPMSDevice* device : devices) {
            if (!device->Announced) continue;
            if (RemoveSink) RemoveSink(device);
            ++announcedReferences;
        }
        int pending;
        {
            std::lock_guard lock(DeviceLock);
            pending = root->PendingRenewals;
        }
        CPMSReleaseMany(root, announcedReferences + pending + 1);
    }
    // Trees that still hold references (requests in flight) are let go with the control point.
    std::unordered_map<CPMSDevice*, std::shared_ptr<CPMSDevice>> remaining;
    {
        std::lock_guard lock(DeviceLock);
        remaining.swap(Trees);
    }
    for (auto& [root, keep] : remaining) destroyTree(this, root, keep);
    // Reset by hand, since members are destroyed in reverse order of declaration: the tables and
    // Trees would otherwise go before the clients and servers whose callbacks use them. Timers
    // goes last because destroyTree() needs it.
    Ssdp.reset();
    Http.reset();
    EventServer.reset();
    Timers.reset();
}

void CPMSControlPoint::preSelect()
{
    // The flag is cleared before the addresses are read, so a change that comes during the read
    // sets it again and is handled on the next call.
    if (!AddressesChanged.exchange(false)) return;
    std::vector<uint32_t> fresh = AddressProvider();
    std::vector<CPMSDevice*> lost;
    {
        std::lock_guard lock(TableLock);
        DeviceByUDN.forEach([&](const std::string&, CPMSDevice*& device) {
            if (device && !device->Parent && !contains(fresh, device->LocalAddress) &&
                std::find(lost.begin(), lost.end(), device) == lost.end())
                lost.push_back(device);
        });
    }
    for (CPMSDevice* root : lost) {
        log::Printf(log::Level::debug, "address %s of device %s gone", root->LocalAddress.value_or("").c_str(),
                    root->UDN.value_or("").c_str());
        CPMSRemoveDevice(root);
        int pending;
        {
            std::lock_guard lock(DeviceLock);
            pending = root->PendingRenewals;
        }
        CPMSReleaseMany(root, pending + 1);
    }
    CPMSSearch(this);
    Addresses = std::move(fresh);
}

void CPMSAddRef(CPMSDevice* device)
{
    CPMSDevice* root = CPMSRoot(device);
    // A tree has no control point until CPMSEnterTree() sets it; before that there is nothing to
    // count.
    if (!root || !root->ControlPoint) return;
    std::lock_guard lock(root->ControlPoint->DeviceLock);
    ++root->ReferenceCount;
}

void CPMSRelease(CPMSDevice* device)
{
    CPMSReleaseMany(device, 1);
}

void CPMSReleaseMany(CPMSDevice* device, int count)
{
    CPMSDevice* root = CPMSRoot(device);
    if (!root || !root->ControlPoint || count <= 0) return;
    CPMSControlPoint* cp = root->ControlPoint;
    std::shared_ptr<CPMSDevice> keep;
    {
        // Subtraction, test and removal from Trees share one lock, so only one caller takes the
        // tree down; a later release finds no entry and does nothing. destroyTree() then runs with
        // the lock let go.
        std::lock_guard lock(cp->DeviceLock);
        root->ReferenceCount -= count;
        if (root->ReferenceCount > 0) return;
        auto it = cp->Trees.find(root);
        if (it == cp->Trees.end()) return;
        keep = std::move(it->second);
        cp->Trees.erase(it);
    }
    // The tree's memory stays while `keep` or a device object holds it; here the control point
    // lets it go.
    destroyTree(cp, root, keep);
}

bool CPMSEnterTree(CPMSControlPoint* cp, std::shared_ptr<CPMSDevice> root)
{
    std::vector<CPMSDevice*> devices;
    collectDepthFirst(root.get(), devices);
    {
        std::lock_guard lock(cp->TableLock);
        // Two LOCATIONs may serve one UDN (a server re-registered, or one that claims another's
        // UDN): the device described first keeps it.
        for (CPMSDevice* device : devices) {
            // The whole tree is checked before anything is written, so a refusal leaves the tables
            // untouched. A null entry is a fetch under way, possibly the one that brought this
            // tree, and does not block it.
            if (!device->UDN) continue;
            CPMSDevice** entry = cp->DeviceByUDN.find(*device->UDN);
            if (entry && *entry) return false;
        }
        if (!roomForTree(cp, devices, root->LocationURL)) return false;
        // Parents first (the list backwards), so that a device two levels down copies a
        // location its parent already took.
        for (auto it = devices.rbegin(); it != devices.rend(); ++it) {
            CPMSDevice* device = *it;
            device->ControlPoint = cp;
            if (!device->LocationURL && device->Parent) device->LocationURL = device->Parent->LocationURL;
        }
        for (CPMSDevice* device : devices)
            if (device->UDN) cp->DeviceByUDN.findOrAdd(*device->UDN) = device;
    }
    std::lock_guard lock(cp->DeviceLock);
    CPMSDevice* key = root.get();
    cp->Trees[key] = std::move(root);
    return true;
}

void CPMSSearch(CPMSControlPoint* cp)
{
    if (cp->Ssdp) cp->Ssdp->search();
}

}  // namespace kvx::cp
