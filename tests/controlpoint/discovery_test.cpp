// Discovery: which packets count, and how devices are fetched, kept, moved and removed, with a
// fake media server on 127.0.0.1 and a clock the test moves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/fake_http_server.h"
#include "common/isolated_network.h"
#include "controlpoint/control_point.h"
#include "controlpoint/description.h"
#include "controlpoint/discovery.h"
#include "controlpoint/tracking_limits.h"

namespace kvx::cp {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

platform::SsdpPacket packet(const std::string& text, const char* source)
{
    std::string wire;
    for (char c : text) {
        if (c == '\n') wire += '\r';
        wire += c;
    }
    auto parsed = platform::parseSsdpPacket(wire);
    EXPECT_TRUE(parsed) << text;
    platform::SsdpPacket p = parsed.value_or(platform::SsdpPacket{});
    p.source = inet_addr(source);
    return p;
}

TEST(SsdpFilter, WhatRealServersSendAndWhatIsRefused)
{
    struct Case {
        const char* name;
        const char* text;
        const char* source;
        bool passes;
        bool alive;
        const char* udn;
        int32_t maxAge;
    } cases[] = {
        {"minidlna alive, no space after colons",
         "NOTIFY * HTTP/1.1\nHOST:239.255.255.250:1900\nCACHE-CONTROL:max-age=1800\n"
         "LOCATION:http://10.77.0.11:8200/rootDesc.xml\nSERVER: Debian DLNADOC/1.50 UPnP/1.0 MiniDLNA/1.3.0\n"
         "NT:urn:schemas-upnp-org:device:MediaServer:1\n"
         "USN:uuid:4d696e69-444c-164e-9d41-0000000000a1::urn:schemas-upnp-org:device:MediaServer:1\n"
         "NTS:ssdp:alive\n\n",
         "10.77.0.11", true, true, "4d696e69-444c-164e-9d41-0000000000a1", 1800},
        {"rygel alive for MediaServer:3, mixed case",
         "NOTIFY * HTTP/1.1\nHost: 239.255.255.250:1900\nCache-Control: max-age=1800\n"
         "Location: http://10.77.0.13:8300/ef751887.xml\nNT: urn:schemas-upnp-org:device:MediaServer:3\n"
         "NTS: ssdp:alive\nUSN: uuid:ef751887::urn:schemas-upnp-org:device:MediaServer:3\n\n",
         "10.77.0.13", true, true, "ef751887", 1800},
        {"gerbera search reply from an ephemeral port",
         "HTTP/1.1 200 OK\nCACHE-CONTROL: max-age=1800\nEXT:\nLOCATION: http://10.77.0.12:49152/description.xml\n"
         "ST: urn:schemas-upnp-org:device:MediaServer:1\n"
         "USN: uuid:67657262-6572-6100-0000-0000000000b2::urn:schemas-upnp-org:device:MediaServer:1\n\n",
         "10.77.0.12", true, true, "67657262-6572-6100-0000-0000000000b2", 1800},
        {"search reply whose ST is ignored",
         "HTTP/1.1 200 OK\nCACHE-CONTROL: no-cache, max-age = 90\nLOCATION: http://10.0.0.9:80/d.xml\n"
         "ST: upnp:rootdevice\nUSN: uuid:abc::upnp:rootdevice\n\n",
         "10.0.0.9", true, true, "abc", 90},
        {"minidlna byebye without LOCATION or max-age",
         "NOTIFY * HTTP/1.1\nHOST:239.255.255.250:1900\nNT:upnp:rootdevice\n"
         "USN:uuid:4d696e69-444c-164e-9d41-0000000000a1::upnp:rootdevice\nNTS:ssdp:byebye\n\n",
         "10.77.0.11", true, false, "4d696e69-444c-164e-9d41-0000000000a1", 0},
        {"alive for the root device type alone",
         "NOTIFY * HTTP/1.1\nCACHE-CONTROL: max-age=1800\nLOCATION: http://10.0.0.9/d.xml\nNT: upnp:rootdevice\n"
         "NTS: ssdp:alive\nUSN: uuid:abc::upnp:rootdevice\n\n",
         "10.0.0.9", false, false, "", 0},
        {"alive for MediaServer:0",
         "NOTIFY * HTTP/1.1\nCACHE-CONTROL: max-age=1800\nLOCATION: http://10.0.0.9/d.xml\n"
         "NT: urn:schemas-upnp-org:device:MediaServer:0\nNTS: ssdp:alive\nUSN: uuid:abc\n\n",
         "10.0.0.9", false, false, "", 0},
        {"alive whose LOCATION names another host",
         "NOTIFY * HTTP/1.1\nCACHE-CONTROL: max-age=1800\nLOCATION: http://10.0.0.66/d.xml\n"
         "NT: urn:schemas-upnp-org:device:MediaServer:1\nNTS: ssdp:alive\nUSN: uuid:abc\n\n",
         "10.0.0.9", false, false, "", 0},
        // Whether a name stands for the sender would take a lookup: the announcement must name
        // the address it comes from.
        {"alive whose LOCATION names a host",
         "NOTIFY * HTTP/1.1\nCACHE-CONTROL: max-age=1800\nLOCATION: http://localhost/d.xml\n"
         "NT: urn:schemas-upnp-org:device:MediaServer:1\nNTS: ssdp:alive\nUSN: uuid:abc\n\n",
         "127.0.0.1", false, false, "", 0},
        {"search reply with another status",
         "HTTP/1.1 404 Not Found\nCACHE-CONTROL: max-age=1800\nLOCATION: http://10.0.0.9/d.xml\nUSN: uuid:abc\n\n",
         "10.0.0.9", false, false, "", 0},
        {"another control point's search",
         "M-SEARCH * HTTP/1.1\nHOST: 239.255.255.250:1900\nMAN: \"ssdp:discover\"\nMX: 3\n"
         "ST: urn:schemas-upnp-org:device:MediaServer:1\n\n",
         "10.0.0.9", false, false, "", 0},
        {"no USN", "HTTP/1.1 200 OK\nCACHE-CONTROL: max-age=1800\nLOCATION: http://10.0.0.9/d.xml\n\n", "10.0.0.9",
         false, false, "", 0},
        // Only ssdp:byebye is a byebye: a live server must not be removed by an update or by a
        // malformed NOTIFY from its own address.
        {"ssdp:update is an alive",
         "NOTIFY * HTTP/1.1\nHOST: 239.255.255.250:1900\nCACHE-CONTROL: max-age=1800\n"
         "LOCATION: http://10.0.0.9/d.xml\nNT: urn:schemas-upnp-org:device:MediaServer:1\nNTS: ssdp:update\n"
         "USN: uuid:abc::urn:schemas-upnp-org:device:MediaServer:1\nBOOTID.UPNP.ORG: 2\nNEXTBOOTID.UPNP.ORG: 3\n\n",
         "10.0.0.9", true, true, "abc", 1800},
        {"ssdp:update for the root device type alone",
         "NOTIFY * HTTP/1.1\nCACHE-CONTROL: max-age=1800\nLOCATION: http://10.0.0.9/d.xml\nNT: upnp:rootdevice\n"
         "NTS: ssdp:update\nUSN: uuid:abc::upnp:rootdevice\n\n",
         "10.0.0.9", false, false, "", 0},
        {"NOTIFY without NTS",
         "NOTIFY * HTTP/1.1\nCACHE-CONTROL: max-age=1800\nLOCATION: http://10.0.0.9/d.xml\n"
         "NT: urn:schemas-upnp-org:device:MediaServer:1\nUSN: uuid:abc\n\n",
         "10.0.0.9", false, false, "", 0},
        {"NOTIFY with an unknown NTS",
         "NOTIFY * HTTP/1.1\nNT: upnp:rootdevice\nNTS: ssdp:goodbye\nUSN: uuid:abc::upnp:rootdevice\n\n", "10.0.0.9",
         false, false, "", 0},
        {"byebye in upper case",
         "NOTIFY * HTTP/1.1\nNT: upnp:rootdevice\nNTS: SSDP:BYEBYE\nUSN: uuid:abc::upnp:rootdevice\n\n", "10.0.0.9",
         true, false, "abc", 0},
    };
    for (const auto& c : cases) {
        auto a = FilterSsdpPacket(packet(c.text, c.source));
        ASSERT_EQ(a.has_value(), c.passes) << c.name;
        if (!a) continue;
        EXPECT_EQ(a->alive, c.alive) << c.name;
        EXPECT_EQ(a->udn, c.udn) << c.name;
        EXPECT_EQ(a->maxAge, c.maxAge) << c.name;
    }
}

TEST(SsdpFilter, MaxAgeAndUsnParsing)
{
    struct {
        const char* value;
        int32_t maxAge;
    } ages[] = {{"max-age=1800", 1800},
                {"MAX-AGE = 90", 90},
                {"no-cache,max-age=5", 5},
                {"max-age=", 0},
                {"max-age=-3", 0},
                {"max-age=12abc", 0},
                {"", 0},
                {"maxage=10", 0},
                {"max-age=0001800", 1800},
                {"max-age=0", 0},
                {"max-age=86401", kMaxAnnouncedMaxAgeSeconds},
                {"max-age=2147483647", kMaxAnnouncedMaxAgeSeconds},
                {"max-age=99999999999999999999999999", kMaxAnnouncedMaxAgeSeconds}};
    for (const auto& c : ages) EXPECT_EQ(ParseMaxAge(c.value), c.maxAge) << c.value;
    EXPECT_EQ(UdnFromUsn("uuid:abc::urn:x"), "abc");
    EXPECT_EQ(UdnFromUsn("UUID:abc"), "abc");
    EXPECT_EQ(UdnFromUsn("abc::urn:x"), "abc");
}

// A description with one ContentDirectory service, served by the fake server.
std::string description(const std::string& udn, const std::string& name = "Fake Server")
{
    return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><specVersion><major>1</major>"
           "<minor>0</minor></specVersion><device><deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType>"
           "<friendlyName>" +
           name + "</friendlyName><UDN>uuid:" + udn +
           "</UDN><serviceList><service><serviceType>urn:schemas-upnp-org:service:ContentDirectory:1</serviceType>"
           "<serviceId>urn:upnp-org:serviceId:ContentDirectory</serviceId><SCPDURL>/cds.xml</SCPDURL>"
           "<controlURL>/ctl/cds</controlURL><eventSubURL>/evt/cds</eventSubURL></service></serviceList>"
           "</device></root>";
}

const char kScpd[] =
    "<?xml version=\"1.0\"?><scpd xmlns=\"urn:schemas-upnp-org:service-1-0\"><actionList><action><name>Browse</name>"
    "</action></actionList><serviceStateTable><stateVariable sendEvents=\"yes\"><name>SystemUpdateID</name>"
    "<dataType>ui4</dataType></stateVariable></serviceStateTable></scpd>";

std::vector<std::string> events;  // the test drives the loop on its own thread
void onAdded(CPMSDevice* d)
{
    events.push_back("added " + d->UDN.value_or("?") + " " + d->LocationURL.value_or("?"));
}
void onRemoved(CPMSDevice* d)
{
    events.push_back("removed " + d->UDN.value_or("?"));
}

// A TCP port on 127.0.0.1 that takes connections into its backlog and never answers.
class SilentListener {
public:
    SilentListener()
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), length), 0);
        EXPECT_EQ(listen(fd_, 8), 0);
        EXPECT_EQ(getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length), 0);
        port_ = ntohs(address.sin_port);
    }
    ~SilentListener() { close(fd_); }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

class TrackingTest : public ::testing::Test {
protected:
    // Before the fixture's fake server exists, so that it listens inside the test namespace.
    static void SetUpTestSuite() { test::EnterIsolatedNetwork(); }
    void SetUp() override
    {
        KVX_REQUIRE_ISOLATED_NETWORK();
        events.clear();
        server_.serve("/desc.xml", description("dev1"));
        server_.serve("/cds.xml", kScpd);
        ControlPointOptions options;
        options.addressProvider = [] { return std::vector<uint32_t>{htonl(INADDR_LOOPBACK)}; };
        cp_ = CPMSCreateControlPoint(loop_, onAdded, onRemoved, options);
        ASSERT_NE(cp_, nullptr);
    }
    void TearDown() override
    {
        loop_.stop();
        loop_.run();
    }
    // Turns the loop until `done` holds, at most for `limit` of real time.
    template <class F>
    bool pumpUntil(F done, std::chrono::milliseconds limit = 3s)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            loop_.runOnce(5ms);
        }
        return true;
    }
    void settle()
    {
        pumpUntil([] { return false; }, 150ms);
    }
    void alive(const std::string& location, int32_t maxAge = 1800, AnnouncementKind kind = AnnouncementKind::Notify,
               const std::string& udn = "dev1")
    {
        CPMSOnSSDP(cp_, udn, true, location, maxAge, kind);
    }
    void advance(platform::Duration d)
    {
        clock_.advance(d);
        loop_.runOnce(0ms);
    }
    bool pending(const std::string& udn)
    {
        std::lock_guard lock(cp_->TableLock);
        return cp_->DeviceByUDN.find(udn) != nullptr;
    }

    test::FakeHttpServer server_;
    platform::ManualClock clock_;
    platform::EventLoop loop_{&clock_};
    CPMSControlPoint* cp_ = nullptr;
};

TEST_F(TrackingTest, ANewDeviceIsDescribedThenAnnouncedOnce)
{
    alive(server_.url("/desc.xml"));
    alive(server_.url("/desc.xml"));  // dropped while the fetch runs
    ASSERT_TRUE(pumpUntil([] { return !events.empty(); }));
    EXPECT_THAT(events, ElementsAre("added dev1 " + server_.url("/desc.xml")));
    const std::string host = "127.0.0.1:" + std::to_string(server_.port());
    EXPECT_EQ(server_.requests().at(0),
              "GET /desc.xml HTTP/1.1\r\nHost: " + host +
                  "\r\nUser-Agent: WINDOWS UPnP/1.0 Intel MicroStack/1.0.2628 DLNADOC/1.50\r\n\r\n");
    EXPECT_EQ(server_.requests().at(1),
              "GET /cds.xml HTTP/1.1\r\nHost: " + host +
                  "\r\nUser-Agent: WINDOWS UPnP/1.0 Intel MicroStack/1.0.2628 DLNADOC/1.50\r\n\r\n");
    EXPECT_EQ(server_.requestCount("/desc.xml"), 1u);
    settle();
    EXPECT_EQ(events.size(), 1u);
}

TEST_F(TrackingTest, AlivesAndSearchRepliesWithTheSameLocationKeepTheDevice)
{
    alive(server_.url("/desc.xml"), 100);
    ASSERT_TRUE(pumpUntil([] { return !events.empty(); }));
    advance(90s);
    alive(server_.url("/desc.xml"), 100);  // a NOTIFY restarts the expiry
    advance(90s);
    alive(server_.url("/desc.xml"), 100, AnnouncementKind::SearchReply);  // and so does a search reply
    advance(90s);
    EXPECT_EQ(events.size(), 1u) << "still present 270 s after the first announcement";
    advance(10s);
    EXPECT_THAT(events, ElementsAre(::testing::_, "removed dev1")) << "gone max-age after the last one";
}

TEST_F(TrackingTest, ASearchReplyFromAnotherLocationNeitherRefreshesNorMoves)
{
    alive(server_.url("/desc.xml"), 100);
    ASSERT_TRUE(pumpUntil([] { return !events.empty(); }));
    advance(50s);
    alive("http://127.0.0.1:1/elsewhere.xml", 100, AnnouncementKind::SearchReply);
    advance(20s);
    EXPECT_EQ(events.size(), 1u) << "no re-fetch";
    advance(30s);
    EXPECT_EQ(events.back(), "removed dev1") << "expired at its original time";
}

TEST_F(TrackingTest, ANewLocationIsFollowedOnlyAfterTenSecondsAndAFetch)
{
    test::FakeHttpServer moved;
    moved.serve("/new.xml", description("dev1"));
    moved.serve("/cds.xml", kScpd);
    alive(server_.url("/desc.xml"));
    ASSERT_TRUE(pumpUntil([] { return !events.empty(); }));
    advance(10s);
    alive(moved.url("/new.xml"));
    advance(8s);
    EXPECT_EQ(events.size(), 1u) << "within 10 s of the last accepted announcement: ignored";
    advance(1s);
    alive(moved.url("/new.xml"));  // 19 s after the first announcement, 11 s after the ignored one's base
    advance(6999ms);
    EXPECT_EQ(events.size(), 1u);
    advance(1ms);
    ASSERT_TRUE(pumpUntil([] { return events.size() == 3; }));
    EXPECT_THAT(events, ElementsAre(::testing::_, "removed dev1", "added dev1 " + moved.url("/new.xml")));
}

TEST_F(TrackingTest, AnnouncementsWithoutMaxAgeAreIgnored)
{
    alive(server_.url("/desc.xml"), 0);
    settle();
    EXPECT_THAT(events, IsEmpty());
    EXPECT_EQ(server_.requestCount("/desc.xml"), 0u);
}

TEST_F(TrackingTest, FailedDescriptionsLeaveNothingBehind)
{
    struct Case {
        const char* name;
        std::string reply;
    } cases[] = {
        {"404", test::FakeHttpServer::response(404, "Not Found", "")},
        {"empty 200", test::FakeHttpServer::response(200, "OK", "")},
        {"not XML", test::FakeHttpServer::response(200, "OK", "<html><body>hello")},
        {"no device", test::FakeHttpServer::response(200, "OK", "<root><URLBase>http://x/</URLBase></root>")},
        {"no UDN", test::FakeHttpServer::response(
                       200, "OK",
                       "<root><device><deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType>"
                       "</device></root>")},
    };
    for (const auto& c : cases) {
        server_.reply("/bad.xml", c.reply);
        const std::size_t before = server_.requestCount("/bad.xml");
        alive(server_.url("/bad.xml"), 1800, AnnouncementKind::Notify, "bad");
        ASSERT_TRUE(pumpUntil([&] { return server_.requestCount("/bad.xml") == before + 1 && !pending("bad"); }))
            << c.name;
    }
    alive("http://127.0.0.1:1/unreachable.xml", 1800, AnnouncementKind::Notify, "bad");
    EXPECT_TRUE(pumpUntil([&] { return !pending("bad"); })) << "unreachable";
    EXPECT_THAT(events, IsEmpty());
}

TEST_F(TrackingTest, AFailingScpdDropsTheWholeTreeAndTheNextAnnouncementTriesAgain)
{
    server_.reply("/cds.xml", test::FakeHttpServer::response(500, "Internal Server Error", ""));
    alive(server_.url("/desc.xml"));
    ASSERT_TRUE(pumpUntil([&] { return server_.requestCount("/cds.xml") == 1 && !pending("dev1"); }));
    EXPECT_THAT(events, IsEmpty());
    server_.serve("/cds.xml", kScpd);
    alive(server_.url("/desc.xml"));
    EXPECT_TRUE(pumpUntil([] { return events.size() == 1; }));
}

// A description whose UDN differs from the announced one once cleared the announced entry and
// nothing else: every later announcement fetched the description again and was refused, the
// tree was never refreshed, and it was removed and added again every max-age. The announced
// UDN now stands for the tree it described.
TEST_F(TrackingTest, ADescriptionWithAnotherUdnIsKeptByTheAnnouncedOne)
{
    alive(server_.url("/desc.xml"), 100, AnnouncementKind::Notify, "announced-udn");
    ASSERT_TRUE(pumpUntil([] { return !events.empty(); }));
    EXPECT_THAT(events, ElementsAre("added dev1 " + server_.url("/desc.xml")));
    EXPECT_FALSE(pending("announced-udn")) << "later announcements of that UDN are not dropped for ever";
    for (int i = 0; i < 4; ++i) {
        advance(90s);
        alive(server_.url("/desc.xml"), 100, i % 2 ? AnnouncementKind::SearchReply : AnnouncementKind::Notify,
              "announced-udn");
        settle();
    }
    EXPECT_EQ(events.size(), 1u) << "360 s on, each announcement restarted the expiry";
    EXPECT_EQ(server_.requestCount("/desc.xml"), 1u) << "no fetch per announcement";

    const std::string byebye =
        "NOTIFY * HTTP/1.1\nHOST: 239.255.255.250:1900\nNT: upnp:rootdevice\n"
        "NTS: ssdp:byebye\nUSN: uuid:announced-udn::upnp:rootdevice\n\n";
    CPMSOnSsdpPacket(cp_, packet(byebye, "10.9.9.9"));
    EXPECT_EQ(events.size(), 1u) << "a byebye from elsewhere changes nothing";
    CPMSOnSsdpPacket(cp_, packet(byebye, "127.0.0.1"));
    EXPECT_THAT(events, ElementsAre(::testing::_, "removed dev1"));
    alive(server_.url("/desc.xml"), 100, AnnouncementKind::Notify, "announced-udn");
    ASSERT_TRUE(pumpUntil([] { return events.size() == 3; })) << "found again after it left";
    EXPECT_EQ(server_.requestCount("/desc.xml"), 2u);
    advance(100s);
    EXPECT_EQ(events.back(), "removed dev1") << "and expires when nothing keeps it";
}

// Two UDNs announced at two LOCATIONs whose descriptions both name one device: neither is
// fetched again while that device is present.
TEST_F(TrackingTest, SeveralAnnouncedUdnsMayStandForOneTree)
{
    server_.serve("/second.xml", description("dev1", "Second"));
    alive(server_.url("/desc.xml"), 1800, AnnouncementKind::Notify, "first-udn");
    ASSERT_TRUE(pumpUntil([] { return !events.empty(); }));
    alive(server_.url("/second.xml"), 1800, AnnouncementKind::Notify, "second-udn");
    ASSERT_TRUE(pumpUntil([&] { return server_.requestCount("/second.xml") == 1 && !pending("second-udn"); }));
    for (int i = 0; i < 3; ++i) {
        alive(server_.url("/desc.xml"), 1800, AnnouncementKind::Notify, "first-udn");
        alive(server_.url("/second.xml"), 1800, AnnouncementKind::Notify, "second-udn");
        settle();
    }
    EXPECT_EQ(server_.requestCount("/desc.xml"), 1u);
    EXPECT_EQ(server_.requestCount("/second.xml"), 1u);
    EXPECT_THAT(events, ElementsAre("added dev1 " + server_.url("/desc.xml")));
    CPMSOnSSDP(cp_, "dev1", false, "", 0, AnnouncementKind::Notify);
    std::lock_guard lock(cp_->TableLock);
    EXPECT_EQ(cp_->UDNAliases.size(), 0u) << "the aliases leave with their tree";
}

// Found by fuzzing (fuzz/sequence): a second UDN announced from a LOCATION while it was
// fetched for a first was dropped, and its next announcement fetched the description again.
TEST_F(TrackingTest, AUdnAnnouncedFromALocationBeingFetchedStandsForWhatItDescribes)
{
    alive(server_.url("/desc.xml"), 1800, AnnouncementKind::Notify, "first-udn");
    alive(server_.url("/desc.xml"), 1800, AnnouncementKind::Notify, "second-udn");
    alive(server_.url("/desc.xml"), 1800, AnnouncementKind::Notify, "dev1");
    ASSERT_TRUE(pumpUntil([] { return !events.empty(); }));
    settle();
    for (const char* udn : {"first-udn", "second-udn", "dev1"})
        alive(server_.url("/desc.xml"), 1800, AnnouncementKind::Notify, udn);
    settle();
    EXPECT_EQ(server_.requestCount("/desc.xml"), 1u);
    EXPECT_THAT(events, ElementsAre("added dev1 " + server_.url("/desc.xml")));
    std::lock_guard lock(cp_->TableLock);
    EXPECT_EQ(cp_->UDNAliases.size(), 2u);
    EXPECT_EQ(cp_->AnnouncedDuringFetch.size(), 0u);
}

// An alias keeps its tree where it was described: an announcement of it from another LOCATION
// neither moves the tree nor fetches.
TEST_F(TrackingTest, AnAliasDoesNotMoveItsTree)
{
    alive(server_.url("/desc.xml"), 100, AnnouncementKind::Notify, "announced-udn");
    ASSERT_TRUE(pumpUntil([] { return !events.empty(); }));
    server_.serve("/other.xml", description("dev1"));
    advance(20s);
    alive(server_.url("/other.xml"), 100, AnnouncementKind::Notify, "announced-udn");
    advance(10s);
    settle();
    EXPECT_EQ(events.size(), 1u);
    EXPECT_EQ(server_.requestCount("/other.xml"), 0u);
    advance(70s);
    EXPECT_EQ(events.back(), "removed dev1") << "not refreshed from elsewhere";
}

// Found by fuzzing (fuzz/ssdp): a second description that claims the UDN of a device already
// described, whether fetched from another LOCATION or handed in again by the local server,
// replaced that device's table entry. The first tree then stayed announced for ever: no
// byebye, expiry or teardown could reach it, and the client saw the device added twice but
// removed once. The device described first keeps its UDN; the newcomer is refused.
TEST_F(TrackingTest, ADescriptionClaimingADescribedUdnIsRefused)
{
    server_.serve("/impostor.xml", description("dev1", "Impostor"));
    alive(server_.url("/desc.xml"));
    ASSERT_TRUE(pumpUntil([] { return !events.empty(); }));
    alive(server_.url("/impostor.xml"), 1800, AnnouncementKind::Notify, "other-udn");
    ASSERT_TRUE(pumpUntil([&] { return server_.requestCount("/impostor.xml") == 1 && !pending("other-udn"); }));
    alive(server_.url("/impostor.xml"), 1800, AnnouncementKind::Notify, "other-udn");
    settle();
    EXPECT_EQ(server_.requestCount("/impostor.xml"), 1u) << "refused once, not fetched per announcement";
    EXPECT_FALSE(CPMSAddDeviceFromDescription(cp_, htonl(INADDR_LOOPBACK), "http://127.0.0.1:9/again.xml",
                                              description("dev1", "Again")));
    settle();
    EXPECT_THAT(events, ElementsAre("added dev1 " + server_.url("/desc.xml")));
    CPMSOnSSDP(cp_, "dev1", false, "", 0, AnnouncementKind::Notify);
    EXPECT_THAT(events, ElementsAre(::testing::_, "removed dev1"));
    EXPECT_FALSE(pending("dev1"));
    loop_.stop();
    loop_.run();  // the teardown has nothing left to remove
    EXPECT_EQ(events.size(), 2u);
}

// Found by fuzzing (fuzz/ssdp): while the fetch for an announced UDN was pending, the same UDN
// was described from elsewhere (here the local server's path; a description fetched from
// another LOCATION does the same). A byebye, or the expiry, for that UDN then dropped the table
// entry together with the pending fetch, and the described device was never reported removed.
TEST_F(TrackingTest, AByebyeDuringAFetchRemovesTheDeviceDescribedMeanwhile)
{
    server_.reply("/slow.xml", "");  // answers nothing: the fetch stays pending
    alive(server_.url("/slow.xml"));
    ASSERT_TRUE(
        CPMSAddDeviceFromDescription(cp_, htonl(INADDR_LOOPBACK), server_.url("/desc.xml"), description("dev1")));
    ASSERT_TRUE(pumpUntil([] { return !events.empty(); }));
    CPMSOnSSDP(cp_, "dev1", false, "", 0, AnnouncementKind::Notify);
    EXPECT_THAT(events, ElementsAre("added dev1 " + server_.url("/desc.xml"), "removed dev1"));
    settle();
    EXPECT_FALSE(pending("dev1"));
    EXPECT_EQ(events.size(), 2u);
}

// Found by fuzzing (fuzz/sequence): a device described from elsewhere while its own fetch ran,
// and then dropped (here its service description failed), took the fetch's pending entry with
// it. The fetch then belonged to no device: the next announcement started a second one for the
// same UDN, and the first one's LOCATION was never freed.
TEST_F(TrackingTest, ADeviceDescribedDuringItsFetchAndDroppedLeavesTheFetchPending)
{
    SilentListener silent;  // the fetch stays pending for as long as the test runs
    server_.reply("/cds.xml", test::FakeHttpServer::response(500, "Internal Server Error", ""));
    alive(silent.url("/desc.xml"));
    ASSERT_TRUE(
        CPMSAddDeviceFromDescription(cp_, htonl(INADDR_LOOPBACK), server_.url("/desc.xml"), description("dev1")));
    ASSERT_TRUE(pumpUntil([&] { return server_.requestCount("/cds.xml") == 1; }));
    settle();
    EXPECT_THAT(events, IsEmpty());
    {
        std::lock_guard lock(cp_->TableLock);
        ASSERT_NE(cp_->FetchByUDN.find("dev1"), nullptr);
        CPMSDevice** entry = cp_->DeviceByUDN.find("dev1");
        ASSERT_NE(entry, nullptr) << "the fetch still has its pending entry";
        EXPECT_EQ(*entry, nullptr);
    }
    alive(server_.url("/other.xml"));
    settle();
    EXPECT_EQ(server_.requestCount("/other.xml"), 0u) << "no second fetch for the same UDN";
    CPMSOnSSDP(cp_, "dev1", false, "", 0, AnnouncementKind::Notify);
    std::lock_guard lock(cp_->TableLock);
    EXPECT_EQ(cp_->DeviceByUDN.size() + cp_->FetchByUDN.size() + cp_->UDNByLocation.size(), 0u);
}

TEST_F(TrackingTest, AByebyeDuringTheFetchCancelsItAndALaterAliveStartsAgain)
{
    server_.reply("/slow.xml", "");  // the fake server answers nothing: the fetch stays pending
    alive(server_.url("/desc.xml"));
    CPMSOnSSDP(cp_, "dev1", false, "", 0, AnnouncementKind::Notify);
    settle();
    EXPECT_FALSE(pending("dev1"));
    alive(server_.url("/desc.xml"));
    EXPECT_TRUE(pumpUntil([] { return events.size() == 1; }));
}

// A byebye and then an alive from a new LOCATION, both before the cancelled fetch's callback
// ran, once left the old LOCATION taken for good: every later announcement from it was dropped.
TEST_F(TrackingTest, ACancelledFetchLeavesItsLocationFree)
{
    server_.reply("/slow.xml", "");  // answers nothing: the fetch stays pending
    alive(server_.url("/slow.xml"));
    CPMSOnSSDP(cp_, "dev1", false, "", 0, AnnouncementKind::Notify);
    alive(server_.url("/desc.xml"));
    ASSERT_TRUE(pumpUntil([] { return events.size() == 1; }));
    EXPECT_THAT(events, ElementsAre("added dev1 " + server_.url("/desc.xml")));
    {
        std::lock_guard lock(cp_->TableLock);
        EXPECT_EQ(cp_->UDNByLocation.size(), 0u);
        EXPECT_TRUE(cp_->FetchesByHost.empty());
    }
    server_.serve("/slow.xml", description("dev2"));
    alive(server_.url("/slow.xml"), 1800, AnnouncementKind::Notify, "dev2");
    EXPECT_TRUE(pumpUntil([] { return events.size() == 2; })) << "another device at the old LOCATION is found";
}

TEST_F(TrackingTest, AByebyeIsTakenOnlyFromTheHostOfTheDeviceLocation)
{
    alive(server_.url("/desc.xml"));
    ASSERT_TRUE(pumpUntil([] { return !events.empty(); }));
    const std::string byebye =
        "NOTIFY * HTTP/1.1\nHOST: 239.255.255.250:1900\nNT: upnp:rootdevice\nNTS: ssdp:byebye\nUSN: uuid:dev1\n\n";
    CPMSOnSsdpPacket(cp_, packet(byebye, "10.9.9.9"));
    EXPECT_EQ(events.size(), 1u) << "a forged byebye from elsewhere changes nothing";
    CPMSOnSsdpPacket(cp_, packet(byebye, "127.0.0.1"));
    EXPECT_EQ(events.back(), "removed dev1");
}

// A description whose URLBase names the host: its SCPD is fetched by the name and the device
// is entered; its byebye is still taken only from the address its description came from, and
// its removal drops what is still queued for the named host.
TEST_F(TrackingTest, ADeviceUnderAHostNameIsEnteredAndRemovedOnlyFromItsAddress)
{
    std::string named = description("dev1");
    const std::string base = "http://localhost:" + std::to_string(server_.port()) + "/";
    named.insert(named.find("<device>"), "<URLBase>" + base + "</URLBase>");
    server_.serve("/named.xml", named);
    alive(server_.url("/named.xml"));
    ASSERT_TRUE(pumpUntil([] { return !events.empty(); }, 10s));
    EXPECT_EQ(events[0], "added dev1 " + server_.url("/named.xml"));
    EXPECT_EQ(server_.requestCount("/cds.xml"), 1u);
    bool namedHost = false;
    for (const std::string& request : server_.requests())
        namedHost = namedHost || request.rfind("GET /cds.xml HTTP/1.1\r\nHost: localhost:", 0) == 0;
    EXPECT_TRUE(namedHost) << "the SCPD request names the host";

    const std::string byebye =
        "NOTIFY * HTTP/1.1\nHOST: 239.255.255.250:1900\nNT: upnp:rootdevice\nNTS: ssdp:byebye\nUSN: uuid:dev1\n\n";
    CPMSOnSsdpPacket(cp_, packet(byebye, "10.9.9.9"));
    EXPECT_EQ(events.size(), 1u) << "a forged byebye from elsewhere changes nothing";
    SilentListener silent;
    const uint16_t silentPort = static_cast<uint16_t>(std::stoi(silent.url("").substr(17)));
    cp_->Http->queue("localhost", silentPort, "GET / HTTP/1.1\r\n\r\n", [](const platform::HttpClientReply&) {});
    cp_->Http->queue("localhost", server_.port(), "GET /x HTTP/1.1\r\n\r\n", [](const platform::HttpClientReply&) {});
    CPMSOnSsdpPacket(cp_, packet(byebye, "127.0.0.1"));
    EXPECT_EQ(events.back(), "removed dev1");
    // What was queued for the named host at its service port went with the device; the other port's stays.
    ASSERT_TRUE(pumpUntil([&] { return cp_->Http->pendingRequests() == 1; }));
}

// UPnP 1.1's ssdp:update, and a NOTIFY without NTS, once removed a live server from its own
// address: a device sending malformed NOTIFYs flapped between removed and added.
TEST_F(TrackingTest, OnlyAByebyeRemovesUpdatesKeepTheDeviceAndOtherNotifiesAreIgnored)
{
    alive(server_.url("/desc.xml"), 100);
    ASSERT_TRUE(pumpUntil([] { return !events.empty(); }));
    const std::string location = server_.url("/desc.xml");
    const std::string head = "NOTIFY * HTTP/1.1\nHOST: 239.255.255.250:1900\nLOCATION: " + location +
                             "\nNT: urn:schemas-upnp-org:device:MediaServer:1\nUSN: uuid:dev1::urn:x\n";
    advance(90s);
    CPMSOnSsdpPacket(cp_, packet(head + "CACHE-CONTROL: max-age=100\nNTS: ssdp:update\n\n", "127.0.0.1"));
    CPMSOnSsdpPacket(cp_, packet(head + "CACHE-CONTROL: max-age=100\n\n", "127.0.0.1"));
    CPMSOnSsdpPacket(cp_, packet(head + "NTS: ssdp:propchange\n\n", "127.0.0.1"));
    advance(90s);
    EXPECT_EQ(events.size(), 1u) << "the update restarted the expiry; the others changed nothing";
    EXPECT_EQ(server_.requestCount("/desc.xml"), 1u);
    CPMSOnSsdpPacket(cp_, packet(head + "NTS: ssdp:byebye\n\n", "127.0.0.1"));
    EXPECT_THAT(events, ElementsAre(::testing::_, "removed dev1"));
}

// A pretty-printed description (line breaks around every URL and the UDN) is described as
// its one-line form is.
TEST_F(TrackingTest, APrettyPrintedDescriptionIsDescribed)
{
    std::string pretty;
    for (char c : description("dev1")) {
        if (c == '<' && !pretty.empty()) pretty += "\n    ";
        pretty += c;
        if (c == '>') pretty += "\n  ";
    }
    server_.serve("/pretty.xml", pretty);
    alive(server_.url("/pretty.xml"));
    ASSERT_TRUE(pumpUntil([] { return !events.empty(); }));
    EXPECT_THAT(events, ElementsAre("added dev1 " + server_.url("/pretty.xml")));
    EXPECT_EQ(server_.requestCount("/cds.xml"), 1u);
}

// A device without services, described and announced at once when handed in directly.
std::string bareDescription(const std::string& udn)
{
    return "<root><device><deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType><UDN>uuid:" + udn +
           "</UDN></device></root>";
}

// One host announcing ever new UDNs once opened a fetch (and a socket) for each at once.
TEST_F(TrackingTest, OneHostHasABoundedShareOfTheFetchesAtOnce)
{
    const std::size_t announced = kMaxPendingDescriptionsPerHost + 5;
    for (std::size_t i = 0; i < announced; ++i) {
        const std::string path = "/slow" + std::to_string(i) + ".xml";
        server_.reply(path, "");  // answers nothing: the fetch stays pending
        alive(server_.url(path), 1800, AnnouncementKind::Notify, "slow" + std::to_string(i));
    }
    {
        std::lock_guard lock(cp_->TableLock);
        EXPECT_EQ(cp_->FetchByUDN.size(), kMaxPendingDescriptionsPerHost);
        EXPECT_EQ(cp_->UDNByLocation.size(), kMaxPendingDescriptionsPerHost);
        EXPECT_EQ(cp_->DeviceByUDN.size(), kMaxPendingDescriptionsPerHost);
    }
    CPMSOnSSDP(cp_, "slow0", false, "", 0, AnnouncementKind::Notify);
    alive(server_.url("/desc.xml"));
    EXPECT_TRUE(pumpUntil([] { return events.size() == 1; })) << "a byebye made room for the next device";
}

// A host, or the whole network, once could fill the device table without end.
TEST_F(TrackingTest, TheDeviceTableIsBoundedInAllAndForEachHost)
{
    const auto location = [](int host, int i) {
        return "http://10.1." + std::to_string(host) + ".1:80/d" + std::to_string(i) + ".xml";
    };
    const uint32_t local = htonl(INADDR_LOOPBACK);
    for (std::size_t i = 0; i < kMaxDevicesPerHost; ++i)
        ASSERT_TRUE(
            CPMSAddDeviceFromDescription(cp_, local, location(0, int(i)), bareDescription("h0-" + std::to_string(i))));
    EXPECT_FALSE(CPMSAddDeviceFromDescription(cp_, local, location(0, 999), bareDescription("h0-extra")))
        << "one host's share is full";
    std::size_t entered = kMaxDevicesPerHost;
    for (int host = 1; entered < kMaxTrackedDevices; ++host) {
        for (std::size_t i = 0; i < kMaxDevicesPerHost && entered < kMaxTrackedDevices; ++i, ++entered) {
            const std::string udn = "h" + std::to_string(host) + "-" + std::to_string(i);
            ASSERT_TRUE(CPMSAddDeviceFromDescription(cp_, local, location(host, int(i)), bareDescription(udn))) << udn;
        }
    }
    EXPECT_FALSE(CPMSAddDeviceFromDescription(cp_, local, location(200, 0), bareDescription("one-more")));
    alive(server_.url("/desc.xml"));
    settle();
    EXPECT_EQ(server_.requestCount("/desc.xml"), 0u) << "a new device is not fetched while the table is full";
    EXPECT_EQ(events.size(), kMaxTrackedDevices);

    CPMSOnSSDP(cp_, "h0-0", false, "", 0, AnnouncementKind::Notify);
    alive(server_.url("/desc.xml"));
    const std::string added = "added dev1 " + server_.url("/desc.xml");
    EXPECT_TRUE(pumpUntil([&] { return events.back() == added; })) << "a byebye made room";
}

// A max-age of years once kept a device that fell silent for years.
TEST_F(TrackingTest, AVeryLongMaxAgeIsCut)
{
    alive(server_.url("/desc.xml"), 2'000'000'000);
    ASSERT_TRUE(pumpUntil([] { return !events.empty(); }));
    advance(std::chrono::seconds(kMaxAnnouncedMaxAgeSeconds - 1));
    EXPECT_EQ(events.size(), 1u);
    advance(1s);
    EXPECT_EQ(events.back(), "removed dev1");
}

}  // namespace
}  // namespace kvx::cp
