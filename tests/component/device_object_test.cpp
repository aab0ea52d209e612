// The device object: its getters over the record, the icon list text, and the record access.
#include <gtest/gtest.h>

#include "common/device_fixtures.h"
#include "component/device_object.h"
#include "component/support/recording_sink.h"
#include "platform/com/com_ptr.h"
#include "platform/com/module_lock.h"

namespace kvx::component {
namespace {

using test::Utf8;

// Builds a device object over a record the caller owns, passing it in through the second
// interface. A record on the stack must be declared before the device, so that it is destroyed
// after it. The checks are EXPECT because ASSERT returns without a value, which does not compile
// in a function that returns one.
com::ComPtr<IKVXUpnpDevice> wrap(cp::CPMSDevice* record)
{
    com::ComPtr<IKVXUpnpDevice> device;
    EXPECT_EQ(CKVXUpnpDevice::Create(device.out()), S_OK);
    com::ComPtr<IKVXUpnpDeviceRecord> access;
    EXPECT_EQ(device->QueryInterface(IID_IKVXUpnpDeviceRecord, access.out()), S_OK);
    access->SetRecord(record);
    return device;
}

// Taking the getter as a member pointer lets one helper serve every BSTR getter. It expects S_OK,
// so refusals have to be tested by direct calls, and it frees the BSTR once the text is copied.
std::string get(IKVXUpnpDevice* device, HRESULT (STDMETHODCALLTYPE IKVXUpnpDevice::*getter)(BSTR*))
{
    BSTR value = nullptr;
    EXPECT_EQ((device->*getter)(&value), S_OK);
    std::string text = Utf8(value);
    SysFreeString(value);
    return text;
}

TEST(DeviceObject, GettersReturnTheRecordFieldsAndNullForAbsentOnes)
{
    cp::CPMSDevice record;
    record.DeviceType = "urn:schemas-upnp-org:device:MediaServer:1";
    record.UDN = "4d696e69-444c-164e-9d41-b827eb2bd3f0";
    record.LocationURL = "http://10.0.0.5:8200/rootDesc.xml";
    record.PresentationURL = "http://10.0.0.5:8200/";
    record.FriendlyName = "Music & Films \xC3\xA9t\xC3\xA9";  // stored decoded, UTF-8
    record.ManufacturerName = "Maker";
    record.ManufacturerURL = "http://maker.example/";
    record.ModelName = "Model Name";
    record.ModelNumber = "1.3.0";
    record.ModelURL = "http://maker.example/model";
    auto device = wrap(&record);

    // ModelDescription is the one field here left unset on the record. Its getter still succeeds
    // and gives the text "(null)", not an error or a null BSTR.
    struct Case {
        HRESULT (STDMETHODCALLTYPE IKVXUpnpDevice::*getter)(BSTR*);
        std::string expected;
    } cases[] = {
        {&IKVXUpnpDevice::GetDeviceType, "urn:schemas-upnp-org:device:MediaServer:1"},
        {&IKVXUpnpDevice::GetUDN, "4d696e69-444c-164e-9d41-b827eb2bd3f0"},
        {&IKVXUpnpDevice::GetLocationURL, "http://10.0.0.5:8200/rootDesc.xml"},
        {&IKVXUpnpDevice::GetPresentationURL, "http://10.0.0.5:8200/"},
        {&IKVXUpnpDevice::GetFriendlyName, "Music & Films \xC3\xA9t\xC3\xA9"},
        {&IKVXUpnpDevice::GetManufacturerName, "Maker"},
        {&IKVXUpnpDevice::GetManufacturerURL, "http://maker.example/"},
        {&IKVXUpnpDevice::GetModelName, "Model Name"},
        {&IKVXUpnpDevice::GetModelNumber, "1.3.0"},
        {&IKVXUpnpDevice::GetModelURL, "http://maker.example/model"},
        {&IKVXUpnpDevice::GetModelDescription, "(null)"},
    };
    for (const auto& c : cases) EXPECT_EQ(get(device.get(), c.getter), c.expected);
}

TEST(DeviceObject, LongTextsComeBackWhole)
{
    cp::CPMSDevice record;
    // 1000 letters and a three-byte euro sign make 1003 bytes of UTF-8 but 1001 UTF-16 units. With
    // the wide character last, a cut at the end or a length counted in the wrong unit shows up.
    record.FriendlyName = std::string(1000, 'x') + "\xE2\x82\xAC";
    auto device = wrap(&record);
    EXPECT_EQ(get(device.get(), &IKVXUpnpDevice::GetFriendlyName), *record.FriendlyName);
}

TEST(DeviceObject, NullOutParametersAreRefused)
{
    cp::CPMSDevice record;
    record.UDN = "x";
    auto device = wrap(&record);
    EXPECT_EQ(device->GetUDN(nullptr), E_POINTER);
    EXPECT_EQ(device->GetDeviceIconList(nullptr), E_POINTER);
    void* none = nullptr;
    // IID_IKVXCPS belongs to the component, not to its device objects.
    EXPECT_EQ(device->QueryInterface(IID_IKVXCPS, &none), E_NOINTERFACE);
    EXPECT_EQ(none, nullptr);
    // The object does support IUnknown, so the refusal comes from the null out parameter alone.
    EXPECT_EQ(device->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
}

TEST(DeviceObject, IconListWritesTheFieldsInFixedOrderAndEscapesValues)
{
    cp::CPMSDevice record;
    // A record without icons gives the bare wrapper element, not an empty text.
    EXPECT_EQ(BuildIconListXml(record), "<iconList></iconList>");

    cp::CPMSIcon full;
    full.URL = "http://10.0.0.5/icons/sm.png?a=1&b=2";
    full.Depth = "24";
    full.MimeType = "image/png";
    full.Height = "48";
    full.Width = "48";
    // With just the URL set, the other four elements are left out altogether instead of being
    // written empty.
    cp::CPMSIcon urlOnly;
    urlOnly.URL = "http://10.0.0.5/i.jpg";
    record.Icons = {full, urlOnly};
    EXPECT_EQ(BuildIconListXml(record),
              "<iconList><icon><width>48</width><height>48</height><mimetype>image/png</mimetype>"
              "<depth>24</depth><iconURL>http://10.0.0.5/icons/sm.png?a=1&amp;b=2</iconURL></icon>"
              "<icon><iconURL>http://10.0.0.5/i.jpg</iconURL></icon></iconList>");

    // The getter has to hand out exactly the builder's text, so the cases above hold for it too.
    auto device = wrap(&record);
    EXPECT_EQ(get(device.get(), &IKVXUpnpDevice::GetDeviceIconList), BuildIconListXml(record));
}

TEST(DeviceObject, RecordInterfaceHandsBackTheRecordAndTheObjectHoldsTheModule)
{
    // Compared relative to this start value, as other objects in the process may already hold the
    // module.
    const int32_t before = com::moduleLockCount();
    cp::CPMSDevice record;
    {
        // The inner block releases device, access, a and b before the last count. A reference
        // leaked by any of the calls would keep the object alive and leave the count one too high.
        auto device = wrap(&record);
        EXPECT_EQ(com::moduleLockCount(), before + 1);
        com::ComPtr<IKVXUpnpDeviceRecord> access;
        ASSERT_EQ(device->QueryInterface(IID_IKVXUpnpDeviceRecord, access.out()), S_OK);
        cp::CPMSDevice* got = nullptr;
        EXPECT_EQ(access->GetRecord(&got), S_OK);
        // The same address must come back: the object refers to the caller's record and does not
        // hand out a copy.
        EXPECT_EQ(got, &record);
        // COM requires that asking any interface of an object for IUnknown gives the same pointer,
        // which is how callers tell whether two interfaces belong to one object.
        com::ComPtr<IUnknown> a, b;
        ASSERT_EQ(device->QueryInterface(IID_IUnknown, a.out()), S_OK);
        ASSERT_EQ(access->QueryInterface(IID_IUnknown, b.out()), S_OK);
        EXPECT_EQ(a.get(), b.get()) << "one identity for both interfaces";
    }
    EXPECT_EQ(com::moduleLockCount(), before);
}

TEST(DeviceObject, KeepsTheTreeAliveAfterTheControlPointLetsGo)
{
    auto root = test::MakeMediaServer("keep-alive");
    auto embedded = std::make_unique<cp::CPMSDevice>();
    embedded->UDN = "embedded";
    // The embedded device sits in a unique_ptr inside its root and has no shared owner itself, so
    // this link is the way from it to the root that must be kept alive.
    embedded->Parent = root.get();
    cp::CPMSDevice* inner = embedded.get();
    root->EmbeddedDevices.push_back(std::move(embedded));

    // Wraps the inner device, not the root: holding any device of a tree has to hold the whole
    // tree.
    auto device = wrap(inner);
    // A weak_ptr sees whether the tree still exists without keeping it alive itself.
    std::weak_ptr<cp::CPMSDevice> watch = root;
    root.reset();  // the control point's reference is gone
    EXPECT_FALSE(watch.expired());
    EXPECT_EQ(get(device.get(), &IKVXUpnpDevice::GetUDN), "embedded");
    // The device object held the last reference, so the tree must go with it; a watch that has not
    // expired would mean a leak.
    device.reset();
    EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace kvx::component
