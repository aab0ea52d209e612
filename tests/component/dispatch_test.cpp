// Event dispatch: device events make device objects and keep UdnDeviceMap; variable and network
// events reach every sink in order; a closed component delivers nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <deque>

#include "common/device_fixtures.h"
#include "component/dispatch.h"
#include "component/kvxcps_object.h"
#include "component/support/recording_sink.h"
#include "platform/com/bstr.h"

namespace kvx::component {
namespace {

using test::RecordingSink;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Each test gets a new component that is never opened: events go straight into DispatchEvent with
// a record filled in by hand, and the outcome is read from the lines of the recording sinks and
// from the process-wide UdnDeviceMap.
class DispatchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The map is a singleton, so an entry left by an earlier test in the same process would
        // upset the size checks.
        UdnDeviceMap::instance().clear();
        ASSERT_EQ(CreateKVXCPSInstance(nullptr, IID_IKVXCPS, component_.out()), S_OK);
        record_.component = static_cast<CKVXCPS*>(component_.get());
    }
    void TearDown() override
    {
        component_->Close();
        UdnDeviceMap::instance().clear();
    }

    // What `subject` and `value` mean depends on the event: a variable event has the service as
    // subject and a pointer to its text or number as value, a network event an address array and a
    // pointer to its count, a device event no subject and the device itself as value.
    void dispatch(int32_t id, const void* subject, uintptr_t value)
    {
        record_.subject = subject;
        DispatchEvent(id, &record_, value);
    }
    void dispatchDevice(int32_t id, cp::CPMSDevice* device)
    {
        dispatch(id, nullptr, reinterpret_cast<uintptr_t>(device));
    }
    // The pointer carries no reference of its own, so it serves for comparing identities and not
    // for keeping the device.
    IKVXUpnpDevice* mapped(const char16_t* udn) { return UdnDeviceMap::instance().find(udn).get(); }

    // Sinks outlive the component's Close in TearDown, which releases them.
    RecordingSink& newSink() { return sinks_.emplace_back(); }

    // A deque leaves its elements in place when one is added at the end, so the references from
    // newSink stay valid while a test makes more. Declared before component_, the sinks are also
    // destroyed after it.
    std::deque<RecordingSink> sinks_;
    com::ComPtr<IKVXCPS> component_;
    cp::CPMSEventRecord record_;
};

TEST_F(DispatchTest, WithoutSinksDeviceEventsLeaveTheMapEmpty)
{
    auto server = test::MakeMediaServer("a");
    // An entry needs a sink that accepts the device; with nobody advised there is none, so the
    // event leaves no trace.
    dispatchDevice(UPnPEvent_DeviceAdded, server.get());
    EXPECT_EQ(UdnDeviceMap::instance().size(), 0u);
}

TEST_F(DispatchTest, AddedDevicesEnterTheMapOnceAndRemovedOnesLeaveIt)
{
    RecordingSink& first = newSink();
    RecordingSink& second = newSink();
    component_->Advise(&first);
    component_->Advise(&second);
    auto server = test::MakeMediaServer("a");

    dispatchDevice(UPnPEvent_DeviceAdded, server.get());
    // The number in the line tells the kind of event: 1 for an added device, 2 for a removed one,
    // 18 for a local server. The UDN follows it.
    EXPECT_THAT(first.lines(), ElementsAre("device 1 a"));
    EXPECT_THAT(second.lines(), ElementsAre("device 1 a"));
    ASSERT_EQ(UdnDeviceMap::instance().size(), 1u);
    EXPECT_EQ(mapped(u"a"), first.devices.at(0));
    EXPECT_EQ(first.devices.at(0), second.devices.at(0)) << "one device object per event";

    dispatchDevice(UPnPEvent_DeviceAdded, server.get());
    EXPECT_EQ(mapped(u"a"), first.devices.at(1)) << "a second added event replaces the entry";
    EXPECT_NE(first.devices.at(0), first.devices.at(1));

    dispatchDevice(UPnPEvent_DeviceRemoved, server.get());
    // One removal empties the map after two additions, because the second addition took over the
    // entry under the same UDN instead of standing beside it.
    EXPECT_EQ(UdnDeviceMap::instance().size(), 0u);
    EXPECT_EQ(second.lines().back(), "device 2 a");
}

TEST_F(DispatchTest, LocalServersAreReportedWithoutAMapEntry)
{
    RecordingSink& sink = newSink();
    component_->Advise(&sink);
    // A sink accepts unless told otherwise, so the empty map below comes from the kind of event
    // and not from a refusal.
    auto local = test::MakeMediaServer("local", "http://127.0.0.1:9000/desc.xml");
    dispatchDevice(UPnPEvent_LocalDeviceAdded, local.get());
    EXPECT_THAT(sink.lines(), ElementsAre("device 18 local"));
    EXPECT_EQ(UdnDeviceMap::instance().size(), 0u);
}

TEST_F(DispatchTest, ASinkThatRefusesKeepsTheMapAsItWasButOthersAreStillCalled)
{
    RecordingSink& refusing = newSink();
    RecordingSink& accepting = newSink();
    refusing.deviceResult = E_FAIL;
    component_->Advise(&refusing);
    auto server = test::MakeMediaServer("a");
    dispatchDevice(UPnPEvent_DeviceAdded, server.get());
    EXPECT_EQ(UdnDeviceMap::instance().size(), 0u);

    // The accepting sink stands behind the refusing one. Its entry in the map shows that one
    // acceptance is enough and that a refusal ends neither the round of calls nor later events for
    // the refusing sink.
    component_->Advise(&accepting);
    dispatchDevice(UPnPEvent_DeviceAdded, server.get());
    EXPECT_EQ(refusing.lines().size(), 2u);
    EXPECT_EQ(UdnDeviceMap::instance().size(), 1u);
}

TEST_F(DispatchTest, EveryContainerUpdatePairReachesTheSinksInOrder)
{
    // The value is a comma-separated list read as container ID, update ID, and so on:
    // "12,34,56,78" gives (12, 34) and (56, 78). A backslash before a comma makes it part of the
    // ID, so `music\,video,7` is one pair. 4294967295 is the largest update ID that fits 32 bits,
    // and an empty container ID yields no call.
    struct Case {
        const char* value;
        std::vector<std::string> expected;
    } cases[] = {
        {"12,34,56,78", {"containerUpdateIDs a 12 34", "containerUpdateIDs a 56 78"}},
        {"A,3", {"containerUpdateIDs a A 3"}},
        {"0,4294967295", {"containerUpdateIDs a 0 4294967295"}},
        {"music\\,video,7", {"containerUpdateIDs a music,video 7"}},
        {"1,2,3", {"containerUpdateIDs a 1 2"}},    // a trailing half pair is dropped
        {"1,x,2,5", {"containerUpdateIDs a 2 5"}},  // a bad update ID skips its pair only
        {"1,4294967296", {}},                       // beyond 32 bits
        {"no comma", {}},
        {",5", {}},
        {"", {}},
    };
    auto server = test::MakeMediaServer("a");
    // The last service of the fixture's media server is its ContentDirectory; the "a" in the
    // expected lines is the UDN of the device that owns it.
    const cp::CPMSService* directory = server->Services.back().get();
    for (const auto& c : cases) {
        // A new sink for each case starts without lines, and the UnAdvise at the end keeps later
        // cases from reaching it.
        RecordingSink& sink = newSink();
        component_->Advise(&sink);
        dispatch(UPnPEvent_CDS_ContainerUpdateIDs, directory, reinterpret_cast<uintptr_t>(c.value));
        EXPECT_EQ(sink.lines(), c.expected) << c.value;
        component_->UnAdvise(&sink);
    }
}

TEST_F(DispatchTest, VariableEventsCarryTheDeviceUdn)
{
    RecordingSink& sink = newSink();
    component_->Advise(&sink);
    auto server = test::MakeMediaServer("srv");
    const cp::CPMSService* service = server->Services.front().get();
    // SystemUpdateID is handed over as a pointer to a 32-bit number, the other variables here as
    // pointers to C strings.
    const uint32_t update = 42;
    dispatch(UPnPEvent_CDS_SystemUpdateID, service, reinterpret_cast<uintptr_t>(&update));
    dispatch(UPnPEvent_CMS_SourceProtocolInfo, service, reinterpret_cast<uintptr_t>("http-get:*:audio/mpeg:*"));
    // An empty value is still an event: its line ends right after the UDN and a space.
    dispatch(UPnPEvent_CMS_SinkProtocolInfo, service, reinterpret_cast<uintptr_t>(""));
    dispatch(UPnPEvent_CMS_CurrentConnectionIDs, service, reinterpret_cast<uintptr_t>("0"));
    // TransferIDs has no line in the expected list: the event is taken without a call to the sink.
    dispatch(UPnPEvent_CDS_TransferIDs, service, reinterpret_cast<uintptr_t>("1,2"));
    dispatch(UPnPEvent_CDS_SystemUpdateID, nullptr, reinterpret_cast<uintptr_t>(&update));  // no service
    // A service that belongs to no device offers no UDN to report, so its event is dropped like
    // the one without a service.
    cp::CPMSService orphan;
    dispatch(UPnPEvent_CDS_SystemUpdateID, &orphan, reinterpret_cast<uintptr_t>(&update));  // no device
    EXPECT_THAT(sink.lines(), ElementsAre("systemUpdateID srv 42", "sourceProtocolInfo srv http-get:*:audio/mpeg:*",
                                          "sinkProtocolInfo srv ", "currentConnectionIDs srv 0"));
}

TEST_F(DispatchTest, NetworkEventsHandOnTheAddressArray)
{
    RecordingSink& sink = newSink();
    component_->Advise(&sink);
    // inet_addr gives the addresses in network byte order, which is how the event carries them.
    int addresses[] = {static_cast<int>(inet_addr("10.1.2.3")), static_cast<int>(inet_addr("127.0.0.1"))};
    int count = 2;
    dispatch(UPnPEvent_NetworkChanged, addresses, reinterpret_cast<uintptr_t>(&count));
    // The count is read through the pointer during the dispatch, so the variable can be reused.
    // With a count of zero the array may be null, and the sinks still hear of it.
    count = 0;
    dispatch(UPnPEvent_NetworkChanged, nullptr, reinterpret_cast<uintptr_t>(&count));
    EXPECT_THAT(sink.lines(), ElementsAre("network 2 10.1.2.3 127.0.0.1", "network 0"));
}

TEST_F(DispatchTest, AClosedComponentDeliversNothing)
{
    RecordingSink& sink = newSink();
    component_->Advise(&sink);
    component_->Close();
    EXPECT_EQ(sink.references(), 1u) << "Close released the sink";
    // The component was never opened, so Close alone is what ends delivery; advising again
    // afterwards must not bring it back.
    component_->Advise(&sink);
    auto server = test::MakeMediaServer("a");
    dispatchDevice(UPnPEvent_DeviceAdded, server.get());
    EXPECT_THAT(sink.lines(), IsEmpty());
    EXPECT_EQ(UdnDeviceMap::instance().size(), 0u);
}

TEST_F(DispatchTest, SinksMayAdviseAndUnadviseFromInsideACall)
{
    RecordingSink& self = newSink();
    RecordingSink& late = newSink();
    // This runs in the middle of the dispatch and changes the sink list under it. The event has to
    // finish with the sinks it started with: walking the live list would call `late` for the same
    // event.
    self.onCall = [&] {
        component_->UnAdvise(&self);
        component_->Advise(&late);
    };
    component_->Advise(&self);
    auto server = test::MakeMediaServer("a");
    dispatchDevice(UPnPEvent_DeviceAdded, server.get());
    EXPECT_EQ(self.lines().size(), 1u);
    EXPECT_THAT(late.lines(), IsEmpty()) << "a sink advised during a dispatch joins from the next event";
    self.onCall = nullptr;
    dispatchDevice(UPnPEvent_DeviceRemoved, server.get());
    // Each sink has one line: the added event went to `self` alone, the removed event to `late`
    // alone.
    EXPECT_EQ(self.lines().size(), 1u);
    EXPECT_EQ(late.lines().size(), 1u);
}

// A device event once rewrote the record's UDN and LocationURL in place to repair invalid
// UTF-8, while the control point's tables stayed keyed by the bytes the device sent: the device
// then never expired, and a byebye left the old key pointing at a freed tree. The record keeps
// its bytes; the device object and the map see the repaired text.
TEST_F(DispatchTest, InvalidUtf8IsRepairedOnTheWayOutAndTheRecordKeepsItsBytes)
{
    RecordingSink& sink = newSink();
    component_->Advise(&sink);
    // The bytes FF and FE occur nowhere in UTF-8, and C3 opens a two-byte sequence that "(" cannot
    // complete. The C3 A9 in the friendly name is a valid é and has to survive the repair.
    const std::string udn = "bad-\xFF-udn";
    const std::string location = "http://10.0.0.5:8200/\xC3(.xml";
    auto server = test::MakeMediaServer(udn, location);
    server->FriendlyName = "Caf\xC3\xA9 \xFE";
    dispatchDevice(UPnPEvent_DeviceAdded, server.get());
    EXPECT_EQ(*server->UDN, udn);
    EXPECT_EQ(*server->LocationURL, location);
    EXPECT_EQ(*server->FriendlyName, "Caf\xC3\xA9 \xFE");

    ASSERT_EQ(sink.devices.size(), 1u);
    BSTR name = nullptr;
    ASSERT_EQ(sink.devices[0]->GetFriendlyName(&name), S_OK);
    // Only the bad byte turns into U+FFFD; the valid text around it is unchanged.
    EXPECT_EQ(std::u16string(name, SysStringLen(name)), u"Caf\u00E9 \uFFFD");
    SysFreeString(name);
    EXPECT_NE(mapped(u"bad-\uFFFD-udn"), nullptr) << "the map is keyed by the repaired UDN";

    dispatchDevice(UPnPEvent_DeviceRemoved, server.get());
    EXPECT_EQ(*server->UDN, udn) << "a second event changes nothing either";
    // The removal finds its entry only if it repairs the UDN in the same way as the addition did;
    // looking up the raw bytes would leave the entry behind.
    EXPECT_EQ(UdnDeviceMap::instance().size(), 0u);
}

}  // namespace
}  // namespace kvx::component
