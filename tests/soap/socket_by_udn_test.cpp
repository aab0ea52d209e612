// Browse and Search by UDN through the component's IKVXCPS2: the device object is found in
// UdnDeviceMap by its exact UDN, and the call then runs as Browse or Search with it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/device_fixtures.h"
#include "component/device_object.h"
#include "component/dispatch.h"
#include "component/kvxcps_object.h"
#include "platform/com/bstr.h"
#include "platform/com/com_ptr.h"
#include "soap/support/scripted_server.h"

namespace kvx::soap {
namespace {

using test::httpReply;

// Both spellings must stay equal: this one names the device record and is what the tests pass in,
// the UTF-16 one is the key in UdnDeviceMap.
constexpr char kUdn[] = "4d696e69-444c-164e-9d41-b827eb2bd3f0";
constexpr char16_t kUdn16[] = u"4d696e69-444c-164e-9d41-b827eb2bd3f0";
// Outputs start with this value, so a test can tell an output that was not written from one
// written as 0.
constexpr ULONG kUntouched = 0xDEADBEEF;

// The search test gets its outputs from this BrowseResponse too. TotalMatches is 12 and
// NumberReturned 0, so a mix-up of the two would show.
std::string browseReply()
{
    return httpReply(200, "OK",
                     "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
                     "<u:BrowseResponse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">"
                     "<Result>&lt;DIDL-Lite/&gt;</Result><NumberReturned>0</NumberReturned>"
                     "<TotalMatches>12</TotalMatches><UpdateID>5</UpdateID></u:BrowseResponse></s:Body></s:Envelope>");
}

class ByUdnTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // One script is enough for several calls, since the server keeps its last script until
        // another is pushed.
        server.push({test::Script::Mode::Reply, browseReply(), 0, {}, false});
        for (auto& service : record->Services) service->ControlURL = server.url("/ctl");
        ASSERT_EQ(component::CKVXUpnpDevice::Create(device.out()), S_OK);
        // SetRecord belongs to a second interface of the device object, so it has to be queried
        // for before the record can be attached.
        com::ComPtr<IKVXUpnpDeviceRecord> access;
        ASSERT_EQ(device->QueryInterface(IID_IKVXUpnpDeviceRecord, access.out()), S_OK);
        access->SetRecord(record.get());
        // The map is reached through instance() and is not part of the fixture, so the entry would
        // stay after the test; TearDown takes it out again.
        component::UdnDeviceMap::instance().set(kUdn16, device.get());
        ASSERT_EQ(component::CreateKVXCPSInstance(nullptr, IID_IKVXCPS2, component.out()), S_OK);
    }
    // A test may have erased the entry already, so erase must accept a key that is absent.
    void TearDown() override { component::UdnDeviceMap::instance().erase(kUdn16); }

    // Hands back the HRESULT and the total only. The result string belongs to the caller and is
    // freed here on success and failure alike, as SysFreeString accepts null.
    HRESULT browseByUdn(BSTR udn, ULONG& total)
    {
        BSTR result = nullptr;
        ULONG returned = kUntouched, update = kUntouched;
        com::Bstr id(com::bstrFromUtf8("0")), flag(com::bstrFromUtf8("BrowseDirectChildren")),
            filter(com::bstrFromUtf8("*"));
        const HRESULT hr = component->ContentDirectory_BrowseByUDN(udn, id.get(), flag.get(), filter.get(), 0, 0,
                                                                   nullptr, &result, &returned, &total, &update);
        SysFreeString(result);
        return hr;
    }

    HRESULT searchByUdn(BSTR udn, ULONG& total)
    {
        BSTR result = nullptr;
        ULONG returned = kUntouched, update = kUntouched;
        com::Bstr id(com::bstrFromUtf8("0")), criteria(com::bstrFromUtf8("*")), filter(com::bstrFromUtf8("*"));
        const HRESULT hr = component->ContentDirectory_SearchByUDN(udn, id.get(), criteria.get(), filter.get(), 0, 0,
                                                                   nullptr, &result, &returned, &total, &update);
        SysFreeString(result);
        return hr;
    }

    test::ScriptedServer server;
    std::shared_ptr<cp::CPMSDevice> record = test::MakeMediaServer(kUdn);
    com::ComPtr<IKVXUpnpDevice> device;
    com::ComPtr<IKVXCPS2> component;
};

TEST_F(ByUdnTest, FindsTheDeviceByItsExactUdn)
{
    com::Bstr udn(com::bstrFromUtf8(kUdn));
    ULONG total = kUntouched;
    EXPECT_EQ(browseByUdn(udn.get(), total), S_OK);
    EXPECT_EQ(total, 12u);
    total = kUntouched;
    EXPECT_EQ(searchByUdn(udn.get(), total), S_OK);
    EXPECT_EQ(total, 12u);
    // One request per call, in call order. The end of the SOAPACTION line tells which action each
    // lookup went on to run.
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_THAT(server.requests()[0], ::testing::HasSubstr("#Browse\"\r\n"));
    EXPECT_THAT(server.requests()[1], ::testing::HasSubstr("#Search\"\r\n"));
}

// The match is exact: other letter case, a "uuid:" prefix, an empty text and a trailing space all
// miss. A miss gives E_FAIL before anything is sent and leaves the total as it was; a null UDN
// fails the same way.
TEST_F(ByUdnTest, AnyOtherUdnFailsWithoutSending)
{
    std::string upper = kUdn;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string others[] = {upper, std::string("uuid:") + kUdn, "", std::string(kUdn) + " "};
    for (const std::string& other : others) {
        com::Bstr udn(com::bstrFromUtf8(other));
        ULONG total = kUntouched;
        EXPECT_EQ(browseByUdn(udn.get(), total), E_FAIL) << other;
        EXPECT_EQ(searchByUdn(udn.get(), total), E_FAIL) << other;
        EXPECT_EQ(total, kUntouched) << other;
    }
    ULONG total = kUntouched;
    EXPECT_EQ(browseByUdn(nullptr, total), E_FAIL);
    EXPECT_EQ(server.connections(), 0u);
}

// The test still holds a reference to the device, so the object is alive; being out of the map is
// enough to make the call fail without a connection.
TEST_F(ByUdnTest, ADeviceWhoseRemovalWasDeliveredIsGone)
{
    component::UdnDeviceMap::instance().erase(kUdn16);
    com::Bstr udn(com::bstrFromUtf8(kUdn));
    ULONG total = kUntouched;
    EXPECT_EQ(browseByUdn(udn.get(), total), E_FAIL);
    EXPECT_EQ(server.connections(), 0u);
}

}  // namespace
}  // namespace kvx::soap
