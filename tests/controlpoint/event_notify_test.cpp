// The event server against NOTIFYs sent from the test's thread: the 400/412/200 replies for a
// table of requests, Expect, the variables that reach the callbacks and their order, captured
// gerbera and rygel NOTIFYs cut at every byte, NOTIFYs that overtake their SUBSCRIBE reply,
// and bad input. Last, the whole way through the runtime: a discovered server is subscribed and
// its events reach the dispatcher under their identifiers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/fake_ssdp_device.h"
#include "common/isolated_network.h"
#include "controlpoint/event_notify.h"
#include "controlpoint/runtime.h"
#include "controlpoint/subscription.h"
#include "controlpoint/support/event_peer.h"
#include "controlpoint/support/gena_fixture.h"

namespace kvx::cp {
namespace {

using namespace std::chrono_literals;
using test::Exchange;
using test::FakeGenaServer;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Replies are compared as whole strings, so the header order, the spacing and the empty body count
// as much as the status code. A change to what the event server writes has to be mirrored here.
const std::string kServerLine = "Server: WINDOWS UPnP/1.0 Intel MicroStack/1.0.2628 DLNADOC/1.50\r\n";
const std::string kOk = "HTTP/1.1 200 OK\r\n" + kServerLine + "Content-Length: 0\r\n\r\n";
const std::string kBadRequest = "HTTP/1.1 400 Failed\r\n" + kServerLine + "Content-Length: 0\r\n\r\n";
// The reason phrase is "Failed" for both the 400 and the 412, not the standard phrase for the
// code.
const std::string kFailed = "HTTP/1.1 412 Failed\r\n" + kServerLine + "Content-Length: 0\r\n\r\n";
// The interim reply carries neither a Server line nor a Content-Length, so it ends at its blank
// line and the final reply follows it directly.
const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

using Headers = std::vector<std::pair<std::string, std::string>>;

// The headers of a well-formed NOTIFY. Rows that drop or alter one of them write out their own
// list instead.
Headers standard(const std::string& sid)
{
    return {{"NT", "upnp:event"}, {"NTS", "upnp:propchange"}, {"SID", sid}};
}

// CONTENT-LENGTH is taken from the body, so a body that stops inside an element is still a
// complete HTTP message: such cases test the XML reader and not a broken transfer. With no headers
// given, HOST, CONTENT-TYPE and CONTENT-LENGTH remain.
std::string request(const Headers& headers, const std::string& body,
                    const std::string& startLine = "NOTIFY /evt HTTP/1.1")
{
    std::string text = startLine + "\r\nHOST: 127.0.0.1:1\r\nCONTENT-TYPE: text/xml; charset=\"utf-8\"\r\n";
    for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
    return text + "CONTENT-LENGTH: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A property set with each text in a property of its own.
std::string propertySet(std::initializer_list<std::string> properties)
{
    std::string body = "<e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\">";
    for (const std::string& property : properties) body += "<e:property>" + property + "</e:property>";
    return body + "</e:propertyset>";
}

// Binary mode keeps the CRLFs of a capture as they were recorded. A file that can't be opened
// gives an empty string and no error, which is why the capture test asserts that its data is not
// empty.
std::string fixture(const std::string& name)
{
    std::ifstream in(std::string(KVX_TEST_DATA) + "/gena/" + name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The opening text must occur in the input: otherwise npos plus its length wraps round to a small
// offset and unrelated text comes back. The closing text is searched from the end of the opening
// one, so an earlier match doesn't count.
std::string between(const std::string& text, const std::string& open, const std::string& close)
{
    const std::size_t start = text.find(open) + open.size();
    return text.substr(start, text.find(close, start) - start);
}

// A media server with a ConnectionManager, a ContentDirectory and a service of another type,
// subscribed as uuid:cm, uuid:cd and uuid:av.
class EventNotifyTest : public test::GenaTest {
protected:
    // A skip or a fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before the fixture is used. The replies are scripted before the server is
    // added, because adding it is what leads to the SUBSCRIBEs. The wait at the end lets the tests
    // rely on all three SIDs being known before their first NOTIFY.
    void SetUp() override
    {
        test::GenaTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        script("/evt/cm", {FakeGenaServer::Granted("uuid:cm", "Second-1800")});
        script("/evt/cd", {FakeGenaServer::Granted("uuid:cd", "Second-1800")});
        script("/evt/av", {FakeGenaServer::Granted("uuid:av", "Second-1800")});
        root_ = addServer("dev1", {{kConnectionManager1, "/evt/cm"},
                                   {kContentDirectory1, "/evt/cd"},
                                   {"urn:schemas-upnp-org:service:AVTransport:1", "/evt/av"}});
        ASSERT_TRUE(pumpUntil([&] { return cp_->ServiceBySID.size() == 3; }));
    }
    // The cuts are byte offsets at which the request is split into separate pieces; with none it
    // goes out whole.
    std::string exchange(const std::string& bytes, const std::vector<std::size_t>& cuts = {})
    {
        return Exchange(loop_, eventPort(), bytes, cuts);
    }
    CPMSService* service(const char* path) { return serviceAt(root_, path); }

    // A plain pointer that doesn't keep the tree alive: after a byebye and the end of its last
    // request the device is gone, and this must not be followed.
    CPMSDevice* root_ = nullptr;
};

// The rows fix the order of the checks. A missing NT or NTS gives 400, whatever else is absent; a
// wrong NT or NTS, or a SID that is missing, unknown or of an unsupported service type, gives 412.
// After that the body decides: unreadable XML is still answered 200, but a variable left open at
// the end of the body gives 412.
TEST_F(EventNotifyTest, RepliesAndVariablesForATableOfRequests)
{
    const std::string cd = "uuid:cd";
    const std::string both = "<SystemUpdateID>42</SystemUpdateID><ContainerUpdateIDs>A,3</ContainerUpdateIDs>";
    // The variables are "name=value" texts in the order in which the callbacks ran. They are
    // listed for refused requests too, because variables are handed on while the body is being
    // read: in the cut-off row SystemUpdateID=4 has already been delivered when the reply turns
    // into a 412, and it isn't taken back.
    struct Case {
        const char* name;
        std::string request;
        std::string reply;
        std::vector<std::string> variables;
    } cases[] = {
        {"SystemUpdateID then ContainerUpdateIDs in one property",
         request(standard(cd), propertySet({both})),
         kOk,
         {"SystemUpdateID=42", "ContainerUpdateIDs=A,3"}},
        {"one property per variable",
         request(standard(cd),
                 propertySet({"<TransferIDs></TransferIDs>", "<ContainerUpdateIDs>0,7</ContainerUpdateIDs>",
                              "<SystemUpdateID>7</SystemUpdateID>"})),
         kOk,
         {"TransferIDs=", "ContainerUpdateIDs=0,7", "SystemUpdateID=7"}},
        {"the ConnectionManager's variables",
         request(standard("uuid:cm"), propertySet({"<SourceProtocolInfo>http-get:*:audio/mpeg:*</SourceProtocolInfo>"
                                                   "<SinkProtocolInfo></SinkProtocolInfo>"
                                                   "<CurrentConnectionIDs>0</CurrentConnectionIDs>"})),
         kOk,
         {"SourceProtocolInfo=http-get:*:audio/mpeg:*", "SinkProtocolInfo=", "CurrentConnectionIDs=0"}},
        {"another service's names are not read",
         request(standard(cd), propertySet({"<SourceProtocolInfo>x</SourceProtocolInfo><LastChange>y</LastChange>"})),
         kOk,
         {}},
        {"a name with a prefix",
         request(standard(cd), propertySet({"<s:SystemUpdateID xmlns:s=\"urn:x\">5</s:SystemUpdateID>"})),
         kOk,
         {"SystemUpdateID=5"}},
        {"names are case-sensitive",
         request(standard(cd), propertySet({"<systemupdateid>5</systemupdateid>"})),
         kOk,
         {}},
        {"entities are decoded",
         request(standard(cd), propertySet({"<ContainerUpdateIDs>Films &amp; TV,4</ContainerUpdateIDs>"})),
         kOk,
         {"ContainerUpdateIDs=Films & TV,4"}},
        {"a SystemUpdateID that is no number gives the last good one",
         request(standard(cd),
                 propertySet({"<SystemUpdateID>9</SystemUpdateID>", "<SystemUpdateID>-1</SystemUpdateID>",
                              "<SystemUpdateID>4294967296</SystemUpdateID>", "<SystemUpdateID> 12</SystemUpdateID>"})),
         kOk,
         {"SystemUpdateID=9", "SystemUpdateID=9", "SystemUpdateID=9", "SystemUpdateID=9"}},
        {"or 0 when there was none",
         request(standard(cd), propertySet({"<SystemUpdateID>+3</SystemUpdateID>"})),
         kOk,
         {"SystemUpdateID=0"}},
        {"the largest SystemUpdateID",
         request(standard(cd), propertySet({"<SystemUpdateID>4294967295</SystemUpdateID>"})),
         kOk,
         {"SystemUpdateID=4294967295"}},
        {"a body that is not XML", request(standard(cd), "hello"), kOk, {}},
        {"an empty body", request(standard(cd), ""), kOk, {}},
        {"a variable cut off by the end of the body",
         request(standard(cd),
                 "<e:propertyset><e:property><SystemUpdateID>4</SystemUpdateID>"
                 "<ContainerUpdateIDs>A,1"),
         kFailed,
         {"SystemUpdateID=4"}},
        {"a fault after whole variables",
         request(standard(cd), "<e:propertyset><e:property><SystemUpdateID>4</SystemUpdateID></e:property><junk"),
         kOk,
         {"SystemUpdateID=4"}},
        {"a property set inside another element is not read",
         request(standard(cd), "<x>" + propertySet({both}) + "</x>"),
         kOk,
         {}},
        {"no NTS", request({{"NT", "upnp:event"}, {"SID", cd}}, propertySet({both})), kBadRequest, {}},
        {"no NT", request({{"NTS", "upnp:propchange"}, {"SID", cd}}, propertySet({both})), kBadRequest, {}},
        {"neither NT nor NTS nor SID", request({}, propertySet({both})), kBadRequest, {}},
        {"an NT that is not upnp:event",
         request({{"NT", "upnp:other"}, {"NTS", "upnp:propchange"}, {"SID", cd}}, propertySet({both})),
         kFailed,
         {}},
        {"an NTS that is not upnp:propchange",
         request({{"NT", "upnp:event"}, {"NTS", "ssdp:alive"}, {"SID", cd}}, propertySet({both})),
         kFailed,
         {}},
        {"NT and NTS in another case",
         request({{"NT", "UPNP:EVENT"}, {"NTS", "UPnP:PropChange"}, {"SID", cd}}, propertySet({both})),
         kOk,
         {"SystemUpdateID=42", "ContainerUpdateIDs=A,3"}},
        {"header names in any case",
         request({{"nt", "upnp:event"}, {"Nts", "upnp:propchange"}, {"sid", cd}}, propertySet({both})),
         kOk,
         {"SystemUpdateID=42", "ContainerUpdateIDs=A,3"}},
        {"no SID", request({{"NT", "upnp:event"}, {"NTS", "upnp:propchange"}}, propertySet({both})), kFailed, {}},
        {"an unknown SID", request(standard("uuid:nobody"), propertySet({both})), kFailed, {}},
        {"a SID in another case", request(standard("UUID:CD"), propertySet({both})), kFailed, {}},
        {"the SID of a service of another type", request(standard("uuid:av"), propertySet({both})), kFailed, {}},
        {"method and path are not looked at",
         request(standard(cd), propertySet({both}), "POST /what/ever HTTP/1.1"),
         kOk,
         {"SystemUpdateID=42", "ContainerUpdateIDs=A,3"}},
    };
    // The rows share one service and run in order, which makes the SystemUpdateID fallback
    // meaningful. Earlier rows deliver 42, 7, 5 and 9 for the same SID, yet "+3" gives 0: the last
    // good value is remembered within one NOTIFY and not from one to the next.
    for (const auto& c : cases) {
        // The recorded variables outlive a request, so without this a row would also see those of
        // the rows before it.
        test::ClearRecordedVariables();
        EXPECT_EQ(exchange(c.request), c.reply) << c.name;
        EXPECT_THAT(test::RecordedVariables(), ElementsAreArray(c.variables)) << c.name;
    }
}

// Recorded services are compared by address with the nodes of the device tree, so a callback that
// passed on the wrong service for a SID would show up even if the variable's text were right.
// Since exchange waits for the reply, the first NOTIFY is finished before the second is sent.
TEST_F(EventNotifyTest, VariablesGoWithTheirService)
{
    exchange(request(standard("uuid:cd"), propertySet({"<SystemUpdateID>1</SystemUpdateID>"})));
    exchange(request(standard("uuid:cm"), propertySet({"<CurrentConnectionIDs>0</CurrentConnectionIDs>"})));
    EXPECT_THAT(test::RecordedServices(), ElementsAre(service("/evt/cd"), service("/evt/cm")));
}

TEST_F(EventNotifyTest, ExpectIsAnsweredBeforeTheBody)
{
    const std::string body = propertySet({"<SystemUpdateID>42</SystemUpdateID>"});
    const std::string whole = request(standard("uuid:cd"), body);
    // The head keeps its closing blank line, so it can be sent by itself as a full set of headers
    // whose CONTENT-LENGTH announces a body still to come.
    const std::string head = whole.substr(0, whole.size() - body.size());
    auto withExpect = [&](const std::string& value) {
        // Dropping the last two characters removes the blank line, which puts Expect directly
        // after CONTENT-LENGTH; the text added here then closes the head again.
        return head.substr(0, head.size() - 2) + "Expect: " + value + "\r\n\r\n";
    };
    for (const char* value : {"100-continue", "100-Continue", "100-CONTINUE"}) {
        test::ClearRecordedVariables();
        test::EventPeer peer(loop_, eventPort());
        peer.send(withExpect(value));
        // The body is held back until this has returned. A server that waited for the body before
        // answering would leave both sides waiting, and the comparison would fail.
        EXPECT_EQ(peer.receive(1), kContinue) << value << ": before the body was sent";
        EXPECT_THAT(test::RecordedVariables(), IsEmpty());
        peer.send(body);
        // The text received so far is kept by the peer, so the second call returns the interim
        // reply together with the final one.
        EXPECT_EQ(peer.receive(2), kContinue + kOk) << value;
        EXPECT_THAT(test::RecordedVariables(), ElementsAre("SystemUpdateID=42")) << value;
    }
    {
        test::ClearRecordedVariables();
        test::EventPeer peer(loop_, eventPort());
        peer.send(withExpect("200-ok"));
        // Two replies are asked for though one is expected, so a 200 or 412 sent after the 417
        // would be caught as extra text.
        EXPECT_EQ(peer.receive(2), "HTTP/1.1 417 Expectation Failed\r\n\r\n");
        EXPECT_TRUE(peer.closedByServer());
        EXPECT_THAT(test::RecordedVariables(), IsEmpty());
    }
    {
        const std::string empty = request(standard("uuid:cd"), "");
        const std::string bodiless = empty.substr(0, empty.size() - 2) + "Expect: 100-continue\r\n\r\n";
        EXPECT_EQ(exchange(bodiless), kOk) << "no body to wait for: no interim reply";
    }
}

// The scripted SUBSCRIBE replies are captures as well, because the SIDs they grant have to be the
// ones that the captured NOTIFYs carry.
TEST_F(EventNotifyTest, CapturedNotifiesCutAtEveryByte)
{
    script("/evt/g-cd", {fixture("gerbera-subscribe-cds.resp")});
    script("/evt/g-cm", {fixture("gerbera-subscribe-cms.resp")});
    script("/evt/r-cd", {fixture("rygel-subscribe-cds.resp")});
    script("/evt/r-cm", {fixture("rygel-subscribe-cms.resp")});
    addServer("gerbera", {{kConnectionManager1, "/evt/g-cm"}, {kContentDirectory1, "/evt/g-cd"}});
    addServer("rygel", {{kConnectionManager1, "/evt/r-cm"}, {kContentDirectory1, "/evt/r-cd"}});
    // Seven is the three subscriptions made in SetUp plus the four added here.
    ASSERT_TRUE(pumpUntil([&] { return cp_->ServiceBySID.size() == 7; }));

    // The long protocol lists are cut out of the captures for the expected values instead of being
    // copied into the table. The text is taken undecoded, so this works for values without XML
    // entities.
    const std::string rygelCds = fixture("rygel-notify-cds-initial.raw");
    const std::string rygelCms = fixture("rygel-notify-cms-initial.raw");
    const std::string gerberaCms = fixture("gerbera-notify-cms-initial.raw");
    struct Case {
        const char* file;
        std::vector<std::string> variables;
    } cases[] = {
        {"gerbera-notify-cds-initial.raw", {"SystemUpdateID=0", "ContainerUpdateIDs=0,1"}},
        {"gerbera-notify-cms-initial.raw",
         {"CurrentConnectionIDs=0", "SinkProtocolInfo=",
          "SourceProtocolInfo=" + between(gerberaCms, "<SourceProtocolInfo>", "</SourceProtocolInfo>")}},
        // gerbera reports a content change on its ConnectionManager, as container update pairs:
        // relayed as sent.
        {"gerbera-notify-cms-change.raw", {"SourceProtocolInfo=7,2"}},
        {"rygel-notify-cds-initial.raw",
         {"TransferIDs=", "ContainerUpdateIDs=" + between(rygelCds, "<ContainerUpdateIDs>", "</ContainerUpdateIDs>"),
          "SystemUpdateID=46"}},
        {"rygel-notify-cms-initial.raw",
         {"CurrentConnectionIDs=0", "SinkProtocolInfo=",
          "SourceProtocolInfo=" + between(rygelCms, "<SourceProtocolInfo>", "</SourceProtocolInfo>")}},
        {"rygel-notify-cds-systemupdateid.raw", {"SystemUpdateID=58"}},
    };
    // Assertions stop the test at the first bad cut, as one fault in the reader would otherwise
    // fail at hundreds of offsets. The whole file is tried first, so a wrong expectation isn't
    // mistaken for a splitting problem.
    for (const auto& c : cases) {
        const std::string raw = fixture(c.file);
        ASSERT_FALSE(raw.empty()) << c.file;
        test::ClearRecordedVariables();
        ASSERT_EQ(exchange(raw), kOk) << c.file << " whole";
        ASSERT_THAT(test::RecordedVariables(), ElementsAreArray(c.variables)) << c.file << " whole";
        // Starting at 1 and ending before the size leaves at least one byte on both sides. The
        // cuts thus fall inside header names, between CR and LF, inside tags and inside values,
        // and none of these may change the reply or the variables.
        for (std::size_t cut = 1; cut < raw.size(); ++cut) {
            test::ClearRecordedVariables();
            ASSERT_EQ(exchange(raw, {cut}), kOk) << c.file << " cut at " << cut;
            ASSERT_THAT(test::RecordedVariables(), ElementsAreArray(c.variables)) << c.file << " cut at " << cut;
        }
    }
    // gerbera's own segmentation: the head, the body, and its two trailing bytes.
    const std::string gerbera = fixture("gerbera-notify-cds-initial.raw");
    test::ClearRecordedVariables();
    // Two offsets make three pieces: bytes 0 to 223, the 187 bytes from 224 to 410, and the rest
    // from 411.
    EXPECT_EQ(exchange(gerbera, {224, 411}), kOk);
    EXPECT_THAT(test::RecordedVariables(), ElementsAre("SystemUpdateID=0", "ContainerUpdateIDs=0,1"));
    // The loop needs a moment to notice the last peer's close; counting at once could still find
    // that connection open.
    settle(20ms);
    EXPECT_EQ(cp_->EventServer->connectionCount(), 0u) << "every connection was closed";
}

// A server may send its first event before the reply that tells the control point the SID. The
// NOTIFY then names a SID that isn't known yet, and refusing it at once would lose the initial
// values. The rows cover the ways the wait can end: the SID arrives, another SID arrives, the
// SUBSCRIBE is refused, or the time runs out.
TEST_F(EventNotifyTest, ANotifyThatOvertakesItsSubscribeReplyIsHeldUntilTheReply)
{
    struct Case {
        const char* name;
        // Empty text stands for a grant of the very SID that the NOTIFY carries, which is built
        // inside the loop because it differs from row to row.
        std::string subscribeReply;  // with {} for the SID the NOTIFY carries
        bool holdTimeRunsOut;
        const char* source;
        std::string reply;
        std::vector<std::string> variables;
    } cases[] = {
        {"the reply brings its SID", "", false, "127.0.0.1", kOk, {"SystemUpdateID=42", "ContainerUpdateIDs=A,3"}},
        {"the reply brings another SID",
         FakeGenaServer::Granted("uuid:another", "Second-1800"),
         false,
         "127.0.0.1",
         kFailed,
         {}},
        {"the SUBSCRIBE is refused",
         FakeGenaServer::Status(412, "Precondition Failed"),
         false,
         "127.0.0.1",
         kFailed,
         {}},
        {"the reply comes after the hold time", "", true, "127.0.0.1", kFailed, {}},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A name of its own for each row, such as early1 with /evt/early1 and uuid:early1, keeps
        // subscriptions left by earlier rows from matching this row's NOTIFY.
        const std::string udn = "early" + std::to_string(++n);
        const std::string path = "/evt/" + udn;
        const std::string sid = "uuid:" + udn;
        script(path, {c.subscribeReply.empty() ? FakeGenaServer::Granted(sid, "Second-1800") : c.subscribeReply});
        test::ClearRecordedVariables();
        // The hold has to be in place before the server is added, or the SUBSCRIBE reply could get
        // through before the NOTIFY is sent.
        gena_.hold();
        addServer(udn, {{kContentDirectory1, path}});
        // The NOTIFY may go out only once the SUBSCRIBE has reached the server. Sent earlier, it
        // could find no request in flight to wait for and be refused at once.
        ASSERT_TRUE(pumpUntil([&] { return requestsFor(path) == 1; })) << c.name;

        test::EventPeer peer(loop_, eventPort(), c.source);
        peer.send(request(standard(sid), propertySet({"<SystemUpdateID>42</SystemUpdateID>"
                                                      "<ContainerUpdateIDs>A,3</ContainerUpdateIDs>"})));
        // Silence alone could also mean that the NOTIFY was lost or not yet read, so the held
        // count is checked as well.
        EXPECT_EQ(peer.receive(1, 30ms), "") << c.name << ": held";
        EXPECT_EQ(CPMSHeldNotifyCount(cp_), 1u) << c.name;
        EXPECT_THAT(test::RecordedVariables(), IsEmpty()) << c.name;
        if (c.holdTimeRunsOut) {
            // Tests both sides of the limit: 1 ms short of kMaxNotifyHold the peer still has no
            // reply, and the last millisecond brings the 412.
            advance(kMaxNotifyHold - 1ms);
            EXPECT_EQ(peer.receive(1, 30ms), "") << c.name << ": still held";
            advance(1ms);
            EXPECT_EQ(peer.receive(), c.reply) << c.name;
            // Released after the refusal, so the late reply still completes the SUBSCRIBE.
            // Otherwise it would stay in flight and spoil the next row.
            gena_.release();
        } else {
            gena_.release();
            EXPECT_EQ(peer.receive(), c.reply) << c.name;
        }
        EXPECT_THAT(test::RecordedVariables(), ElementsAreArray(c.variables)) << c.name;
        // Both the request and the held NOTIFY must be gone before the next row starts, since that
        // row expects a held count of exactly 1.
        EXPECT_TRUE(pumpUntil([&] { return cp_->SubscribesInFlight.empty(); })) << c.name;
        EXPECT_EQ(CPMSHeldNotifyCount(cp_), 0u) << c.name;
    }
}

// Holding is tied to the address the NOTIFY comes from. Without that, one slow SUBSCRIBE would let
// NOTIFYs from unrelated hosts take up places among the held ones.
TEST_F(EventNotifyTest, OnlyNotifiesFromTheServerBeingSubscribedAreHeld)
{
    script("/evt/late", {FakeGenaServer::Granted("uuid:late", "Second-1800")});
    gena_.hold();
    addServer("late", {{kContentDirectory1, "/evt/late"}});
    ASSERT_TRUE(pumpUntil([&] { return requestsFor("/evt/late") == 1; }));
    // 127.0.0.2 is another host to the event server; the SUBSCRIBE in flight goes to 127.0.0.1.
    test::EventPeer peer(loop_, eventPort(), "127.0.0.2");
    // The SID is the one the withheld reply would grant, so the source address is what decides the
    // refusal. The SUBSCRIBE is not released in this test, which shows that the 412 didn't wait
    // for it.
    peer.send(request(standard("uuid:late"), propertySet({"<SystemUpdateID>1</SystemUpdateID>"})));
    EXPECT_EQ(peer.receive(), kFailed);
    EXPECT_THAT(test::RecordedVariables(), IsEmpty());
}

TEST_F(EventNotifyTest, HeldNotifiesAreBoundedInNumber)
{
    script("/evt/late", {FakeGenaServer::Granted("uuid:late", "Second-1800")});
    gena_.hold();
    addServer("late", {{kContentDirectory1, "/evt/late"}});
    ASSERT_TRUE(pumpUntil([&] { return requestsFor("/evt/late") == 1; }));
    // The SID differs from the one scripted for the SUBSCRIBE, and with that reply withheld
    // nothing can settle these NOTIFYs except the limit itself.
    const std::string notify = request(standard("uuid:later"), propertySet({"<SystemUpdateID>1</SystemUpdateID>"}));
    test::EventPeer peer(loop_, eventPort());
    std::string many;
    for (std::size_t i = 0; i < kMaxHeldNotifies; ++i) many += notify;
    peer.send(many);  // pipelined on one connection: answered in order, so all wait
    EXPECT_EQ(peer.receive(1, 30ms), "");
    // Exactly the limit is still allowed; the step to one more is what tips it over.
    EXPECT_EQ(CPMSHeldNotifyCount(cp_), kMaxHeldNotifies);
    peer.send(notify);
    std::string expected;
    // The loop runs to the limit inclusive, so it expects one 412 for each NOTIFY held plus one
    // for the NOTIFY that exceeded the limit. Going over refuses the whole lot and not just the
    // newcomer.
    for (std::size_t i = 0; i <= kMaxHeldNotifies; ++i) expected += kFailed;
    EXPECT_EQ(peer.receive(kMaxHeldNotifies + 1), expected) << "one more and none is held any longer";
    EXPECT_EQ(CPMSHeldNotifyCount(cp_), 0u);
}

TEST_F(EventNotifyTest, ANotifyForARemovedDeviceIsRefusedWhileItsTreeStillWaitsForARequest)
{
    // A second grant for the same path, needed as the answer to the renewal that follows the
    // SUBSCRIBE answered in SetUp.
    script("/evt/cd", {FakeGenaServer::Granted("uuid:cd", "Second-1800")});
    gena_.hold();
    // 900 s is half of the 1800 s granted. With the replies withheld, the renewals stay unanswered
    // and keep the device tree in memory after its removal.
    advance(900s);  // the renewals go out and wait for their replies
    ASSERT_TRUE(pumpUntil([&] { return pendingRenewals(root_) == 0; }));
    // A weak pointer, so that watching the tree doesn't itself prolong its life.
    std::weak_ptr<CPMSDevice> tree = watch(root_);
    byebye("dev1");
    ASSERT_FALSE(tree.expired());
    // The lookup by SID still succeeds at this point, so the 412 that follows has to come from
    // noticing that the device was removed. A handler that trusted the lookup alone would deliver
    // events for a device already reported gone.
    ASSERT_NE(cp_->ServiceBySID.find("uuid:cd"), nullptr) << "its SIDs leave with the tree";
    EXPECT_EQ(exchange(request(standard("uuid:cd"), propertySet({"<SystemUpdateID>1</SystemUpdateID>"}))), kFailed);
    EXPECT_THAT(test::RecordedVariables(), IsEmpty());
    gena_.release();
    // Once the withheld replies arrive, the last hold on the tree is dropped. The same NOTIFY is
    // then sent again to show that the refusal outlasts the tree.
    EXPECT_TRUE(pumpUntil([&] { return tree.expired(); }));
    EXPECT_EQ(exchange(request(standard("uuid:cd"), propertySet({"<SystemUpdateID>1</SystemUpdateID>"}))), kFailed);
}

// One misbehaving connection must cost the others nothing beyond its own slot, and that slot must
// come back. The parts go from an oversized body through stalled requests to a body cut off inside
// a variable.
TEST_F(EventNotifyTest, BadPeersDoNotHoldUpTheOthers)
{
    const std::string good = request(standard("uuid:cd"), propertySet({"<SystemUpdateID>3</SystemUpdateID>"}));
    {
        // A body far beyond any event: refused by the server before it is read whole.
        const std::string huge = request(standard("uuid:cd"), std::string(kMaxNotifyBodyBytes + 1, 'x'));
        test::EventPeer peer(loop_, eventPort());
        peer.send(huge.substr(0, huge.find("\r\n\r\n") + 4));
        peer.send(std::string(64 * 1024, 'x'));
        EXPECT_THAT(peer.receive(1), ::testing::StartsWith("HTTP/1.1 413 "));
        EXPECT_EQ(exchange(good), kOk);
    }
    std::vector<std::unique_ptr<test::EventPeer>> stalled;
    for (int i = 0; i < 4; ++i) {
        stalled.push_back(std::make_unique<test::EventPeer>(loop_, eventPort()));
        // The first 100 bytes end inside the headers, after the "NT" of "NTS", so the server can
        // neither answer nor reject the request yet.
        stalled.back()->send(good.substr(0, 100));  // half a request, then nothing
    }
    // Four stalled peers leave one slot free, which this exchange uses and gives back. The next
    // stalled peer then takes it, and the server is full.
    EXPECT_EQ(exchange(good), kOk) << "a fifth connection is served";
    stalled.push_back(std::make_unique<test::EventPeer>(loop_, eventPort()));
    stalled.back()->send(good.substr(0, 100));
    test::EventPeer waiting(loop_, eventPort());  // a sixth waits in the listen queue
    waiting.send(good);
    // The connection itself succeeds, as the system completes it for the listening socket, but its
    // request isn't read while all the slots are taken.
    EXPECT_EQ(waiting.receive(1, 50ms), "");
    // The timeout is read from the default server options, so this step relies on the event server
    // running with that default.
    advance(platform::HttpServerOptions{}.idleTimeout);  // the stalled ones are closed
    EXPECT_EQ(waiting.receive(), kOk);
    for (auto& peer : stalled) {
        // The receive gives the peer a chance to see the close; the text it returns doesn't
        // matter.
        peer->receive(1, 50ms);
        EXPECT_TRUE(peer->closedByServer());
    }
    test::ClearRecordedVariables();
    // The 9 has no closing tag, so its value might be incomplete and must not be delivered. The
    // good NOTIFY afterwards shows that nothing of it lingers: 3 is the sole value recorded.
    EXPECT_EQ(exchange(request(standard("uuid:cd"), "<e:propertyset><e:property><SystemUpdateID>9")), kFailed)
        << "a cut-off variable";
    EXPECT_EQ(exchange(good), kOk);
    EXPECT_THAT(test::RecordedVariables(), ElementsAre("SystemUpdateID=3"));
}

// The whole way through the runtime: discovery finds a fake server in the test's namespace, its
// DiscoverSink subscribes to both services, and the NOTIFYs the server sends right after its
// SUBSCRIBE replies reach the dispatcher with the identifiers of each variable.
struct DispatchedEvent {
    int32_t id;
    std::string udn;
    std::string value;
};
// The lock guards the list between the dispatcher callback that appends to it and the test's
// thread, which polls it while the runtime is running.
std::mutex dispatchedLock;
std::vector<DispatchedEvent> dispatched;

// The meaning of the value depends on the identifier. For 1, 2 and 18 it is a device pointer; for
// 7 it points to a 32-bit number; for 5, 6 and 8 to 10 it points to text, with the service taken
// from the record. Everything is copied into strings here, so the test keeps no pointer into the
// runtime's objects after the callback returns. Other identifiers are dropped.
void recordDispatch(int32_t id, const CPMSEventRecord* record, uintptr_t value)
{
    DispatchedEvent event{id, "", ""};
    if (id == 1 || id == 2 || id == 18) {
        event.udn = reinterpret_cast<const CPMSDevice*>(value)->UDN.value_or("");
    } else if (id >= 5 && id <= 10) {
        const auto* service = static_cast<const CPMSService*>(record->subject);
        event.udn = service->Parent->UDN.value_or("");
        event.value = id == 7 ? std::to_string(*reinterpret_cast<const uint32_t*>(value))
                              : std::string(reinterpret_cast<const char*>(value));
    } else {
        return;
    }
    std::lock_guard lock(dispatchedLock);
    dispatched.push_back(std::move(event));
}

// A line is the identifier, the UDN and the value with spaces between. With an empty value the
// trailing space remains, so a device event reads "1 <udn> " and the expected lines must end the
// same way.
std::vector<std::string> dispatchedLines()
{
    std::lock_guard lock(dispatchedLock);
    std::vector<std::string> lines;
    for (const auto& e : dispatched) lines.push_back(std::to_string(e.id) + " " + e.udn + " " + e.value);
    return lines;
}

TEST(RuntimeEvents, ADiscoveredServerIsSubscribedAndItsEventsReachTheDispatcher)
{
    KVX_REQUIRE_ISOLATED_NETWORK();
    ASSERT_TRUE(test::AddVethPair("gn0", "gn1", "10.200.14.1/24", "10.200.14.2/24"));
    const std::string udn = "0a1b2c3d-0000-4000-8000-00000000ee14";
    test::FakeGenaServer server("10.200.14.2");
    const std::string description =
        "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>"
        "<deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType><friendlyName>Events</friendlyName>"
        "<UDN>uuid:" +
        udn +
        "</UDN><serviceList><service><serviceType>urn:schemas-upnp-org:service:ContentDirectory:1</serviceType>"
        "<serviceId>urn:upnp-org:serviceId:ContentDirectory</serviceId><SCPDURL>/scpd.xml</SCPDURL>"
        "<controlURL>/ctl/cd</controlURL><eventSubURL>/evt/cd</eventSubURL></service><service>"
        "<serviceType>urn:schemas-upnp-org:service:ConnectionManager:1</serviceType>"
        "<serviceId>urn:upnp-org:serviceId:ConnectionManager</serviceId><SCPDURL>/scpd.xml</SCPDURL>"
        "<controlURL>/ctl/cm</controlURL><eventSubURL>/evt/cm</eventSubURL></service></serviceList>"
        "</device></root>";
    auto ok = [](const std::string& body) {
        return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    // The responder refers to local variables of this test, so it is taken out again before they
    // go out of scope.
    server.setResponder([&](const std::string& request) {
        const std::string path = test::RequestPath(request);
        if (path == "/desc.xml") return ok(description);
        if (path == "/scpd.xml") return ok("<scpd xmlns=\"urn:schemas-upnp-org:service-1-0\"/>");
        if (path == "/evt/cd") return FakeGenaServer::Granted("uuid:rt-cd", "Second-1800");
        if (path == "/evt/cm") return FakeGenaServer::Granted("uuid:rt-cm", "Second-1800");
        return FakeGenaServer::Status(404, "Not Found");
    });
    // Right after granting, as real servers do: the initial NOTIFY to the CALLBACK.
    server.setAfterReply([](const std::string& sent) {
        const std::string path = test::RequestPath(sent);
        // Tests for a prefix. UNSUBSCRIBE doesn't match it, so leaving a subscription doesn't set
        // off another event.
        if (sent.rfind("SUBSCRIBE ", 0) != 0) return;
        const std::string callback = test::HeaderValue(sent, "CALLBACK");  // <http://a.b.c.d:port/path>
        const std::string hostPort = callback.substr(8, callback.find('/', 8) - 8);
        const std::string host = hostPort.substr(0, hostPort.find(':'));
        const auto port = static_cast<uint16_t>(std::stoi(hostPort.substr(hostPort.find(':') + 1)));
        const bool cd = path == "/evt/cd";
        // One service sends its variables in a single property and the other in one property each,
        // so both layouts pass through the runtime.
        const std::string body =
            cd ? propertySet({"<SystemUpdateID>42</SystemUpdateID><ContainerUpdateIDs>A,3</ContainerUpdateIDs>"
                              "<TransferIDs></TransferIDs>"})
               : propertySet({"<SourceProtocolInfo>http-get:*:audio/mpeg:*</SourceProtocolInfo>",
                              "<SinkProtocolInfo></SinkProtocolInfo>",
                              "<CurrentConnectionIDs>0</CurrentConnectionIDs>"});
        // The SIDs must be the ones granted by the responder above, or the control point would
        // refuse the events.
        test::SendRequest(host, port, request(standard(cd ? "uuid:rt-cd" : "uuid:rt-cm"), body));
    });
    // Announced once the responder and the follow-up are in place, because discovery may fetch the
    // description as soon as the device is seen.
    test::FakeSsdpDevice ssdp("10.200.14.2", udn, server.url("/desc.xml"));
    ASSERT_TRUE(ssdp.ok());

    int component = 0;
    ASSERT_EQ(StartControlPoint(&component, recordDispatch), 1);
    // The ContentDirectory lines run 7, 6, 5 because the variables are dispatched in the order of
    // the body, not by identifier.
    const std::vector<std::string> expected = {
        "1 " + udn + " ",
        "7 " + udn + " 42",
        "6 " + udn + " A,3",
        "5 " + udn + " ",
        "8 " + udn + " http-get:*:audio/mpeg:*",
        "9 " + udn + " ",
        "10 " + udn + " 0",
    };
    // The runtime is followed on the real clock here, so the wait is a poll with a deadline: it
    // ends once enough lines are in, and a failure costs 10 s instead of hanging.
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (dispatchedLines().size() < expected.size() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(10ms);
    // The follow-up goes first, so no new events are sent during the stop. The responder stays
    // until the stop is over, so that requests made while shutting down are still answered.
    server.setAfterReply(nullptr);
    StopControlPoint(&component);
    server.setResponder(nullptr);

    std::vector<std::string> lines = dispatchedLines();
    // At least as many lines, since the stop adds the removal. This is an assertion because the
    // first and last lines are read next, which an empty list wouldn't allow.
    ASSERT_GE(lines.size(), expected.size()) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines.front(), expected.front()) << "added first, then its subscriptions";
    // The two services' NOTIFYs may come in either order; each one's variables in body order.
    std::vector<std::string> cdLines, cmLines;
    for (const std::string& line : lines) {
        // Conversion stops at the space after the identifier, so "10 " followed by the UDN gives
        // 10.
        const int id = std::stoi(line);
        if (id >= 5 && id <= 7) cdLines.push_back(line);
        if (id >= 8 && id <= 10) cmLines.push_back(line);
    }
    EXPECT_THAT(cdLines, ElementsAre(expected[1], expected[2], expected[3]));
    EXPECT_THAT(cmLines, ElementsAre(expected[4], expected[5], expected[6]));
    // The removal comes last, so no variable may be dispatched for the device after it has been
    // reported gone.
    EXPECT_EQ(lines.back(), "2 " + udn + " ") << "removed at the stop";
}

}  // namespace
}  // namespace kvx::cp
