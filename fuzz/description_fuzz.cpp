// Descriptions and service descriptions: the first part of the input (up to the first
// separator of support/memory_records.h) is a device description, each further part the SCPD
// of one service of its tree, in the order the control point fetches them (embedded devices
// first). Byte 0 of the description part chooses its LOCATION (bits 0-1) and local address
// (bit 2); the rest is the description text.
//
// Paths: ParseDescription, ParseScpd into each service of the tree, the lookups of the device
// model (MediaServers, services by type, DLNA elements and the upload capabilities read from
// X_DLNACAP), the request for every SCPD URL, and the description steps (CPMSDescribe) into a
// control point without a network side, whose SCPD requests are queued and never sent.
//
// Checks: the tree's links hold (parents, the root's LOCATION and UDN, service types ending in
// "1"); an SCPD request is refused or is exactly one GET with the Host and
// User-Agent lines, whatever the URL held (no header smuggled in through a path); the sinks
// see every announced device removed by the teardown.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "controlpoint/description.h"
#include "controlpoint/device_model.h"
#include "platform/http_message.h"
#include "platform/net_addresses.h"
#include "platform/text.h"
#include "support/memory_check.h"
#include "support/memory_control_point.h"
#include "support/memory_devices.h"
#include "support/memory_records.h"
#include "transfer/upload.h"

namespace {

using kvx::fuzz::Check;
namespace cp = kvx::cp;
namespace platform = kvx::platform;

constexpr std::string_view kLocations[4] = {
    "http://10.77.0.11:8200/rootDesc.xml",  // a file: the base is the server's root
    "http://10.77.0.12:49152/description.xml",
    "http://127.0.0.1:49494/dev/",  // a directory
    "http://10.77.0.13:8300/dev",   // neither: its last segment is dropped
};
constexpr int32_t kMaxAge = 1800;

std::unordered_set<const cp::CPMSDevice*> announced;
void onAdded(cp::CPMSDevice* device)
{
    Check(announced.insert(device).second, "a device is added once");
}
void onRemoved(cp::CPMSDevice* device)
{
    Check(announced.erase(device) == 1, "only an added device is removed, once");
}

template <class F>
void forEachDevice(cp::CPMSDevice* device, F&& f)
{
    for (auto& embedded : device->EmbeddedDevices) forEachDevice(embedded.get(), f);
    f(device);
}

// The SCPD request of a service URL: refused, or one GET of the URL's path (encoded as every
// request target is) with two headers.
void checkScpdRequest(const std::string& url)
{
    auto parts = platform::splitHttpUrl(url);
    if (!parts) return;
    const std::optional<std::string> request = cp::BuildDescriptionRequest(parts->path, parts->address, parts->port);
    if (!request) return;
    platform::HttpMessageParser parser(platform::HttpMessageParser::Mode::Request, {});
    const std::size_t used = parser.feed(*request);
    Check(parser.complete() && used == request->size(), "an SCPD request is one whole message");
    const platform::HttpHead& head = parser.head();
    Check(head.method == "GET" && head.target == platform::requestTarget(parts->path.empty() ? "/" : parts->path),
          "an SCPD request asks for the URL's path, encoded as a request target");
    Check(head.headers.size() == 2 && platform::iequals(head.headers[0].first, "Host") &&
              platform::iequals(head.headers[1].first, "User-Agent"),
          "an SCPD request has exactly its Host and User-Agent lines");
}

void checkTree(cp::CPMSDevice* root, std::string_view location)
{
    Check(root->LocationURL && *root->LocationURL == location, "the root keeps its LOCATION");
    Check(root->UDN.has_value(), "a tree has a root UDN");
    forEachDevice(root, [root](cp::CPMSDevice* device) {
        Check(cp::CPMSRoot(device) == root, "every device leads to the root");
        for (auto& embedded : device->EmbeddedDevices) Check(embedded->Parent == device, "embedded parent");
        for (auto& service : device->Services) {
            Check(service->Parent == device, "service parent");
            if (service->ServiceType && !service->ServiceType->empty())
                Check(service->ServiceType->back() == '1', "a service type ends in 1");
            for (const std::optional<std::string>* url :
                 {&service->SCPDURL, &service->ControlURL, &service->EventSubURL})
                if (*url) checkScpdRequest(**url);
        }
    });
}

void readModel(cp::CPMSDevice* root)
{
    for (int index = 0; index < 64; ++index) {
        cp::CPMSDevice* server = cp::CPMSGetMediaServer(root, index);
        if (!server) break;
        cp::CPMSGetService(server, cp::kContentDirectory1, sizeof cp::kContentDirectory1 - 1);
        cp::CPMSGetService(server, cp::kConnectionManager1, sizeof cp::kConnectionManager1 - 1);
        (void)cp::CPMSFollowingSiblings(server);
        const std::string* caps = cp::CPMSGetCustomTag(server, "X_DLNACAP");
        (void)kvx::xfer::ScanUploadCapabilities(caps ? std::string_view(*caps) : std::string_view());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const std::vector<std::string_view> parts = kvx::fuzz::SplitParts(data, size);
    if (parts[0].empty()) return 0;
    const uint8_t control = static_cast<uint8_t>(parts[0][0]);
    const std::string_view text = parts[0].substr(1);
    const std::string location(kLocations[control & 3]);
    const uint32_t local = kvx::fuzz::LocalAddresses()[(control >> 2) & 1];

    if (std::shared_ptr<cp::CPMSDevice> tree = cp::ParseDescription(text, location, local, kMaxAge)) {
        checkTree(tree.get(), location);
        std::size_t next = 1;
        forEachDevice(tree.get(), [&](cp::CPMSDevice* device) {
            for (auto& service : device->Services) {
                if (next >= parts.size()) return;
                if (cp::ParseScpd(parts[next++], *service)) {
                    for (const cp::CPMSStateVariable& variable : service->Variables)
                        Check(variable.Parent == service.get(), "variable parent");
                }
            }
        });
        readModel(tree.get());
    }

    announced.clear();
    {
        const auto addresses = kvx::fuzz::LocalAddresses();
        kvx::fuzz::OfflineControlPoint offline(onAdded, onRemoved, {addresses.begin(), addresses.end()});
        cp::CPMSDescribe(offline.get(), text, location, local, kMaxAge);
        offline.advance(platform::Duration{0});  // trees whose SCPD URLs are all unusable are dropped
    }
    Check(announced.empty(), "the teardown removes every device it added");
    return 0;
}
