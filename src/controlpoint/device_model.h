// The records of a described device tree: one CPMSDevice per device element of a description
// (the root and each embedded device), with its services, icons and DLNA elements.
//
// Ownership: a root device is owned through a std::shared_ptr by the control point for as long
// as its reference count (ReferenceCount) is above 0. Device objects handed to the client keep
// the memory of the tree alive with an aliasing shared_ptr even after the control point has let
// it go, and learn from `Removed` that the device has left. Embedded devices and services are
// owned by their parent through unique_ptr.
//
// Threads: the control point's loop thread builds and changes the records. Client threads read
// the texts of a record that was handed out in a device event; those texts never change after
// the tree was described (the tables are keyed by them). They are the bytes the device sent,
// not always valid UTF-8: whatever hands one out repairs it on the way (the BSTR conversion
// does).
#ifndef KVXCPS_CONTROLPOINT_DEVICE_MODEL_H
#define KVXCPS_CONTROLPOINT_DEVICE_MODEL_H

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvx::cp {

struct CPMSControlPoint;
struct CPMSDevice;
struct CPMSService;

// A text of a description; nullopt when the description does not give it.
using Text = std::optional<std::string>;

struct CPMSIcon {
    Text Width;
    Text Height;
    Text Depth;
    Text MimeType;
    Text URL;  // absolute
};

struct CPMSAction {
    Text Name;
};

struct CPMSStateVariable {
    CPMSService* Parent = nullptr;
    Text Name;
    std::vector<std::string> AllowedValues;  // reverse document order
    Text Minimum;
    Text Maximum;
    Text Step;
};

// Where the event subscription of a service stands beyond its SID (subscription.h); loop
// thread only. At most one of a scheduled timer and a request in flight exists at a time.
struct CPMSSubscriptionState {
    bool timerScheduled = false;   // a renewal or a retry waits, holding a reference
    bool requestInFlight = false;  // a SUBSCRIBE or renewal was sent and not yet answered
    bool freshWanted = false;      // the server restarted while that request was in flight
    bool lastUnanswered = false;   // the last attempt failed without any reply at all
    int32_t failures = 0;          // attempts failed in a row, for the retry backoff
};

struct CPMSService {
    int32_t MaxVersion = 1;
    Text ServiceType;  // its last character set to "1"
    Text ServiceId;
    Text ControlURL;   // absolute
    Text EventSubURL;  // absolute
    Text SCPDURL;      // absolute
    Text SubscriptionID;
    CPMSSubscriptionState Subscription;
    std::vector<CPMSAction> Actions;           // reverse document order
    std::vector<CPMSStateVariable> Variables;  // reverse document order
    CPMSDevice* Parent = nullptr;
};

// The namespace of the DLNA device elements X_DLNADOC and X_DLNACAP.
inline constexpr std::string_view kDlnaDeviceNamespace = "urn:schemas-dlna-org:device-1-0";

struct CPMSDevice : std::enable_shared_from_this<CPMSDevice> {
    CPMSControlPoint* ControlPoint = nullptr;
    Text DeviceType;
    Text UDN;  // without a leading "uuid:"
    Text LocationURL;
    std::vector<CPMSIcon> Icons;  // document order
    Text PresentationURL;
    Text FriendlyName;
    Text ManufacturerName;
    Text ManufacturerURL;
    Text ModelName;
    Text ModelDescription;
    Text ModelNumber;
    Text ModelURL;
    int32_t MaxVersion = 1;
    int32_t DescribeError = 0;        // root only: 1 an SCPD fetch failed, 5 an SCPD did not parse
    int32_t DescriptionsPending = 0;  // root only
    int32_t ReferenceCount = 0;       // root only, under the control point's DeviceLock
    int32_t PendingRenewals = 0;      // root only, under the control point's DeviceLock
    Text LocalAddress;                // dotted IPv4 of the interface the description came over
    int32_t MaxAge = 0;               // seconds
    bool Announced = false;
    int64_t LastSeen = 0;  // root only: seconds since 1970 of the last accepted announcement
    Text NewLocation;      // root only
    // Root only: the UDNs its description was fetched for that differ from its own (their
    // entries in the control point's UDNAliases).
    std::vector<std::string> AnnouncedUDNs;
    // Root only: the BOOTID.UPNP.ORG and CONFIGID.UPNP.ORG of its last announcement that had
    // them (UPnP 1.1 devices), to tell a restart and a changed description.
    std::optional<uint32_t> BootId;
    std::optional<uint32_t> ConfigId;
    // namespace URI -> (element name -> text)
    std::map<std::string, std::map<std::string, std::string>> CustomTags;
    CPMSDevice* Parent = nullptr;
    // Both lists run in reverse document order, as the description is parsed.
    std::vector<std::unique_ptr<CPMSDevice>> EmbeddedDevices;
    std::vector<std::unique_ptr<CPMSService>> Services;
    // Root only: set once the device has left the control point (byebye, expiry, lost address,
    // teardown). Device objects still read its texts; actions on it fail.
    std::atomic<bool> Removed{false};

    std::size_t IconCount() const { return Icons.size(); }
};

// The root of the tree that holds `device`.
CPMSDevice* CPMSRoot(CPMSDevice* device);
const CPMSDevice* CPMSRoot(const CPMSDevice* device);

// The devices that follow `device` under its parent (the `Next` chain of its sibling list).
std::vector<CPMSDevice*> CPMSFollowingSiblings(CPMSDevice* device);

// The first service of `device` (not of its embedded devices) whose type starts with the prefix
// of `type` (everything up to its last ":") and whose version is at least the wanted version.
CPMSService* CPMSGetService(CPMSDevice* device, const char* type, std::size_t typeLength);
// The index-th (from 0) MediaServer device of version 1 or higher in the tree under `device`,
// visiting the device first and then its embedded devices in list order, depth first.
CPMSDevice* CPMSGetMediaServer(CPMSDevice* device, int index);
// The value of a DLNA device element ("X_DLNADOC", "X_DLNACAP"), or null.
const std::string* CPMSGetCustomTag(const CPMSDevice* device, std::string_view elementName);

inline constexpr char kContentDirectory1[] = "urn:schemas-upnp-org:service:ContentDirectory:1";
inline constexpr char kConnectionManager1[] = "urn:schemas-upnp-org:service:ConnectionManager:1";
inline constexpr char kMediaServerPrefix[] = "urn:schemas-upnp-org:device:MediaServer:";

}  // namespace kvx::cp

#endif  // KVXCPS_CONTROLPOINT_DEVICE_MODEL_H
