// What announcements of a known device change beyond its presence, with a fake media server and
// a clock the test moves: a BOOTID.UPNP.ORG that grew subscribes every service afresh at once, a
// changed CONFIGID.UPNP.ORG fetches the description again, and an alive or search reply brings
// forward the retry of a subscription whose last attempt got no reply.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "controlpoint/discovery.h"
#include "controlpoint/reannouncement.h"
#include "controlpoint/subscription.h"
#include "controlpoint/support/gena_fixture.h"
#include "platform/net_addresses.h"

namespace kvx::cp {
namespace {

using namespace std::chrono_literals;
using test::FakeGenaServer;
using test::HeaderValue;

struct Ids {
    std::optional<std::string> boot;
    std::optional<std::string> config;
};

class ReannouncementTest : public test::GenaTest {
protected:
    // A NOTIFY alive (or a search reply) of the device from its own LOCATION.
    platform::SsdpPacket announcement(const CPMSDevice* root, const Ids& ids,
                                      platform::SsdpPacket::Kind kind = platform::SsdpPacket::Kind::Notify,
                                      const std::string& location = "") const
    {
        platform::SsdpPacket packet;
        packet.kind = kind;
        const std::string type = "urn:schemas-upnp-org:device:MediaServer:1";
        if (kind == platform::SsdpPacket::Kind::Notify) {
            packet.headers = {{"NT", type}, {"NTS", "ssdp:alive"}};
        } else {
            packet.status = 200;
            packet.headers = {{"ST", type}};
        }
        packet.headers.push_back({"USN", "uuid:" + *root->UDN + "::" + type});
        packet.headers.push_back({"LOCATION", location.empty() ? *root->LocationURL : location});
        packet.headers.push_back({"CACHE-CONTROL", "max-age=1800"});
        if (ids.boot) packet.headers.push_back({"BOOTID.UPNP.ORG", *ids.boot});
        if (ids.config) packet.headers.push_back({"CONFIGID.UPNP.ORG", *ids.config});
        packet.source = platform::loopbackIPv4();
        packet.sourcePort = 1900;
        return packet;
    }
    void announce(const CPMSDevice* root, const Ids& ids,
                  platform::SsdpPacket::Kind kind = platform::SsdpPacket::Kind::Notify)
    {
        CPMSOnSsdpPacket(cp_, announcement(root, ids, kind));
    }
    bool subscribedAs(CPMSService* service, const std::string& sid)
    {
        return pumpUntil([&] { return service->SubscriptionID == sid; });
    }
};

TEST(UpnpIdHeader, TakesWholeDecimalNumbersUpToTwoToThe31Minus1)
{
    struct Case {
        const char* value;
        std::optional<uint32_t> id;
    } cases[] = {
        {"0", 0u},
        {"1", 1u},
        {"2147483647", 2147483647u},
        {"2147483648", std::nullopt},
        {"-1", std::nullopt},
        {"", std::nullopt},
        {"7 ", 7u},  // the SSDP parser trims values; a space inside is not a number
        {"1a", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        auto packet =
            platform::parseSsdpPacket(std::string("NOTIFY * HTTP/1.1\r\nBOOTID.UPNP.ORG: ") + c.value + "\r\n\r\n");
        ASSERT_TRUE(packet);
        EXPECT_EQ(UpnpIdHeader(*packet, "BOOTID.UPNP.ORG"), c.id);
    }
    platform::SsdpPacket none;
    EXPECT_EQ(UpnpIdHeader(none, "BOOTID.UPNP.ORG"), std::nullopt);
}

// Only a BOOTID above the last one seen means a restart; the first one is only noted, and an
// announcement without one, or with the same or a lower one, changes nothing.
TEST_F(ReannouncementTest, ABootIdThatGrewSubscribesEveryServiceAfreshAtOnce)
{
    script("/evt/cd",
           {FakeGenaServer::Granted("uuid:cd-1", "Second-1800"), FakeGenaServer::Granted("uuid:cd-2", "Second-1800"),
            FakeGenaServer::Granted("uuid:cd-2", "Second-1800")});
    script("/evt/cm",
           {FakeGenaServer::Granted("uuid:cm-1", "Second-1800"), FakeGenaServer::Granted("uuid:cm-2", "Second-1800"),
            FakeGenaServer::Granted("uuid:cm-2", "Second-1800")});
    CPMSDevice* root = addServer("dev1", {{kContentDirectory1, "/evt/cd"}, {kConnectionManager1, "/evt/cm"}});
    CPMSService* cd = serviceAt(root, "/evt/cd");
    CPMSService* cm = serviceAt(root, "/evt/cm");
    ASSERT_TRUE(subscribedAs(cd, "uuid:cd-1") && subscribedAs(cm, "uuid:cm-1"));
    ASSERT_TRUE(pumpUntil([&] { return pendingRenewals(root) == 2; }));

    for (const Ids& same : {Ids{"7", "1"}, Ids{}, Ids{"7", "1"}}) announce(root, same);
    announce(root, Ids{"7", "1"}, platform::SsdpPacket::Kind::Response);
    announce(root, Ids{"6", "1"});
    announce(root, Ids{"6", "1"});
    settle();
    EXPECT_EQ(gena_.requestCount(), 2u) << "nothing new: first id noted, then none, the same or a lower one";

    announce(root, Ids{"8", "1"});
    ASSERT_TRUE(subscribedAs(cd, "uuid:cd-2") && subscribedAs(cm, "uuid:cm-2"));
    EXPECT_EQ(requestsFor("/evt/cd"), 2u);
    EXPECT_EQ(requestsFor("/evt/cm"), 2u);
    EXPECT_EQ(HeaderValue(gena_.requestsFor("/evt/cd").back(), "NT"), "upnp:event") << "a fresh SUBSCRIBE";
    EXPECT_EQ(HeaderValue(gena_.requestsFor("/evt/cd").back(), "SID"), "");
    EXPECT_EQ(cp_->ServiceBySID.find("uuid:cd-1"), nullptr);
    EXPECT_EQ(cp_->ServiceBySID.find("uuid:cm-1"), nullptr);
    EXPECT_EQ(cp_->ServiceBySID.size(), 2u);
    ASSERT_TRUE(pumpUntil([&] { return pendingRenewals(root) == 2; })) << "one renewal each, the old ones gone";
    EXPECT_EQ(references(root), 4) << "tables, announcement, two renewals";
    const std::size_t timers = cp_->Timers->size();
    advance(900s);
    ASSERT_TRUE(pumpUntil([&] { return gena_.requestCount() >= 6 && pendingRenewals(root) == 2; }));
    EXPECT_EQ(gena_.requestCount(), 6u) << "each renewed once, with its new SID";
    EXPECT_EQ(HeaderValue(gena_.requestsFor("/evt/cd").back(), "SID"), "uuid:cd-2");
    EXPECT_LE(cp_->Timers->size(), timers);
}

// A restart announced while a request is out: its reply is not taken, and a fresh SUBSCRIBE
// follows it.
TEST_F(ReannouncementTest, ARestartDuringARenewalIsFollowedByAFreshSubscribeAfterItsReply)
{
    script("/evt/cd",
           {FakeGenaServer::Granted("uuid:old", "Second-10"), FakeGenaServer::Granted("uuid:old", "Second-10"),
            FakeGenaServer::Granted("uuid:new", "Second-10")});
    CPMSDevice* root = addServer("dev1", {{kContentDirectory1, "/evt/cd"}});
    CPMSService* cd = serviceAt(root, "/evt/cd");
    ASSERT_TRUE(subscribedAs(cd, "uuid:old"));
    announce(root, Ids{"1", std::nullopt});
    gena_.hold();
    advance(5s);
    ASSERT_TRUE(pumpUntil([&] { return requestsFor("/evt/cd") == 2; })) << "the renewal is out";
    announce(root, Ids{"2", std::nullopt});
    settle(30ms);
    EXPECT_EQ(requestsFor("/evt/cd"), 2u) << "one request at a time";
    gena_.release();
    ASSERT_TRUE(subscribedAs(cd, "uuid:new"));
    EXPECT_EQ(requestsFor("/evt/cd"), 3u);
    ASSERT_TRUE(pumpUntil([&] { return pendingRenewals(root) == 1 && references(root) == 3; }));
}

// A changed CONFIGID takes the device out (reported removed) and fetches its description from
// the same LOCATION again; the same CONFIGID, or one from another LOCATION, does not.
TEST_F(ReannouncementTest, AChangedConfigIdFetchesTheDescriptionAgain)
{
    script("/evt/cd", {FakeGenaServer::Granted("uuid:cd", "Second-1800")});
    CPMSDevice* root = addServer("dev1", {{kContentDirectory1, "/evt/cd"}});
    ASSERT_TRUE(subscribedAs(serviceAt(root, "/evt/cd"), "uuid:cd"));
    announce(root, Ids{"1", "10"});
    announce(root, Ids{"1", "10"});
    CPMSOnSsdpPacket(
        cp_, announcement(root, Ids{"1", "11"}, platform::SsdpPacket::Kind::Notify, gena_.url("/elsewhere.xml")));
    settle();
    EXPECT_FALSE(root->Removed);
    EXPECT_EQ(requestsFor("/dev1.xml"), 0u);

    std::weak_ptr<CPMSDevice> tree = watch(root);
    announce(root, Ids{"1", "11"});
    EXPECT_TRUE(tree.expired() || root->Removed) << "reported removed at once";
    EXPECT_TRUE(pumpUntil([&] { return requestsFor("/dev1.xml") == 1; })) << "the description fetched again";
    EXPECT_EQ(HeaderValue(gena_.requestsFor("/dev1.xml").front(), "HOST"), "127.0.0.1:" + std::to_string(gena_.port()));
}

// An alive or a search reply from a device whose last SUBSCRIBE got no reply at all (it was
// unreachable) tries again at once, and only once; one whose last SUBSCRIBE was refused keeps to
// its backoff.
TEST_F(ReannouncementTest, AnAnnouncementBringsForwardTheRetryOfAnUnansweredSubscribe)
{
    using Kind = platform::SsdpPacket::Kind;
    struct Case {
        const char* name;
        std::string failure;
        Kind kind;
        bool atOnce;
    } cases[] = {
        {"no reply, then an alive", "", Kind::Notify, true},
        {"no reply, then a search reply", "", Kind::Response, true},
        {"refused, then an alive", FakeGenaServer::Status(503, "Service Unavailable"), Kind::Notify, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string udn = "dev" + std::to_string(++n);
        const std::string path = "/evt/" + udn;
        script(path, {c.failure, FakeGenaServer::Granted("uuid:" + udn, "Second-1800")});
        CPMSDevice* root = addServer(udn, {{kContentDirectory1, path}});
        CPMSService* service = serviceAt(root, path);
        ASSERT_TRUE(pumpUntil([&] { return requestsFor(path) == 1 && pendingRenewals(root) == 1; }));
        advance(1s);
        announce(root, Ids{}, c.kind);
        announce(root, Ids{}, c.kind);
        settle(50ms);
        EXPECT_EQ(requestsFor(path), c.atOnce ? 2u : 1u);
        if (!c.atOnce) {
            advance(kFirstRetryDelay - 1s);
            ASSERT_TRUE(pumpUntil([&] { return requestsFor(path) == 2; })) << "at its time";
        }
        ASSERT_TRUE(subscribedAs(service, "uuid:" + udn));
        ASSERT_TRUE(pumpUntil([&] { return pendingRenewals(root) == 1 && references(root) == 3; }));
        announce(root, Ids{}, c.kind);
        settle(30ms);
        EXPECT_EQ(requestsFor(path), 2u) << "a live subscription is left alone";
        byebye(udn);
    }
}

}  // namespace
}  // namespace kvx::cp
