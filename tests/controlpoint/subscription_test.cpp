// Subscriptions against a fake media server, with a clock the test moves: the exact SUBSCRIBE
// and renewal bytes, the renewal at half of the granted time, SIDs from real servers' replies,
// the fresh SUBSCRIBEs after failures and their backoff, and the references that requests and
// renewals hold on a device until it goes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "controlpoint/discovery.h"
#include "controlpoint/subscription.h"
#include "controlpoint/support/gena_fixture.h"

namespace kvx::cp {
namespace {

using namespace std::chrono_literals;
using test::FakeGenaServer;
using ::testing::IsEmpty;

// The trailing CRLF is part of the constant, so it can be spliced in between two header lines.
// Requests are compared byte for byte, so a changed space, header order or line end fails the
// tests.
constexpr char kUserAgentLine[] = "User-Agent: WINDOWS UPnP/1.0 Intel MicroStack/1.0.2628 DLNADOC/1.50\r\n";

// Reads the file in binary mode, so the CRLFs and any body of a captured reply reach the fake
// server unchanged. A file that can't be opened gives an empty string, which in a script stands
// for no reply at all.
std::string fixture(const std::string& name)
{
    std::ifstream in(std::string(KVX_TEST_DATA) + "/gena/" + name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class SubscriptionTest : public test::GenaTest {
protected:
    std::string host() const { return "127.0.0.1:" + std::to_string(gena_.port()); }
    // Builds the exact first SUBSCRIBE. The path goes in twice, in the request line and in the
    // CALLBACK URL, and must be passed in already encoded because nothing is encoded here.
    std::string subscribeBytes(const std::string& path) const
    {
        return "SUBSCRIBE " + path + " HTTP/1.1\r\nHOST: " + host() + "\r\nNT: upnp:event\r\nTIMEOUT: Second-180\r\n" +
               kUserAgentLine + "CALLBACK: <http://127.0.0.1:" + std::to_string(eventPort()) + path + ">\r\n\r\n";
    }
    // Builds the exact renewal: SID takes the place of NT, and CALLBACK is left out.
    // kUserAgentLine brings its own CRLF, so the one added after it is the blank line that ends
    // the headers.
    std::string renewalBytes(const std::string& path, const std::string& sid) const
    {
        return "SUBSCRIBE " + path + " HTTP/1.1\r\nHOST: " + host() + "\r\nSID: " + sid +
               "\r\nTIMEOUT: Second-180\r\n" + kUserAgentLine + "\r\n";
    }
    // A device with one ContentDirectory service whose events are at `path`.
    CPMSService* subscribeOne(const std::string& udn, const std::string& path)
    {
        // The device tree owns the service, so the returned pointer is good only until byebye()
        // lets the tree go.
        CPMSDevice* root = addServer(udn, {{kContentDirectory1, path}});
        return serviceAt(root, path);
    }
    // The SID is set when the reply is handled, not when the request is sent, so this pumps until
    // it matches exactly. False means the wait ran out.
    bool subscribedAs(CPMSService* service, const std::string& sid)
    {
        return pumpUntil([&] { return service->SubscriptionID == sid; });
    }
    // Moves the clock to just before `delay` and checks that nothing was sent for `path`, then
    // to `delay` and waits for the request that must come then.
    void expectNextRequestAfter(platform::Duration delay, const std::string& path, const char* what)
    {
        // Counting from the current number lets one test call this repeatedly for the same path.
        // The timer under test must already be set on entry: if it were set after the clock moved,
        // it would run from the later time and the request would come late.
        const std::size_t before = requestsFor(path);
        advance(delay - 1ms);
        // Requests travel over a real socket, so one sent too early needs some real time to arrive
        // and be counted. Without this pause the next check could pass before it showed up.
        settle(30ms);
        EXPECT_EQ(requestsFor(path), before) << what << ": nothing 1 ms early";
        advance(1ms);
        EXPECT_TRUE(pumpUntil([&] { return requestsFor(path) == before + 1; })) << what << ": sent on time";
    }
};

TEST_F(SubscriptionTest, TheSubscribeAndItsRenewalAreSentAsGiven)
{
    // The request asks for 180 s, but the time granted in the reply decides: half of 1800 s is the
    // 900 s the clock moves below.
    script("/evt/cd", {FakeGenaServer::Granted("uuid:sid-1", "Second-1800"),
                       FakeGenaServer::Granted("uuid:sid-1", "Second-1800")});
    CPMSService* service = subscribeOne("dev1", "/evt/cd");
    ASSERT_TRUE(subscribedAs(service, "uuid:sid-1"));
    CPMSSubscribe(service);  // already subscribed: nothing more is sent
    advance(900s);
    // If the repeated CPMSSubscribe had sent anything, the second request would be another
    // SUBSCRIBE and the comparison with the renewal bytes would fail.
    ASSERT_TRUE(pumpUntil([&] { return requestsFor("/evt/cd") == 2; }));
    const auto requests = gena_.requestsFor("/evt/cd");
    EXPECT_EQ(requests.at(0), subscribeBytes("/evt/cd"));
    EXPECT_EQ(requests.at(1), renewalBytes("/evt/cd", "uuid:sid-1")) << "no NT and no CALLBACK on a renewal";
}

// An event URL from a description may hold any bytes: its path goes into the request line, and
// into the callback, encoded.
TEST_F(SubscriptionTest, AnEventPathIsSentEncoded)
{
    // The script is keyed by the path as it arrives at the server. The space becomes %20, the two
    // UTF-8 bytes %C3%A9 and the line break %0D%0A, while the colon stays. Sent raw, the line
    // break would end the request line and turn "X: 1" into a header of its own.
    script("/e%20vt/%C3%A9%0D%0AX:%201", {FakeGenaServer::Granted("uuid:sid-2", "Second-1800")});
    CPMSService* service = subscribeOne("dev1", "/e vt/\xC3\xA9\r\nX: 1");
    ASSERT_TRUE(subscribedAs(service, "uuid:sid-2"));
    const auto requests = gena_.requestsFor("/e%20vt/%C3%A9%0D%0AX:%201");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests.at(0), subscribeBytes("/e%20vt/%C3%A9%0D%0AX:%201"));
}

TEST_F(SubscriptionTest, RenewalsComeAtHalfTheGrantedTime)
{
    // The delay is half the granted seconds, rounded down, and at least 1 s: 181 gives 90 s, 3
    // gives 1 s, and 1 and 0 are raised to 1 s. An infinite or missing time gives 900 s, the same
    // as a grant of 1800 s, and so does a number without "Second-".
    struct Case {
        const char* timeout;  // "" for a reply without TIMEOUT
        platform::Duration delay;
    } cases[] = {
        {"Second-1800", 900000ms},     {"Second-181", 90000ms}, {"Second-300", 150000ms},
        {"Second-infinite", 900000ms}, {"", 900000ms},          {"Second-3", 1000ms},
        {"Second-1", 1000ms},          {"Second-0", 1000ms},    {"1800", 900000ms},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string udn = "dev" + std::to_string(++n);
        const std::string path = "/evt/" + udn;
        const std::string sid = "uuid:" + udn;
        // The first reply answers the SUBSCRIBE and the second its renewal. A path of its own
        // keeps each case's request count apart from the others.
        script(path, {FakeGenaServer::Granted(sid, c.timeout), FakeGenaServer::Granted(sid, c.timeout)});
        CPMSService* service = subscribeOne(udn, path);
        ASSERT_TRUE(subscribedAs(service, sid)) << c.timeout;
        expectNextRequestAfter(c.delay, path, c.timeout);
        EXPECT_EQ(gena_.requestsFor(path).back(), renewalBytes(path, sid)) << c.timeout;
        // Waits until the renewal's reply has been handled and the next timer set. A request still
        // in flight would keep the device alive past the byebye and into the next case.
        ASSERT_TRUE(pumpUntil([&] { return pendingRenewals(service->Parent) == 1; })) << "renewed again";
        byebye(udn);  // its timers go, so that the next case's clock moves do not touch it
    }
}

TEST_F(SubscriptionTest, RealServersRepliesGiveTheirSidAndTheirTime)
{
    // By the half-time rule, 90 s fits a grant of 180 s and 150 s a grant of 300 s.
    struct Case {
        const char* file;
        const char* sid;
        platform::Duration renewal;
    } cases[] = {
        {"gerbera-subscribe-cds.resp", "uuid:fdfef280-fe2a-11f1-ba18-eee17180575a", 90000ms},
        {"rygel-subscribe-cds.resp", "uuid:22e67ac1-f67b-4256-b306-54d6a0852899", 150000ms},
        {"minidlna-subscribe-cds.resp", "uuid:fdfe7f45-fe2a-11f1-b165-92869c385731", 90000ms},  // Timeout before SID
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string udn = "real" + std::to_string(++n);
        const std::string path = "/evt/" + udn;
        // One captured renewal reply serves all the servers, because a successful renewal keeps
        // the SID of the first reply whatever SID it carries itself.
        script(path, {fixture(c.file), fixture("minidlna-renew-cds.resp")});
        CPMSService* service = subscribeOne(udn, path);
        ASSERT_TRUE(subscribedAs(service, c.sid)) << c.file;
        // find() gives a pointer to the stored value, or null when the SID is absent. The
        // conditional turns a missing entry into a failed expectation instead of a null
        // dereference.
        EXPECT_EQ(cp_->ServiceBySID.find(c.sid) ? *cp_->ServiceBySID.find(c.sid) : nullptr, service) << c.file;
        expectNextRequestAfter(c.renewal, path, c.file);
        ASSERT_TRUE(pumpUntil([&] { return pendingRenewals(service->Parent) == 1; })) << c.file;
        byebye(udn);
    }
}

TEST_F(SubscriptionTest, ARenewalAnsweredWithAnotherSidKeepsTheFirst)
{
    // A grant of 10 s puts the renewals 5 s apart. The middle reply offers a different SID, which
    // must reach neither the service nor the SID table.
    script("/evt/cd",
           {FakeGenaServer::Granted("uuid:first", "Second-10"), FakeGenaServer::Granted("uuid:second", "Second-10"),
            FakeGenaServer::Granted("uuid:first", "Second-10")});
    CPMSService* service = subscribeOne("dev1", "/evt/cd");
    ASSERT_TRUE(subscribedAs(service, "uuid:first"));
    expectNextRequestAfter(5s, "/evt/cd", "first renewal");
    // The new timer shows that the reply with the other SID has been handled. Without this wait
    // the checks below could pass simply because that reply had not been read yet.
    ASSERT_TRUE(pumpUntil([&] { return pendingRenewals(service->Parent) == 1; }));
    EXPECT_EQ(service->SubscriptionID, "uuid:first");
    EXPECT_EQ(cp_->ServiceBySID.find("uuid:second"), nullptr);
    EXPECT_EQ(cp_->ServiceBySID.size(), 1u);
    expectNextRequestAfter(5s, "/evt/cd", "second renewal");
    EXPECT_EQ(gena_.requestsFor("/evt/cd").back(), renewalBytes("/evt/cd", "uuid:first"));
}

// A renewal answered 412 (the server does not know the SID: it restarted, or dropped us) is
// followed by a fresh SUBSCRIBE at once; any other failure by one after the first retry delay.
TEST_F(SubscriptionTest, AFailedRenewalIsFollowedByAFreshSubscribe)
{
    // A delay of 0 ms means that the fresh SUBSCRIBE follows without any clock movement. An empty
    // failure text makes the server give no reply.
    struct Case {
        const char* name;
        std::string failure;
        platform::Duration delay;
    } cases[] = {
        {"412 from rygel", fixture("rygel-renew-unknown-sid.resp"), 0ms},
        {"412 with a body from gerbera", fixture("gerbera-renew-unknown-sid.resp"), 0ms},
        {"500", FakeGenaServer::Status(500, "Internal Server Error"), kFirstRetryDelay},
        {"no reply", "", kFirstRetryDelay},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string udn = "dev" + std::to_string(++n);
        const std::string path = "/evt/" + udn;
        // Replies in order: the first grant, the failed renewal, the grant of the fresh SUBSCRIBE
        // under a new SID, and the renewal of that one.
        script(path, {FakeGenaServer::Granted("uuid:old-" + udn, "Second-10"), c.failure,
                      FakeGenaServer::Granted("uuid:new-" + udn, "Second-10"),
                      FakeGenaServer::Granted("uuid:new-" + udn, "Second-10")});
        CPMSService* service = subscribeOne(udn, path);
        CPMSDevice* root = service->Parent;
        ASSERT_TRUE(subscribedAs(service, "uuid:old-" + udn)) << c.name;
        expectNextRequestAfter(5s, path, c.name);  // the renewal, which fails
        // The immediate case needs its own branch, since expectNextRequestAfter(0ms) would first
        // move the clock by -1 ms. In the delayed case the retry timer has to be set before the
        // clock moves, which the wait for one pending renewal ensures.
        if (c.delay > 0ms) {
            ASSERT_TRUE(pumpUntil([&] { return pendingRenewals(root) == 1 && references(root) == 3; })) << c.name;
            expectNextRequestAfter(c.delay, path, c.name);
        } else {
            // The three requests are the SUBSCRIBE, the failed renewal and the fresh SUBSCRIBE.
            ASSERT_TRUE(pumpUntil([&] { return requestsFor(path) == 3; })) << c.name << ": at once";
        }
        EXPECT_EQ(gena_.requestsFor(path).back(), subscribeBytes(path)) << c.name << ": a fresh SUBSCRIBE";
        ASSERT_TRUE(subscribedAs(service, "uuid:new-" + udn)) << c.name;
        // The old SID must leave the table as the new one enters, or events sent under the old one
        // would still find the service.
        EXPECT_EQ(cp_->ServiceBySID.find("uuid:old-" + udn), nullptr) << c.name;
        EXPECT_NE(cp_->ServiceBySID.find("uuid:new-" + udn), nullptr) << c.name;
        expectNextRequestAfter(5s, path, c.name);
        EXPECT_EQ(gena_.requestsFor(path).back(), renewalBytes(path, "uuid:new-" + udn)) << c.name;
        ASSERT_TRUE(pumpUntil([&] { return pendingRenewals(root) == 1; })) << c.name;
        byebye(udn);
    }
}

// Every kind of failed attempt, of a first SUBSCRIBE as of a fresh one, is tried again after
// 5 s, then 10, 20 ... up to 5 min between attempts, for as long as the device is present; a
// success starts the count afresh.
TEST_F(SubscriptionTest, FailedSubscribesAreRetriedWithABoundedBackoffWhileTheDeviceIsPresent)
{
    // A success status without a usable SID counts as a failure too, because a renewal has to name
    // the SID.
    struct Case {
        const char* name;
        std::string reply;
    } cases[] = {
        {"412", FakeGenaServer::Status(412, "Precondition Failed")},
        {"400 for a Host without port (rygel)", FakeGenaServer::Status(400, "Bad Request")},
        {"503", FakeGenaServer::Status(503, "Service Unavailable")},
        {"2xx without SID", FakeGenaServer::Granted("", "Second-1800")},
        {"2xx with an empty SID", FakeGenaServer::Granted(" ", "Second-1800")},
        {"no reply", ""},
    };
    // Doubling from 5 s would give 320 s at the seventh step, which is cut to 300 s. The eighth
    // entry shows that the delay then stays there.
    const std::vector<platform::Duration> backoff = {5s, 10s, 20s, 40s, 80s, 160s, 300s, 300s};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string udn = "dev" + std::to_string(++n);
        const std::string path = "/evt/" + udn;
        // Nine failures: one for the first SUBSCRIBE and one after each of the eight delays. The
        // replies scripted next have to queue behind these, so that the tenth attempt is granted
        // and its renewal refused.
        script(path, std::vector<std::string>(backoff.size() + 1, c.reply));
        script(path, {FakeGenaServer::Granted("uuid:" + udn, "Second-10"), FakeGenaServer::Status(500, "Failed")});
        CPMSService* service = subscribeOne(udn, path);
        CPMSDevice* root = service->Parent;
        ASSERT_TRUE(pumpUntil([&] { return requestsFor(path) == 1 && pendingRenewals(root) == 1; }));
        EXPECT_EQ(references(root), 3) << "tables, announcement, the retry";
        for (const platform::Duration delay : backoff) {
            expectNextRequestAfter(delay, path, "retry");
            EXPECT_EQ(gena_.requestsFor(path).back(), subscribeBytes(path));
            // The next delay runs from the moment this failure is handled, so the new timer must
            // exist before the loop moves the clock again. A count of 3 also shows that the
            // finished request gave its reference back.
            ASSERT_TRUE(pumpUntil([&] { return pendingRenewals(root) == 1 && references(root) == 3; }));
        }
        expectNextRequestAfter(300s, path, "granted at last");
        ASSERT_TRUE(subscribedAs(service, "uuid:" + udn));
        expectNextRequestAfter(5s, path, "renewal, refused with 500");
        ASSERT_TRUE(pumpUntil([&] { return pendingRenewals(root) == 1 && references(root) == 3; }));
        // The renewal's failure is the first since the grant, so the wait is 5 s again and not the
        // 300 s reached before it.
        expectNextRequestAfter(kFirstRetryDelay, path, "the count started afresh");
        // The weak pointer is taken while root is still valid. It adds no reference, so it can
        // show when the tree is freed.
        std::weak_ptr<CPMSDevice> tree = watch(root);
        byebye(udn);
        EXPECT_TRUE(pumpUntil([&] { return tree.expired(); })) << "no retry keeps a removed device";
    }
    const std::size_t sent = gena_.requestCount();
    // An hour is far beyond the longest retry delay of 300 s, so a timer left behind would come
    // due and send a request.
    advance(1h);
    settle();
    EXPECT_EQ(gena_.requestCount(), sent) << "nothing once the devices are gone";
    EXPECT_TRUE(cp_->ServiceBySID.empty());
}

// The argument is the number of failures in a row, counted from 1: n gives 5 s times 2^(n-1),
// capped at 300 s. The last check makes sure that a large count still ends at the cap rather than
// overflowing.
TEST(RetryDelay, DoublesFromFiveSecondsUpToFiveMinutes)
{
    EXPECT_EQ(RetryDelay(1), 5s);
    EXPECT_EQ(RetryDelay(2), 10s);
    EXPECT_EQ(RetryDelay(7), 300s);
    EXPECT_EQ(RetryDelay(kMaxCountedFailures), 300s);
}

TEST_F(SubscriptionTest, TheAnnouncedDeviceAndThoseAfterItUnderItsParentAreSubscribed)
{
    // A root that is no media server, holding (in list order) another device, the media server,
    // and a third device.
    auto root = std::make_shared<CPMSDevice>();
    root->DeviceType = "urn:schemas-upnp-org:device:Basic:1";
    root->UDN = "root";
    root->LocationURL = gena_.url("/root.xml");
    root->LocalAddress = "127.0.0.1";
    root->MaxAge = 1800;
    // Parent is a plain back pointer. It stays valid when the owning smart pointers are moved
    // later, because moving them does not move the device itself.
    auto addService = [&](CPMSDevice& device, const std::string& path) {
        auto service = std::make_unique<CPMSService>();
        service->ServiceType = kContentDirectory1;
        service->EventSubURL = gena_.url(path);
        service->Parent = &device;
        device.Services.push_back(std::move(service));
    };
    addService(*root, "/evt/root");
    // The order of this list is what the test is about: "before" comes ahead of the media server
    // and "after" follows it.
    for (std::string name : {"before", "server", "after"}) {
        auto embedded = std::make_unique<CPMSDevice>();
        embedded->DeviceType =
            name == "server" ? "urn:schemas-upnp-org:device:MediaServer:1" : "urn:schemas-upnp-org:device:Other:1";
        embedded->UDN = name;
        embedded->Parent = root.get();
        // All four devices get a local address and an event URL that could be subscribed. The
        // missing requests for "before" and the root therefore come from their place in the tree,
        // not from missing data.
        embedded->LocalAddress = "127.0.0.1";
        addService(*embedded, "/evt/" + name);
        root->EmbeddedDevices.push_back(std::move(embedded));
    }
    // The plain pointer is taken before the move leaves root empty. The tree is entered first and
    // then reported ready, which is what starts the subscriptions.
    CPMSDevice* raw = root.get();
    CPMSEnterTree(cp_, std::move(root));
    CPMSDeviceReady(raw);
    ASSERT_TRUE(pumpUntil([&] { return gena_.requestCount() == 2; }));
    // The wait ends at the second request, so this gives a wrong third one time to arrive before
    // the counts are checked.
    settle();
    EXPECT_EQ(requestsFor("/evt/server"), 1u);
    EXPECT_EQ(requestsFor("/evt/after"), 1u);
    EXPECT_EQ(requestsFor("/evt/before"), 0u);
    EXPECT_EQ(requestsFor("/evt/root"), 0u);
}

TEST_F(SubscriptionTest, RequestsAndRenewalsHoldReferencesCountedInPendingRenewals)
{
    // Holding the replies before the device is added keeps both SUBSCRIBEs in flight while their
    // references are counted.
    gena_.hold();
    script("/evt/cd",
           {FakeGenaServer::Granted("uuid:cd", "Second-10"), FakeGenaServer::Granted("uuid:cd", "Second-10")});
    script("/evt/cm",
           {FakeGenaServer::Granted("uuid:cm", "Second-10"), FakeGenaServer::Granted("uuid:cm", "Second-10")});
    CPMSDevice* root = addServer("dev1", {{kConnectionManager1, "/evt/cm"}, {kContentDirectory1, "/evt/cd"}});
    EXPECT_EQ(references(root), 4) << "tables, announcement, two SUBSCRIBEs in flight";
    // pendingRenewals counts timers that are waiting, not requests that are out, so it is 0 here
    // although two requests hold references.
    EXPECT_EQ(pendingRenewals(root), 0);
    gena_.release();
    ASSERT_TRUE(pumpUntil([&] { return pendingRenewals(root) == 2; }));
    EXPECT_EQ(references(root), 4) << "the requests' references went, the renewals' came";
    gena_.hold();
    advance(5s);
    // Two SUBSCRIBEs and the first renewal to reach the server make 3. The other renewal may not
    // have arrived yet, but its timer has fired too and its reference has passed to the request,
    // so the total stays at 4.
    ASSERT_TRUE(pumpUntil([&] { return gena_.requestCount() == 3; }));
    EXPECT_EQ(pendingRenewals(root), 0) << "both renewals sent";
    EXPECT_EQ(references(root), 4);
    gena_.release();
    ASSERT_TRUE(pumpUntil([&] { return pendingRenewals(root) == 2; }));
    EXPECT_EQ(references(root), 4);
}

TEST_F(SubscriptionTest, EverythingGoesWithTheDeviceWhateverTheSubscriptionWasDoing)
{
    // A subscription holds its device through a waiting timer or through a request in flight. The
    // states cover both, before and after the first grant, because the two are let go in different
    // ways when the device is removed.
    enum class State { RenewalScheduled, SubscribeInFlight, InterruptedByRemoval, RenewalInFlight, FreshScheduled };
    struct Case {
        const char* name;
        State state;
    } cases[] = {
        {"renewal scheduled", State::RenewalScheduled},
        {"SUBSCRIBE in flight, answered after the removal", State::SubscribeInFlight},
        {"SUBSCRIBE in flight to the control host, interrupted by the removal", State::InterruptedByRemoval},
        {"renewal in flight", State::RenewalInFlight},
        {"fresh SUBSCRIBE scheduled after a failed renewal", State::FreshScheduled},
    };
    // The control point may have timers of its own, so each case is compared with this starting
    // number and not with zero.
    const std::size_t timersBefore = cp_->Timers->size();
    int n = 0;
    for (const auto& c : cases) {
        const std::string udn = "dev" + std::to_string(++n);
        const std::string path = "/evt/" + udn;
        script(path, {FakeGenaServer::Granted("uuid:" + udn, "Second-10"),
                      c.state == State::FreshScheduled ? FakeGenaServer::Status(500, "Failed")
                                                       : FakeGenaServer::Granted("uuid:" + udn, "Second-10")});
        // These two cases need the first SUBSCRIBE to be unanswered at the removal, so the server
        // must be held before the device is added.
        const bool early = c.state == State::SubscribeInFlight || c.state == State::InterruptedByRemoval;
        if (early) gena_.hold();
        CPMSDevice* root = addServer(udn, {{kContentDirectory1, path}}, c.state == State::InterruptedByRemoval);
        std::weak_ptr<CPMSDevice> tree = watch(root);
        if (early) {
            ASSERT_TRUE(pumpUntil([&] { return requestsFor(path) == 1; })) << c.name;
        } else {
            ASSERT_TRUE(pumpUntil([&] { return pendingRenewals(root) == 1; })) << c.name;
        }
        // The hold comes after the first grant but before the clock moves, so the SUBSCRIBE
        // succeeds and its renewal stays unanswered.
        if (c.state == State::RenewalInFlight) {
            gena_.hold();
            advance(5s);
            ASSERT_TRUE(pumpUntil([&] { return requestsFor(path) == 2; })) << c.name;
        }
        // The renewal is answered with 500, so one pending timer after the second request is the
        // retry and not the old renewal.
        if (c.state == State::FreshScheduled) {
            advance(5s);
            ASSERT_TRUE(pumpUntil([&] { return requestsFor(path) == 2 && pendingRenewals(root) == 1; })) << c.name;
        }
        byebye(udn);
        // With only a timer waiting, removal drops the timer and its reference on the spot, so the
        // tree must be gone without any pumping.
        if (c.state == State::RenewalScheduled || c.state == State::FreshScheduled) {
            EXPECT_TRUE(tree.expired()) << c.name << ": freed at once";
        } else if (c.state == State::InterruptedByRemoval) {
            // The server is still holding its reply here, so the tree can only be freed by the
            // interrupted request ending, not by an answer.
            EXPECT_TRUE(pumpUntil([&] { return tree.expired(); })) << c.name << ": freed once interrupted";
        } else {
            settle(30ms);
            EXPECT_FALSE(tree.expired()) << c.name << ": kept while its request is in flight";
            EXPECT_TRUE(root->Removed);
        }
        // This lets the held requests finish and also leaves the server answering normally for the
        // next case. A grant that arrives now must not put its SID back into the table for a
        // removed device.
        gena_.release();
        EXPECT_TRUE(pumpUntil([&] { return tree.expired(); })) << c.name << ": freed after the reply";
        EXPECT_TRUE(cp_->ServiceBySID.empty()) << c.name;
        EXPECT_TRUE(cp_->SubscribePending.empty()) << c.name;
        EXPECT_TRUE(cp_->SubscribesInFlight.empty()) << c.name;
        advance(1h);
        settle(30ms);
        EXPECT_EQ(cp_->Timers->size(), timersBefore) << c.name << ": no timer left behind";
        EXPECT_EQ(cp_->Http->pendingRequests(), 0u) << c.name;
    }
    const std::size_t sent = gena_.requestCount();
    advance(1h);
    settle();
    EXPECT_EQ(gena_.requestCount(), sent) << "nothing more is sent for removed devices";
}

// An event URL that names a host: the SUBSCRIBE goes, as written, to the address the name is
// found at; a name that is not found is an attempt without a reply, retried after the backoff.
TEST_F(SubscriptionTest, AnEventUrlThatNamesAHostIsSubscribedAtItsAddress)
{
    script("/evt/named", {FakeGenaServer::Granted("uuid:sid-named", "Second-1800")});
    auto tree = buildServer("named", {{kContentDirectory1, "/evt/named"}}, gena_, false);
    // The URL is changed before the tree is entered, so the subscription starts with the name and
    // not with the server's numeric address.
    tree->Services.front()->EventSubURL = "http://localhost:" + std::to_string(gena_.port()) + "/evt/named";
    CPMSService* named = tree->Services.front().get();
    CPMSDevice* root = tree.get();
    CPMSEnterTree(cp_, std::move(tree));
    CPMSDeviceReady(root);
    ASSERT_TRUE(subscribedAs(named, "uuid:sid-named"));
    const auto requests = gena_.requestsFor("/evt/named");
    ASSERT_EQ(requests.size(), 1u);
    // The name is used to find the address, but HOST must still carry the name as it was written
    // in the URL.
    EXPECT_THAT(requests.at(0), ::testing::HasSubstr("\r\nHOST: localhost:" + std::to_string(gena_.port()) + "\r\n"));

    auto unknown = buildServer("unknown", {{kContentDirectory1, "/evt/unknown"}}, gena_, false);
    // The .invalid top-level domain is reserved and never resolves, so the lookup fails whatever
    // network the test runs on.
    unknown->Services.front()->EventSubURL = "http://no-such-host.invalid:" + std::to_string(gena_.port()) + "/evt";
    CPMSService* lost = unknown->Services.front().get();
    root = unknown.get();
    CPMSEnterTree(cp_, std::move(unknown));
    CPMSDeviceReady(root);
    // The lookup runs in real time, which the test clock cannot speed up, so this wait gets a
    // longer limit of 10 s.
    ASSERT_TRUE(pumpUntil([&] { return lost->Subscription.timerScheduled; }, 10s));
    // A failed lookup is recorded like a request that got no reply, and as one failure it leads to
    // the first retry delay of 5 s.
    EXPECT_TRUE(lost->Subscription.lastUnanswered);
    EXPECT_EQ(lost->Subscription.failures, 1);
    EXPECT_FALSE(lost->Subscription.requestInFlight);
    EXPECT_EQ(pendingRenewals(root), 1);
}

TEST_F(SubscriptionTest, AServiceWithoutAUsableEventUrlIsNotSubscribed)
{
    // In the third case the underscore makes the name unusable as a host name. The last case has a
    // good URL but no local address, without which there is nothing to put into the CALLBACK URL.
    struct Case {
        const char* name;
        Text url;
        Text localAddress;
    } cases[] = {
        {"no event URL", std::nullopt, "127.0.0.1"},
        {"not http", Text("https://127.0.0.1/evt"), "127.0.0.1"},
        {"no host name", Text("http://media_server:80/evt"), "127.0.0.1"},
        {"no local address", Text("http://127.0.0.1:80/evt"), std::nullopt},
    };
    int n = 0;
    for (const auto& c : cases) {
        auto tree = buildServer("dev" + std::to_string(++n), {{kContentDirectory1, "/unused"}}, gena_, false);
        tree->Services.front()->EventSubURL = c.url;
        tree->LocalAddress = c.localAddress;
        CPMSDevice* root = tree.get();
        CPMSEnterTree(cp_, std::move(tree));
        CPMSDeviceReady(root);
        // The two references are the tables and the announcement. A started SUBSCRIBE would add a
        // third at once, so this needs no pumping first.
        EXPECT_EQ(references(root), 2) << c.name << ": no request, no reference";
    }
    settle();
    EXPECT_EQ(gena_.requestCount(), 0u);
    EXPECT_EQ(cp_->Http->pendingRequests(), 0u);
}

}  // namespace
}  // namespace kvx::cp
