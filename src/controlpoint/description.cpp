/*
 * Turns a LOCATION into a tracked device tree. CPMSFetchDescription() gets the text, and
 * CPMSDescribe() parses it, enters the tree in the tables and requests the SCPD of each service;
 * the last answer decides between CPMSDeviceReady() and discardTree(). Between those answers the
 * state lives in the root's DescriptionsPending and DescribeError. The tree can be removed while
 * requests are in flight, so each request shares ownership of it and looks at Removed before going
 * on. ParseDescription() and ParseScpd() touch no table and work under size limits.
 */
#include "controlpoint/description.h"

#include <algorithm>

#include "controlpoint/discovery.h"
#include "controlpoint/tracking_limits.h"
#include "platform/http_packet.h"
#include "platform/net_addresses.h"
#include "platform/resolve.h"
#include "platform/text.h"
#include "platform/xml.h"

namespace kvx::cp {
namespace {

using pugi::xml_node;

// The text of an identifier or URL element without the XML whitespace around it: a
// pretty-printed description puts line breaks and indentation there. Display texts
// (friendlyName and the like) keep theirs.
std::string trimmedText(const xml_node& node)
{
    std::string text = platform::innerText(node);
    constexpr std::string_view kXmlSpace = " \t\r\n";
    const std::size_t first = text.find_first_not_of(kXmlSpace);
    if (first == std::string::npos) return {};
    text.erase(text.find_last_not_of(kXmlSpace) + 1);
    text.erase(0, first);
    return text;
}

bool isElement(const xml_node& node, std::string_view name)
{
    // Compares the local name, so a namespace prefix on the element makes no difference.
    return node.type() == pugi::node_element && platform::localName(node) == name;
}

std::optional<int32_t> maxVersionOf(const xml_node& element)
{
    // A missing attribute and one that is not a number both give nullopt; the callers then use 1.
    auto value = platform::attributeIgnoreCase(element, "MaxVersion");
    if (!value) return std::nullopt;
    return platform::parseDecimal<int32_t>(platform::trim(*value));
}

// A path ending in a name without a dot is a directory to RFC 3986 only when it ends in "/";
// otherwise its last segment is dropped, as a relative reference against it would.
std::string directoryOf(std::string_view path)
{
    // "/dev/desc" has its last slash at 4, so the first 5 characters, "/dev/", remain. A dot
    // anywhere, as in "/dev/desc.xml", gives "/".
    if (path.size() < 2 || path.find('.') != std::string_view::npos) return "/";
    return std::string(path.substr(0, path.rfind('/') + 1));
}

std::string joinToBase(std::string_view text, std::string_view base)
{
    if (!text.empty() && text.front() == '/') text.remove_prefix(1);
    return std::string(base) + std::string(text);
}

CPMSIcon parseIcon(const xml_node& icon, std::string_view base)
{
    CPMSIcon result;
    for (xml_node child : icon.children()) {
        if (child.type() != pugi::node_element) continue;
        const std::string_view name = platform::localName(child);
        if (name == "width")
            result.Width = platform::innerText(child);
        else if (name == "height")
            result.Height = platform::innerText(child);
        else if (name == "depth")
            result.Depth = platform::innerText(child);
        else if (name == "mimetype")
            result.MimeType = trimmedText(child);
        else if (name == "url")
            result.URL = ResolvePresentationUrl(trimmedText(child), base);
    }
    return result;
}

std::unique_ptr<CPMSService> parseService(const xml_node& element, std::string_view base, CPMSDevice* parent)
{
    auto service = std::make_unique<CPMSService>();
    service->MaxVersion = maxVersionOf(element).value_or(1);
    service->Parent = parent;
    for (xml_node child : element.children()) {
        if (child.type() != pugi::node_element) continue;
        const std::string_view name = platform::localName(child);
        const std::string text = trimmedText(child);
        if (name == "serviceType") {
            std::string type = text;
            // Replaces the version at the end of the type with 1, so "ContentDirectory:2" is
            // stored as "ContentDirectory:1"; an empty type stays empty.
            if (!type.empty() && type.back() != '1') type.back() = '1';
            service->ServiceType = std::move(type);
        } else if (name == "serviceId") {
            service->ServiceId = text;
        } else if (name == "SCPDURL") {
            service->SCPDURL = ResolveServiceUrl(text, base);
        } else if (name == "controlURL") {
            service->ControlURL = ResolveServiceUrl(text, base);
        } else if (name == "eventSubURL") {
            service->EventSubURL = ResolveServiceUrl(text, base);
        }
    }
    return service;
}

// What one description may hold, counted over its whole tree while it is parsed.
struct TreeBudget {
    // Starts at 1 because parseDevice() counts only the embedded devices it meets.
    std::size_t devices = 1;  // the root
    std::size_t services = 0;
    bool exceeded = false;
};

// One context serves every level of the recursion. `base` is a view, so the caller's string has to
// outlive the parsing, and `budget` is a pointer so that the counts run over the whole tree and
// not per device.
struct DeviceContext {
    std::string_view base;
    int32_t maxAge;
    std::string localAddress;
    CPMSControlPoint* controlPoint;
    TreeBudget* budget;
};

void parseDevice(const xml_node& element, const DeviceContext& context, CPMSDevice& device)
{
    device.ControlPoint = context.controlPoint;
    device.MaxAge = context.maxAge;
    device.LocalAddress = context.localAddress;
    device.MaxVersion = maxVersionOf(element).value_or(1);
    for (xml_node child : element.children()) {
        if (child.type() != pugi::node_element) continue;
        const std::string_view name = platform::localName(child);
        if (name == "deviceList") {
            for (xml_node embedded : child.children()) {
                if (!isElement(embedded, "device")) continue;
                // Counted before the test, so a tree may hold exactly the limit, root included.
                // After this return an outer level goes on with its next child, but `exceeded`
                // stays set and ParseDescription() discards the tree.
                if (++context.budget->devices > kMaxDevicesPerDescription) {
                    context.budget->exceeded = true;
                    return;
                }
                // Allocated before its children are parsed: they and its services store its
                // address as Parent, which stays the same when the list grows or is reversed.
                auto inner = std::make_unique<CPMSDevice>();
                inner->Parent = &device;
                parseDevice(embedded, context, *inner);
                device.EmbeddedDevices.push_back(std::move(inner));
            }
        } else if (name == "serviceList") {
            for (xml_node service : child.children()) {
                if (!isElement(service, "service")) continue;
                if (++context.budget->services > kMaxServicesPerDescription) {
                    context.budget->exceeded = true;
                    return;
                }
                device.Services.push_back(parseService(service, context.base, &device));
            }
        } else if (name == "iconList") {
            for (xml_node icon : child.children())
                if (isElement(icon, "icon")) device.Icons.push_back(parseIcon(icon, context.base));
        } else if (name == "UDN") {
            std::string udn = trimmedText(child);
            // "uuid:" alone is 5 characters and leaves the UDN unset, which for the root makes
            // ParseDescription() fail. "UUID:abc" is stored as "abc"; a UDN without the prefix is
            // kept whole.
            if (udn.size() > 5) {
                if (platform::istartsWith(udn, "uuid:")) udn.erase(0, 5);
                device.UDN = std::move(udn);
            }
        } else if (name == "presentationURL") {
            device.PresentationURL = ResolvePresentationUrl(trimmedText(child), context.base);
        } else if ((name == "X_DLNACAP" || name == "X_DLNADOC") &&
                   platform::namespaceUri(child) == kDlnaDeviceNamespace) {
            // Kept under namespace and name. An element so named in another namespace falls to the
            // table below, matches no field and is ignored.
            device.CustomTags[std::string(kDlnaDeviceNamespace)][std::string(name)] = trimmedText(child);
        } else {
            struct Field {
                std::string_view element;
                Text CPMSDevice::*text;
                bool identifier;  // trimmed; display texts are kept as written
            };
            static const Field fields[] = {
                {"deviceType", &CPMSDevice::DeviceType, true},
                {"friendlyName", &CPMSDevice::FriendlyName, false},
                {"manufacturer", &CPMSDevice::ManufacturerName, false},
                {"manufacturerURL", &CPMSDevice::ManufacturerURL, true},
                {"modelDescription", &CPMSDevice::ModelDescription, false},
                {"modelName", &CPMSDevice::ModelName, false},
                {"modelNumber", &CPMSDevice::ModelNumber, false},
                {"modelURL", &CPMSDevice::ModelURL, true},
            };
            for (const Field& field : fields)
                if (name == field.element)
                    device.*field.text = field.identifier ? trimmedText(child) : platform::innerText(child);
        }
    }
    // Both lists run in reverse document order.
    std::reverse(device.EmbeddedDevices.begin(), device.EmbeddedDevices.end());
    std::reverse(device.Services.begin(), device.Services.end());
}

template <class F>
void forEachService(CPMSDevice* device, F&& f)
{
    // `f` is handed down as the same object, not a copy, so a callable with state of its own sees
    // every service of the tree.
    for (auto& embedded : device->EmbeddedDevices) forEachService(embedded.get(), f);
    for (auto& service : device->Services) f(service.get());
}

// The end of a tree whose SCPDs failed: out of the tables, and let go (it was never announced).
void discardTree(CPMSDevice* root)
{
    // A tree has no reference until CPMSDeviceReady(), so releasing 1 takes its count from 0 to
    // -1, which lets it go just as 0 does.
    CPMSRemoveDevice(root);
    CPMSReleaseMany(root, 1);
}

// Called once for each service of a tree that is still in place. With 3 services the count goes 2,
// 1, 0, and only the third call decides; one failure among them is remembered in DescribeError and
// discards the whole tree then.
void onScpdAnswered(CPMSDevice* root, bool failed, bool interrupted)
{
    // Keeps an error already recorded, such as the 5 of an SCPD that did not parse.
    if (failed) root->DescribeError = root->DescribeError ? root->DescribeError : 1;
    if (--root->DescriptionsPending > 0) return;
    if (root->Removed) return;  // a byebye or a lost address took it out meanwhile
    if (root->DescribeError == 0 && !interrupted) {
        CPMSDeviceReady(root);
    } else {
        discardTree(root);
    }
}

void fetchScpd(CPMSControlPoint* cp, const std::shared_ptr<CPMSDevice>& tree, CPMSService* service)
{
    std::optional<platform::HttpUrl> url;
    std::optional<std::string> request;
    if (service->SCPDURL) url = platform::splitHttpUrl(*service->SCPDURL);
    if (url && platform::addressOrHostName(url->address))
        request = BuildDescriptionRequest(url->path, url->address, url->port);
    // Reached when the URL is missing, cannot be split or names no usable host, or when the
    // request cannot be built. The timer belongs to the control point and not to the service, so
    // destroyTree() does not remove it; it holds the tree, and onScpdAnswered() then sees Removed.
    if (!request) {
        // Posted, so that a tree whose every SCPD URL is unusable is dropped after it was entered.
        cp->Timers->add(cp, platform::Duration{0}, [tree] { onScpdAnswered(tree.get(), true, false); });
        return;
    }
    // The request keeps the tree's memory alive: a byebye may let the tree go before the reply.
    // A host name is looked up off the loop first (http_client.h).
    cp->Http->queue(url->address, url->port, std::move(*request),
                    [tree, service](const platform::HttpClientReply& reply) {
                        CPMSDevice* r = tree.get();
                        // The tree has already been let go, so the reply is only counted off.
                        // `service` is still valid here because the captured `tree` owns it.
                        if (r->Removed) {
                            --r->DescriptionsPending;
                            return;
                        }
                        const bool answered = reply.head && reply.head->status >= 200 && reply.head->status <= 299;
                        // A body that does not parse is passed on as answered, so that the error
                        // stays 5 and is not treated as a failed request.
                        if (answered && !ParseScpd(reply.body, *service)) r->DescribeError = 5;
                        onScpdAnswered(r, !answered, reply.interrupted);
                    });
}

}  // namespace

std::optional<std::string> BuildDescriptionRequest(std::string_view path, std::string_view address, uint16_t port)
{
    // An empty path is requested as "/". The Host header carries the port even when it is 80.
    platform::HttpPacket packet = platform::HttpPacket::request("GET", path.empty() ? "/" : path);
    packet.addHeader("Host", std::string(address) + ":" + std::to_string(port));
    packet.addHeader("User-Agent", kUserAgent);
    return packet.serialize();
}

std::string DescriptionBaseUrl(std::string_view urlBase, std::string_view location)
{
    if (!urlBase.empty()) {
        std::string base(urlBase);
        if (base.back() != '/') base += '/';
        return base;
    }
    auto url = platform::splitHttpUrl(location);
    if (!url) return {};
    return "http://" + url->address + ":" + std::to_string(url->port) + directoryOf(url->path);
}

std::string ResolvePresentationUrl(std::string_view text, std::string_view base)
{
    // A text with "://" anywhere in it counts as absolute, whatever its scheme.
    if (text.find("://") != std::string_view::npos) return std::string(text);
    return joinToBase(text, base);
}

std::string ResolveServiceUrl(std::string_view text, std::string_view base)
{
    if (text.size() >= 7 && text.substr(0, 7) == "http://") return std::string(text);
    return joinToBase(text, base);
}

std::shared_ptr<CPMSDevice> ParseDescription(std::string_view text, std::string_view location, uint32_t localAddress,
                                             int32_t maxAge)
{
    platform::XmlOptions options;
    options.maxBytes = kMaxDescriptionBytes;
    auto document = platform::parseXml(text, nullptr, options);
    if (!document) return nullptr;
    const xml_node root = document->documentElement();
    const xml_node deviceElement = platform::firstChild(root, "device");
    if (!deviceElement) return nullptr;
    const xml_node urlBase = platform::firstChild(root, "URLBase");
    const std::string base = DescriptionBaseUrl(trimmedText(urlBase), location);
    if (base.empty()) return nullptr;

    auto device = std::make_shared<CPMSDevice>();
    TreeBudget budget;
    // The control point is null here; CPMSEnterTree() sets it on every device. `base` outlives the
    // context, which only views it.
    DeviceContext context{base, maxAge, platform::ipv4ToString(localAddress), nullptr, &budget};
    parseDevice(deviceElement, context, *device);
    // A tree over the budget is refused as a whole, never entered cut short.
    if (budget.exceeded) return nullptr;
    // The tables are keyed by UDN: a root device without one cannot be tracked.
    if (!device->UDN) return nullptr;
    // Only the root gets the LOCATION here; embedded devices take it from their parents in
    // CPMSEnterTree().
    device->LocationURL = std::string(location);
    return device;
}

// False only when the text does not parse; an SCPD without actions or variables is valid and
// leaves the lists empty. The entries are appended and the whole lists reversed at the end, so it
// is meant for a service not yet filled.
bool ParseScpd(std::string_view text, CPMSService& service)
{
    platform::XmlOptions options;
    options.maxBytes = kMaxScpdBytes;
    auto document = platform::parseXml(text, nullptr, options);
    if (!document) return false;
    const xml_node root = document->documentElement();
    for (xml_node list : root.children()) {
        if (isElement(list, "actionList")) {
            for (xml_node action : list.children())
                if (isElement(action, "action")) service.Actions.push_back({platform::childText(action, "name")});
        } else if (isElement(list, "serviceStateTable")) {
            for (xml_node variable : list.children()) {
                if (!isElement(variable, "stateVariable")) continue;
                CPMSStateVariable v;
                // A bare pointer back to the service, which must therefore stay at its address;
                // the device holds it through a unique_ptr.
                v.Parent = &service;
                v.Name = platform::childText(variable, "name");
                if (xml_node allowed = platform::firstChild(variable, "allowedValueList")) {
                    for (xml_node value : allowed.children())
                        if (isElement(value, "allowedValue")) v.AllowedValues.push_back(platform::innerText(value));
                    std::reverse(v.AllowedValues.begin(), v.AllowedValues.end());
                }
                if (xml_node range = platform::firstChild(variable, "allowedValueRange")) {
                    if (xml_node n = platform::firstChild(range, "minimum")) v.Minimum = platform::innerText(n);
                    if (xml_node n = platform::firstChild(range, "maximum")) v.Maximum = platform::innerText(n);
                    if (xml_node n = platform::firstChild(range, "step")) v.Step = platform::innerText(n);
                }
                service.Variables.push_back(std::move(v));
            }
        }
    }
    std::reverse(service.Actions.begin(), service.Actions.end());
    std::reverse(service.Variables.begin(), service.Variables.end());
    return true;
}

bool CPMSDescribe(CPMSControlPoint* cp, std::string_view text, const std::string& location, uint32_t localAddress,
                  int32_t maxAge, std::string* describedUdn)
{
    std::shared_ptr<CPMSDevice> tree = ParseDescription(text, location, localAddress, maxAge);
    if (!tree) return false;
    CPMSDevice* root = tree.get();
    // Reported before the tree is entered, so that the caller learns the UDN even when
    // CPMSEnterTree() refuses the tree because an earlier one holds that UDN.
    if (describedUdn) *describedUdn = *root->UDN;
    int services = 0;
    forEachService(root, [&](CPMSService*) { ++services; });
    // The full number is set before the first request. Counting up while queueing could let an
    // early answer reach 0 and announce the device with services still missing.
    root->DescriptionsPending = services;
    if (!CPMSEnterTree(cp, tree)) return false;
    // Without services no answer would ever come to finish the tree, so it is ready at once.
    if (services == 0) {
        CPMSDeviceReady(root);
        return true;
    }
    forEachService(root, [&](CPMSService* service) { fetchScpd(cp, tree, service); });
    return true;
}

// Returns 0 when nothing was queued. Otherwise the caller has to store the token in FetchByUDN
// under `udn`: the reply is dropped unless it finds its own token there.
platform::HttpClient::Token CPMSFetchDescription(CPMSControlPoint* cp, const std::string& udn,
                                                 const std::string& location, int32_t maxAge)
{
    auto url = platform::splitHttpUrl(location);
    if (!url) return 0;
    if (!platform::addressOrHostName(url->address)) return 0;
    auto request = BuildDescriptionRequest(url->path, url->address, url->port);
    if (!request) return 0;
    // The callback needs the token that queue() returns only after taking the callback, so both
    // share this cell. The strings are captured by copy and outlive the call.
    auto token = std::make_shared<platform::HttpClient::Token>(0);
    *token = cp->Http->queue(url->address, url->port, std::move(*request), [=](const platform::HttpClientReply& reply) {
        std::vector<std::string> others;  // UDNs announced from this LOCATION during the fetch
        {
            // A byebye cancels a fetch and clears its entries itself; a new announcement may
            // have started another fetch for the same UDN since.
            std::lock_guard lock(cp->TableLock);
            platform::HttpClient::Token* pending = cp->FetchByUDN.find(udn);
            if (!pending || *pending != *token) return;
            others = CPMSEndFetch(cp, udn, location);
        }
        // The lock is released by now, as CPMSEnterTree() takes it again further down. `described`
        // stays empty when the request fails or the body does not parse.
        std::string described;
        // An empty 2xx body counts as a failed fetch.
        if (reply.head && reply.head->status >= 200 && reply.head->status <= 299 && !reply.body.empty())
            CPMSDescribe(cp, reply.body, location, reply.localAddress, maxAge, &described);
        std::lock_guard lock(cp->TableLock);
        // Looked up again because CPMSDescribe() may have filled the entry. Announced A describing
        // A finds a device here and is left alone; announced A describing B finds null, is erased
        // and becomes an alias of B.
        CPMSDevice** entry = cp->DeviceByUDN.find(udn);
        // A failed fetch leaves nothing behind, so that the next announcement starts a new one.
        // A description of another UDN leaves no pending entry for the announced one either
        // (its announcements would be dropped for ever), but an alias to the tree described, so
        // that they keep that tree instead of fetching it again and again.
        if (entry && !*entry) {
            cp->DeviceByUDN.erase(udn);
            if (!described.empty()) CPMSAliasAnnouncedUdn(cp, udn, described);
        }
        if (!described.empty())
            for (const std::string& other : others) CPMSAliasAnnouncedUdn(cp, other, described);
    });
    return *token;
}

bool CPMSAddDeviceFromDescription(CPMSControlPoint* cp, uint32_t localAddress, const std::string& location,
                                  std::string_view text)
{
    // The text is already at hand, so no description is fetched and no entry awaits one, but the
    // SCPDs are still requested. True therefore means the tree was entered, not that it is ready.
    return CPMSDescribe(cp, text, location, localAddress, kLocalDeviceMaxAge);
}

}  // namespace kvx::cp
