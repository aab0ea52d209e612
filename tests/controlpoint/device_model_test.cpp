// Service and MediaServer lookups over device trees, and reference counting.
#include <gtest/gtest.h>

#include <cstring>

#include "common/device_fixtures.h"
#include "controlpoint/device_model.h"

namespace kvx::cp {
namespace {

// The control URL serves as a label that tells two services of the same type apart.
std::unique_ptr<CPMSService> service(const char* type, const char* control = "")
{
    auto s = std::make_unique<CPMSService>();
    s->ServiceType = type;
    s->ControlURL = control;
    return s;
}

TEST(GetService, MatchesPrefixAndAtLeastTheWantedVersion)
{
    // The part before the version must match exactly, and the stored version must be at least the
    // wanted one: a stored 3 serves a wanted 1, but a stored 1 does not serve a wanted 2. A
    // version that is not a number, or further parts after it, give no match.
    struct Case {
        const char* stored;
        const char* wanted;
        bool found;
    } cases[] = {
        {"urn:schemas-upnp-org:service:ContentDirectory:1", kContentDirectory1, true},
        {"urn:schemas-upnp-org:service:ContentDirectory:3", kContentDirectory1, true},
        {"urn:schemas-upnp-org:service:ContentDirectory:1", "urn:schemas-upnp-org:service:ContentDirectory:2", false},
        {"urn:schemas-upnp-org:service:ContentDirectory:0", kContentDirectory1, false},
        {"urn:schemas-upnp-org:service:contentdirectory:1", kContentDirectory1, false},  // case-sensitive
        {"urn:schemas-upnp-org:service:ConnectionManager:1", kContentDirectory1, false},
        {"urn:schemas-upnp-org:service:ContentDirectory:x", kContentDirectory1, false},
        {"urn:schemas-upnp-org:service:ContentDirectory:1:extra:1", kContentDirectory1, false},
    };
    for (const auto& c : cases) {
        // A new device for each case, so the service under test is the only one that can be found.
        CPMSDevice device;
        device.Services.push_back(service(c.stored));
        EXPECT_EQ(CPMSGetService(&device, c.wanted, std::strlen(c.wanted)) != nullptr, c.found)
            << c.stored << " for " << c.wanted;
    }
}

TEST(GetService, TheFirstInListOrderWinsWhichIsTheLastInTheDescription)
{
    CPMSDevice device;
    // Lists run in reverse document order: the second service of the description comes first.
    device.Services.push_back(service(kContentDirectory1, "second"));
    // Same type and version as the one before, so only the position in the list can decide between
    // them.
    device.Services.push_back(service(kContentDirectory1, "first"));
    CPMSService* found = CPMSGetService(&device, kContentDirectory1, std::strlen(kContentDirectory1));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(*found->ControlURL, "second");
}

TEST(GetService, LooksAtTheDeviceItselfOnly)
{
    auto root = test::MakeMediaServer("root");
    // Removes the services that the fixture brings along. The only ContentDirectory left is on the
    // embedded device, so a lookup that went down the tree would find it and fail the test.
    root->Services.clear();
    auto embedded = std::make_unique<CPMSDevice>();
    embedded->Services.push_back(service(kContentDirectory1));
    embedded->Parent = root.get();
    root->EmbeddedDevices.push_back(std::move(embedded));
    EXPECT_EQ(CPMSGetService(root.get(), kContentDirectory1, std::strlen(kContentDirectory1)), nullptr);
}

TEST(GetMediaServer, FindsServersOfVersionOneOrMoreDepthFirst)
{
    auto root = std::make_shared<CPMSDevice>();
    root->DeviceType = "urn:schemas-upnp-org:device:Basic:1";
    // The root is a Basic device and is not counted, and neither are the version 0 and the missing
    // version. Index 0 is therefore child 0, index 1 is child 3, and index 2 is past the end and
    // gives null.
    const char* types[] = {"urn:schemas-upnp-org:device:MediaServer:2", "urn:schemas-upnp-org:device:MediaServer:0",
                           "urn:schemas-upnp-org:device:MediaServer:", "urn:schemas-upnp-org:device:MediaServer:1"};
    for (const char* type : types) {
        auto child = std::make_unique<CPMSDevice>();
        child->DeviceType = type;
        child->Parent = root.get();
        root->EmbeddedDevices.push_back(std::move(child));
    }
    EXPECT_EQ(CPMSGetMediaServer(root.get(), 0), root->EmbeddedDevices[0].get());
    EXPECT_EQ(CPMSGetMediaServer(root.get(), 1), root->EmbeddedDevices[3].get());
    EXPECT_EQ(CPMSGetMediaServer(root.get(), 2), nullptr);
    // Of the four children, those after index 1 are 2 and 3. The call gets only the child, so it
    // depends on the Parent set above to reach the list.
    EXPECT_EQ(CPMSFollowingSiblings(root->EmbeddedDevices[1].get()).size(), 2u);
}

TEST(GetCustomTag, ReadsOnlyTheDlnaNamespace)
{
    CPMSDevice device;
    // Tags are stored by namespace first and name second. The second entry has a DLNA name under
    // another namespace, so the lookup must miss it.
    device.CustomTags[std::string(kDlnaDeviceNamespace)]["X_DLNADOC"] = "DMS-1.50";
    device.CustomTags["urn:other"]["X_DLNACAP"] = "av-upload";
    ASSERT_NE(CPMSGetCustomTag(&device, "X_DLNADOC"), nullptr);
    EXPECT_EQ(*CPMSGetCustomTag(&device, "X_DLNADOC"), "DMS-1.50");
    EXPECT_EQ(CPMSGetCustomTag(&device, "X_DLNACAP"), nullptr);
}

}  // namespace
}  // namespace kvx::cp
