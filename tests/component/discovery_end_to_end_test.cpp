// The whole path from an SSDP search reply to the sinks: the component opens, finds a fake
// media server in the test's own namespace, describes it, reports it with a device object that
// reads its description, keeps UdnDeviceMap, and reports it removed on its byebye.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "common/fake_http_server.h"
#include "common/fake_ssdp_device.h"
#include "common/isolated_network.h"
#include "component/dispatch.h"
#include "component/kvxcps_object.h"
#include "component/support/recording_sink.h"
#include "platform/com/com_ptr.h"
#include "platform/com/utf.h"

namespace kvx::component {
namespace {

using namespace std::chrono_literals;

// The bare form, without the "uuid:" prefix that the description puts before it. The sink lines,
// the map key and the browse call all use this form.
const char kUdn[] = "0a1b2c3d-0000-4000-8000-00000000e2e0";

// Some values are written so that the test can see them processed: the friendly name carries an
// escaped ampersand, the icon URL is relative, and the icon's children stand in another order than
// the device object writes them. The first literals are wrapped in std::string because two
// character arrays cannot be joined with +.
std::string description()
{
    return std::string(
               "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>"
               "<deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType>"
               "<friendlyName>Films &amp; Music</friendlyName><manufacturer>Test</manufacturer>"
               "<modelName>Fake</modelName><modelNumber>7</modelNumber><UDN>uuid:") +
           kUdn +
           "</UDN><iconList><icon><mimetype>image/png</mimetype><width>48</width><height>48</height>"
           "<depth>24</depth><url>/icon.png</url></icon></iconList><serviceList><service>"
           "<serviceType>urn:schemas-upnp-org:service:ContentDirectory:1</serviceType>"
           "<serviceId>urn:upnp-org:serviceId:ContentDirectory</serviceId><SCPDURL>/cds.xml</SCPDURL>"
           "<controlURL>/ctl</controlURL><eventSubURL>/evt</eventSubURL></service></serviceList></device></root>";
}

// Whether UdnDeviceMap holds the server, once it does (or no longer does, for `present` false):
// the map changes after the sinks' calls return, so a test woken by a sink waits (bounded).
bool mapHolds(bool present)
{
    const std::u16string udn = com::utf16FromUtf8(kUdn);
    // Up to 400 waits of 5 ms, about 2 seconds, before the answer is false.
    for (int waited = 0; waited < 400; ++waited) {
        if (static_cast<bool>(UdnDeviceMap::instance().find(udn)) == present) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

class EndToEnd : public ::testing::Test {
protected:
    // Runs once, ahead of the suite's tests. Without the isolated network it returns early and
    // wired_ stays false.
    static void SetUpTestSuite()
    {
        if (!test::EnterIsolatedNetwork()) return;
        // The two ends share one /24 subnet; the fake HTTP server and the fake SSDP device both
        // use the second address, 10.200.12.2.
        wired_ = test::AddVethPair("e2e0", "e2e1", "10.200.12.1/24", "10.200.12.2/24");
    }

    static inline bool wired_ = false;
};

TEST_F(EndToEnd, AServerIsFoundDescribedReportedAndRemoved)
{
    KVX_REQUIRE_ISOLATED_NETWORK();
    ASSERT_TRUE(wired_);
    test::FakeHttpServer http("10.200.12.2");
    http.serve("/desc.xml", description());
    http.serve("/cds.xml", "<scpd xmlns=\"urn:schemas-upnp-org:service-1-0\"/>");
    // The Result is escaped XML inside the SOAP reply, so it has to be unescaped once to become a
    // DIDL-Lite element. UpdateID is 5 so that a parsed value differs from the 0 the variable
    // starts with.
    http.serve(
        "/ctl",
        "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
        "<u:BrowseResponse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\"><Result>&lt;DIDL-Lite/&gt;"
        "</Result><NumberReturned>0</NumberReturned><TotalMatches>0</TotalMatches><UpdateID>5</UpdateID>"
        "</u:BrowseResponse></s:Body></s:Envelope>");
    // Created after the pages are in place, because a search reply sends the component straight to
    // the description URL.
    test::FakeSsdpDevice ssdp("10.200.12.2", kUdn, http.url("/desc.xml"));
    ASSERT_TRUE(ssdp.ok());

    // Declared outside the block so that it outlives the component that reports to it, and its
    // lines can still be read afterwards.
    test::RecordingSink sink;
    {
        com::ComPtr<IKVXCPS> component;
        ASSERT_EQ(CreateKVXCPSInstance(nullptr, IID_IKVXCPS, component.out()), S_OK);
        // Advised before Open, so that the first device report cannot be missed.
        component->Advise(&sink);
        ASSERT_EQ(component->Open(nullptr), S_OK);
        ASSERT_TRUE(sink.waitFor(std::string("device 1 ") + kUdn, 10s)) << ::testing::PrintToString(sink.lines());
        ASSERT_TRUE(mapHolds(true));

        IKVXUpnpDevice* device = sink.deviceAt(0);
        ASSERT_NE(device, nullptr);
        BSTR text = nullptr;
        ASSERT_EQ(device->GetFriendlyName(&text), S_OK);
        EXPECT_EQ(test::Utf8(text), "Films & Music");
        SysFreeString(text);
        ASSERT_EQ(device->GetLocationURL(&text), S_OK);
        EXPECT_EQ(test::Utf8(text), http.url("/desc.xml"));
        SysFreeString(text);
        ASSERT_EQ(device->GetDeviceIconList(&text), S_OK);
        // The relative /icon.png comes back as a full URL on the fake server, in an iconURL
        // element.
        EXPECT_EQ(test::Utf8(text),
                  "<iconList><icon><width>48</width><height>48</height><mimetype>image/png</mimetype>"
                  "<depth>24</depth><iconURL>" +
                      http.url("/icon.png") + "</iconURL></icon></iconList>");
        SysFreeString(text);

        com::ComPtr<IKVXCPS2> byUdn;
        ASSERT_EQ(component->QueryInterface(IID_IKVXCPS2, byUdn.out()), S_OK);
        BSTR udn = SysAllocString(u"0a1b2c3d-0000-4000-8000-00000000e2e0");
        BSTR object = SysAllocString(u"0"), flag = SysAllocString(u"BrowseDirectChildren"),
             filter = SysAllocString(u"*"), sort = SysAllocString(u"");
        BSTR result = nullptr;
        ULONG returned = 0, total = 0, update = 0;
        // This call names the device by its UDN text, so it depends on the map entry awaited
        // above; the reply then comes from the page at /ctl.
        EXPECT_EQ(byUdn->ContentDirectory_BrowseByUDN(udn, object, flag, filter, 0, 0, sort, &result, &returned, &total,
                                                      &update),
                  S_OK)
            << "the device object is found in the map and browsed";
        EXPECT_EQ(test::Utf8(result), "<DIDL-Lite/>");
        EXPECT_EQ(update, 5u);
        SysFreeString(result);
        // Cleared after the free, so the second browse does not start with a dangling pointer.
        result = nullptr;

        ssdp.notifyByebye();
        ASSERT_TRUE(sink.waitFor(std::string("device 2 ") + kUdn, 10s)) << ::testing::PrintToString(sink.lines());
        // The sink hears of the removal before the map changes, so without this wait the browse
        // below could still find the device.
        ASSERT_TRUE(mapHolds(false));
        EXPECT_EQ(byUdn->ContentDirectory_BrowseByUDN(udn, object, flag, filter, 0, 0, sort, &result, &returned, &total,
                                                      &update),
                  E_FAIL)
            << "a removed device has left the map";
        for (BSTR b : {object, flag, filter, sort}) SysFreeString(b);
        ULONG id = 0;
        // This call passes the device object itself and needs no map lookup. The HTTP server is
        // still running, so the failure comes from the removal and not from a lost connection.
        EXPECT_EQ(component->ContentDirectory_GetSystemUpdateID(device, &id), E_FAIL) << "actions on it fail";
        SysFreeString(udn);
        // A lower bound, since a search may be sent more than once.
        EXPECT_GE(ssdp.searchesAnswered(), 1);
        component->Close();
    }
    // Read once the component is closed and released.
    const auto lines = sink.lines();
    EXPECT_EQ(
        std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("device 1", 0) == 0; }), 1)
        << "reported added once";
}

}  // namespace
}  // namespace kvx::component
