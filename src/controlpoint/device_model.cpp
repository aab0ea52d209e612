/*
 * Answers lookups on a described device tree by walking its links: up through Parent, along a
 * parent's list, or down through embedded devices. Nothing here changes the tree or takes a lock,
 * and the pointers returned lead into it, so they last only as long as the tree does. Device and
 * service types are matched as a fixed prefix plus a version number read from the digits behind
 * it.
 */
#include "controlpoint/device_model.h"

#include <cstring>

namespace kvx::cp {
namespace {

// Decimal value of the leading digits of `text`, 0 when there are none.
long leadingNumber(std::string_view text)
{
    long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        if (value < 1'000'000'000) value = value * 10 + (c - '0');
    }
    return value;
}

bool isMediaServer(const CPMSDevice& device)
{
    constexpr std::size_t prefixLength = sizeof(kMediaServerPrefix) - 1;  // 40 bytes
    if (!device.DeviceType || device.DeviceType->size() < prefixLength) return false;
    if (device.DeviceType->compare(0, prefixLength, kMediaServerPrefix) != 0) return false;
    // A type that ends at the prefix or has no digit there reads as 0 and is refused;
    // "MediaServer:1" reads as 1.
    return leadingNumber(std::string_view(*device.DeviceType).substr(prefixLength)) > 0;
}

// `remaining` is shared by the whole recursion, so servers passed over in one branch count in the
// next.
CPMSDevice* findMediaServer(CPMSDevice* device, int& remaining)
{
    // The type test comes first so that only media servers use up the count: for index 1, a root
    // server lowers it to 0 and the next server is returned.
    if (isMediaServer(*device) && remaining-- == 0) return device;
    for (auto& embedded : device->EmbeddedDevices) {
        if (CPMSDevice* found = findMediaServer(embedded.get(), remaining)) return found;
    }
    return nullptr;
}

}  // namespace

CPMSDevice* CPMSRoot(CPMSDevice* device)
{
    while (device && device->Parent) device = device->Parent;
    return device;
}

const CPMSDevice* CPMSRoot(const CPMSDevice* device)
{
    while (device && device->Parent) device = device->Parent;
    return device;
}

std::vector<CPMSDevice*> CPMSFollowingSiblings(CPMSDevice* device)
{
    std::vector<CPMSDevice*> result;
    // A root has no parent list, so its result is empty.
    if (!device || !device->Parent) return result;
    bool after = false;
    for (auto& sibling : device->Parent->EmbeddedDevices) {
        // Tested before the flag is set, which keeps `device` itself out: B in A, B, C gives only
        // C.
        if (after) result.push_back(sibling.get());
        if (sibling.get() == device) after = true;
    }
    return result;
}

CPMSService* CPMSGetService(CPMSDevice* device, const char* type, std::size_t typeLength)
{
    if (!device || !type) return nullptr;
    const std::string_view wanted(type, typeLength);
    const std::size_t colon = wanted.rfind(':');
    if (colon == std::string_view::npos) return nullptr;
    const std::string_view wantedPrefix = wanted.substr(0, colon + 1);
    // A wanted type without version digits gives 0, which any version meets.
    const long wantedVersion = leadingNumber(wanted.substr(colon + 1));
    for (auto& service : device->Services) {
        if (!service->ServiceType) continue;
        const std::string_view serviceType = *service->ServiceType;
        const std::size_t serviceColon = serviceType.rfind(':');
        const std::size_t servicePrefixLength = serviceColon == std::string_view::npos ? 0 : serviceColon + 1;
        // With the comparison below, this makes both prefixes equal: "a:b:1" starts with "a:" but
        // is no match for "a:1".
        if (servicePrefixLength > wantedPrefix.size()) continue;
        if (serviceType.substr(0, wantedPrefix.size()) != wantedPrefix) continue;
        if (serviceColon == std::string_view::npos) continue;
        // The first match in list order wins, even if a later service has a higher version.
        if (leadingNumber(serviceType.substr(serviceColon + 1)) >= wantedVersion) return service.get();
    }
    return nullptr;
}

CPMSDevice* CPMSGetMediaServer(CPMSDevice* device, int index)
{
    // An index past the last server also gives null, so callers can count up until null.
    if (!device || index < 0) return nullptr;
    int remaining = index;
    return findMediaServer(device, remaining);
}

const std::string* CPMSGetCustomTag(const CPMSDevice* device, std::string_view elementName)
{
    if (!device) return nullptr;
    auto ns = device->CustomTags.find(std::string(kDlnaDeviceNamespace));
    if (ns == device->CustomTags.end()) return nullptr;
    auto value = ns->second.find(std::string(elementName));
    // An element present but empty gives a pointer to an empty string, not null.
    return value == ns->second.end() ? nullptr : &value->second;
}

}  // namespace kvx::cp
