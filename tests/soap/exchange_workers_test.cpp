// The fourteen action workers end to end against a scripted server on 127.0.0.1: the exact
// request bytes, the outputs read from real servers' replies, and every way a call can fail.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "common/device_fixtures.h"
#include "component/device_object.h"
#include "platform/com/bstr.h"
#include "platform/com/com_ptr.h"
#include "soap/action_table.h"
#include "soap/support/scripted_server.h"
#include "soap/workers.h"

namespace kvx::soap {
namespace {

using namespace std::chrono_literals;
using test::httpReply;
using test::Script;
using test::ScriptedServer;

// Both service types end up in the SOAPACTION header and the xmlns:u attribute of the expected
// requests, so their spelling is part of the bytes compared.
constexpr char kCdType[] = "urn:schemas-upnp-org:service:ContentDirectory:1";
constexpr char kCmType[] = "urn:schemas-upnp-org:service:ConnectionManager:1";
// Seeds numeric outputs so that a worker that wrote nothing can be told from one that wrote 0. In
// the rendered results it shows up in decimal, as 3735928559.
constexpr ULONG kUntouched = 0xDEADBEEF;

// Reads a captured reply whole, status line and headers included, so the result goes straight to
// the server without httpReply. Binary mode keeps the CRLF line ends as captured. A file that
// cannot be opened gives an empty string, not an error.
std::string fixture(const std::string& name)
{
    std::ifstream in(std::string(KVX_TEST_DATA) + "/soap/" + name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Wraps output elements in a SOAP response for the action. The outputs are pasted in unescaped, so
// markup inside a value must already be written as entities, as in &lt;DIDL-Lite/&gt;.
std::string envelope(const std::string& action, const std::string& type, const std::string& outputs)
{
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope "
           "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
           action + "Response xmlns:u=\"" + type + "\">" + outputs + "</u:" + action +
           "Response></s:Body></s:Envelope>";
}

std::string ok(const std::string& body)
{
    return httpReply(200, "OK", body);
}

// Keeps a null BSTR apart from an empty one: null renders as "(null)", empty as "". The expected
// strings of the cases rely on that difference.
std::string text(BSTR value)
{
    return value ? com::utf8FromBstr(value) : "(null)";
}

// Owns a BSTR out-parameter: starts null and frees what the worker wrote.
struct OutText {
    BSTR value = nullptr;
    // SysFreeString accepts null, so an output that was never written needs no check. Don't copy
    // an OutText, as both copies would free the same string.
    ~OutText() { SysFreeString(value); }
    // Lets a test write &id where a worker expects a BSTR*. It does not free an earlier value, so
    // use one object per call.
    BSTR* operator&() { return &value; }
    std::string str() const { return text(value); }
};

// Gives each test its own server, device record and COM device, with the record's control URLs
// pointing at that server. Tests script a reply, call a worker with the device, then look at what
// the server received.
class WorkerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // ContentDirectory gets /ctl/cd and any other service /ctl/cm, so the path of a request
        // shows which service the worker picked.
        for (auto& service : record->Services)
            service->ControlURL = server.url(*service->ServiceType == kCdType ? "/ctl/cd" : "/ctl/cm");
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs with a null
        // device.
        ASSERT_EQ(component::CKVXUpnpDevice::Create(device.out()), S_OK);
        com::ComPtr<IKVXUpnpDeviceRecord> access;
        ASSERT_EQ(device->QueryInterface(IID_IKVXUpnpDeviceRecord, access.out()), S_OK);
        access->SetRecord(record.get());
    }

    void removeService(const char* type)
    {
        // Works after SetUp has attached the record: the device sees the change at its next call.
        std::erase_if(record->Services, [&](const auto& s) { return *s->ServiceType == type; });
    }

    // Builds the complete request, which is compared as one string, so header order, letter case
    // and spacing all count. The arguments must be given already escaped and in the order they are
    // sent.
    std::string expectedRequest(const std::string& path, const std::string& type, const std::string& action,
                                const std::string& arguments) const
    {
        // The body comes first because Content-Length needs its size in bytes. In the envelope tag
        // encodingStyle stands before xmlns:s, the reverse of the replies built by envelope().
        const std::string body =
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
            "<s:Envelope s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\" "
            "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><u:" +
            action + " xmlns:u=\"" + type + "\">" + arguments + "</u:" + action + "></s:Body></s:Envelope>";
        return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
               "\r\nUSER-AGENT: Lumacaster Client DLNADOC/1.50\r\nSOAPACTION: \"" + type + "#" + action +
               "\"\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
    }

    // Members are destroyed in reverse order, so the device is released before the record it was
    // given, and the server goes last.
    ScriptedServer server;
    // Tests edit this record after it was handed to the device, to move a control URL, drop a
    // service or mark the device removed, and expect the next call to follow the change.
    std::shared_ptr<cp::CPMSDevice> record = test::MakeMediaServer("uuid:worker-test");
    com::ComPtr<IKVXUpnpDevice> device;
};

// Every output of every action, so that any action's reply finds what it reads.
const std::string kAllOutputs =
    "<TransferID>9</TransferID><TransferStatus>IN_PROGRESS</TransferStatus><TransferLength>10</TransferLength>"
    "<TransferTotal>20</TransferTotal><ObjectID>o1</ObjectID><Result>&lt;DIDL-Lite/&gt;</Result>"
    "<SortCaps>dc:title</SortCaps><Id>5</Id><NewID>n1</NewID><RcsID>-1</RcsID><AVTransportID>2</AVTransportID>"
    "<ProtocolInfo>http-get:*:audio/mpeg:*</ProtocolInfo><PeerConnectionManager>pcm</PeerConnectionManager>"
    "<PeerConnectionID>3</PeerConnectionID><Direction>Output</Direction><Status>OK</Status>"
    "<Source>src</Source><Sink></Sink><ConnectionIDs>0,1</ConnectionIDs>";

// One action with its call, the arguments expected on the wire and the outputs expected back. The
// reply is the same kAllOutputs for each case, so a worker must pick its own elements out of many.
struct RequestCase {
    // Becomes part of the gtest name, so it must be unique and made of letters, digits and
    // underscores.
    const char* name;
    // Selects the service type and the control path together: true for kCmType and /ctl/cm, false
    // for kCdType and /ctl/cd.
    bool connectionManager;
    const char* action;
    std::string arguments;  // the argument elements expected in the request body
    // Calls the worker and renders its outputs into the string. Actions without outputs leave the
    // string empty.
    std::function<HRESULT(IKVXUpnpDevice*, std::string&)> call;
    std::string outputs;  // what the call wrote, as rendered by `call`
};

// Returns a temporary that owns the string. In B("x").get() it lives until the end of the full
// expression, which covers the worker call; a pointer kept beyond that would dangle.
com::Bstr B(const char* utf8)
{
    return com::Bstr::fromUtf8(utf8);
}

// The inputs are chosen so that escaping, null, zero and the largest number each show up in some
// request. A new action needs an entry here and its outputs in kAllOutputs.
std::vector<RequestCase> requestCases()
{
    return {
        {"ExportResource", false, "ExportResource",
         "<SourceURI>http://a/b?x=1&amp;y=2</SourceURI><DestinationURI>http://c/d</DestinationURI>",
         [](IKVXUpnpDevice* d, std::string& out) {
             // If the worker did not write the ID, the case would render 3735928559 instead of the
             // expected 9.
             ULONG id = kUntouched;
             const HRESULT hr = DirectInvoke_ContentDirectory_ExportResource(d, B("http://a/b?x=1&y=2").get(),
                                                                             B("http://c/d").get(), &id);
             out = std::to_string(id);
             return hr;
         },
         "9"},
        {"StopTransferResource", false, "StopTransferResource", "<TransferID>4294967295</TransferID>",
         [](IKVXUpnpDevice* d, std::string&) {
             // The largest ULONG must go out as unsigned decimal, 4294967295, and not as -1.
             return DirectInvoke_ContentDirectory_StopTransferResource(d, 4294967295u);
         },
         ""},
        {"DestroyObject", false, "DestroyObject", "<ObjectID>64$3&amp;&lt;x&gt;</ObjectID>",
         [](IKVXUpnpDevice* d, std::string&) {
             // The text holds &, < and >, which are sent as entities, while $ passes through
             // unchanged.
             return DirectInvoke_ContentDirectory_DestroyObject(d, B("64$3&<x>").get());
         },
         ""},
        {"DeleteResource", false, "DeleteResource", "<ResourceURI>http://s/r.mp3</ResourceURI>",
         [](IKVXUpnpDevice* d, std::string&) {
             return DirectInvoke_ContentDirectory_DeleteResource(d, B("http://s/r.mp3").get());
         },
         ""},
        {"UpdateObject", false, "UpdateObject",
         "<ObjectID>7</ObjectID><CurrentTagValue>&lt;dc:title&gt;A &amp;amp; B&lt;/dc:title&gt;</CurrentTagValue>"
         "<NewTagValue></NewTagValue>",
         [](IKVXUpnpDevice* d, std::string&) {
             // The tag value is itself XML, so its &amp; is escaped once more to &amp;amp; and the
             // server gets the original back after one decoding. The null new value is sent as an
             // empty element and is not left out.
             return DirectInvoke_ContentDirectory_UpdateObject(d, B("7").get(),
                                                               B("<dc:title>A &amp; B</dc:title>").get(), nullptr);
         },
         ""},
        {"GetTransferProgress", false, "GetTransferProgress", "<TransferID>0</TransferID>",
         [](IKVXUpnpDevice* d, std::string& out) {
             // These three outputs are strings, not numbers, so lengths are handed over as the
             // server wrote them. The transfer ID 0 is an ordinary value and is sent.
             OutText status, length, total;
             const HRESULT hr = DirectInvoke_ContentDirectory_GetTransferProgress(d, 0, &status, &length, &total);
             out = status.str() + "|" + length.str() + "|" + total.str();
             return hr;
         },
         "IN_PROGRESS|10|20"},
        {"CreateObject", false, "CreateObject",
         "<ContainerID>DLNA.ORG_AnyContainer</ContainerID><Elements>&lt;DIDL-Lite xmlns=&quot;urn:x&quot;&gt;&lt;item "
         "id=&quot;&quot;&gt;&lt;dc:title&gt;Tom &amp;amp; Jerry&lt;/dc:title&gt;&lt;/item&gt;&lt;/DIDL-Lite&gt;"
         "</Elements>",
         [](IKVXUpnpDevice* d, std::string& out) {
             OutText id, result;
             // The DIDL-Lite argument is escaped as a whole, quotes included, and the reply's
             // Result is decoded once, from &lt;DIDL-Lite/&gt; to <DIDL-Lite/>.
             const HRESULT hr = DirectInvoke_ContentDirectory_CreateObject(
                 d, B("DLNA.ORG_AnyContainer").get(),
                 B("<DIDL-Lite xmlns=\"urn:x\"><item id=\"\"><dc:title>Tom &amp; Jerry</dc:title></item></DIDL-Lite>")
                     .get(),
                 &id, &result);
             out = id.str() + "|" + result.str();
             return hr;
         },
         "o1|<DIDL-Lite/>"},
        {"GetSortCapabilities", false, "GetSortCapabilities", "",
         [](IKVXUpnpDevice* d, std::string& out) {
             // With no arguments the request still has separate opening and closing action tags,
             // not a self-closing one, since the expected body puts an empty string between them.
             OutText caps;
             const HRESULT hr = DirectInvoke_ContentDirectory_GetSortCapabilities(d, &caps);
             out = caps.str();
             return hr;
         },
         "dc:title"},
        {"GetSystemUpdateID", false, "GetSystemUpdateID", "",
         [](IKVXUpnpDevice* d, std::string& out) {
             ULONG id = kUntouched;
             const HRESULT hr = DirectInvoke_ContentDirectory_GetSystemUpdateID(d, &id);
             out = std::to_string(id);
             return hr;
         },
         "5"},
        {"ImportResource", false, "ImportResource",
         "<SourceURI>http://x/&apos;q&apos;</SourceURI><DestinationURI>http://y/&quot;z&quot;</DestinationURI>",
         [](IKVXUpnpDevice* d, std::string& out) {
             // Single and double quotes are escaped in element text too, as &apos; and &quot;.
             ULONG id = kUntouched;
             const HRESULT hr = DirectInvoke_ContentDirectory_ImportResource(d, B("http://x/'q'").get(),
                                                                             B("http://y/\"z\"").get(), &id);
             out = std::to_string(id);
             return hr;
         },
         "9"},
        {"CreateReference", false, "CreateReference", "<ContainerID>1</ContainerID><ObjectID>64$0$0</ObjectID>",
         [](IKVXUpnpDevice* d, std::string& out) {
             OutText id;
             const HRESULT hr = DirectInvoke_ContentDirectory_CreateReference(d, B("1").get(), B("64$0$0").get(), &id);
             out = id.str();
             return hr;
         },
         "n1"},
        {"GetCurrentConnectionInfo", true, "GetCurrentConnectionInfo", "<ConnectionID>0</ConnectionID>",
         [](IKVXUpnpDevice* d, std::string& out) {
             // The reply's RcsID of -1 is expected in the ULONG as 4294967295. The outputs are
             // rendered in parameter order, so two swapped slots would change the string.
             ULONG rcs = kUntouched, avt = kUntouched, peer = kUntouched;
             OutText info, manager, direction, status;
             const HRESULT hr = DirectInvoke_ConnectionManager_GetCurrentConnectionInfo(
                 d, 0, &rcs, &avt, &info, &manager, &peer, &direction, &status);
             out = std::to_string(rcs) + "|" + std::to_string(avt) + "|" + info.str() + "|" + manager.str() + "|" +
                   std::to_string(peer) + "|" + direction.str() + "|" + status.str();
             return hr;
         },
         "4294967295|2|http-get:*:audio/mpeg:*|pcm|3|Output|OK"},
        {"GetProtocolInfo", true, "GetProtocolInfo", "",
         [](IKVXUpnpDevice* d, std::string& out) {
             // The reply holds an empty Sink element, which must give an empty string. The
             // expected "src|" would read "src|(null)" if the worker left the pointer null.
             OutText source, sink;
             const HRESULT hr = DirectInvoke_ConnectionManager_GetProtocolInfo(d, &source, &sink);
             out = source.str() + "|" + sink.str();
             return hr;
         },
         "src|"},
        {"GetCurrentConnectionIDs", true, "GetCurrentConnectionIDs", "",
         [](IKVXUpnpDevice* d, std::string& out) {
             OutText ids;
             const HRESULT hr = DirectInvoke_ConnectionManager_GetCurrentConnectionIDs(d, &ids);
             out = ids.str();
             return hr;
         },
         "0,1"},
    };
}

class WorkerRequests : public WorkerTest, public ::testing::WithParamInterface<RequestCase> {};

// Checks both directions in one exchange: the outputs first, then the request the server recorded.
TEST_P(WorkerRequests, SendExactBytesAndReadTheOutputs)
{
    const RequestCase& c = GetParam();
    const char* type = c.connectionManager ? kCmType : kCdType;
    // The reply has to be scripted before the call, because the worker blocks until the exchange
    // is over.
    server.reply(ok(envelope(c.action, type, kAllOutputs)));
    std::string outputs;
    EXPECT_EQ(c.call(device.get(), outputs), S_OK);
    EXPECT_EQ(outputs, c.outputs);
    const auto requests = server.requests();
    // Fatal, because the next line indexes the list. It also shows that a call makes one request
    // and no extra probe or retry.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0], expectedRequest(c.connectionManager ? "/ctl/cm" : "/ctl/cd", type, c.action, c.arguments));
}

INSTANTIATE_TEST_SUITE_P(Actions, WorkerRequests, ::testing::ValuesIn(requestCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ActionTable, CoversTheFourteenActionsOnce)
{
    // Equal names collapse in the set, so a size of 14 means fourteen distinct actions. Adding an
    // action changes both numbers here and needs a new request case.
    std::set<std::string> names;
    for (const ActionShape* shape : exchangeActions()) names.insert(shape->action);
    EXPECT_EQ(names.size(), 14u);
    EXPECT_EQ(requestCases().size(), 14u) << "every action has a request case";
}

// Real servers' replies, as captured.
TEST_F(WorkerTest, ReadsTheOutputsOfRealReplies)
{
    ULONG id = kUntouched;
    server.reply(fixture("minidlna-GetSystemUpdateID.resp"));
    EXPECT_EQ(DirectInvoke_ContentDirectory_GetSystemUpdateID(device.get(), &id), S_OK);
    EXPECT_EQ(id, 1u);

    ScriptedServer rygel;
    // Changed after the device got its record, so this passes if the worker reads the control URL
    // at each call and does not keep the one used before.
    record->Services[1]->ControlURL = rygel.url("/ctl/cd");  // the ContentDirectory
    rygel.reply(fixture("rygel-GetSystemUpdateID.resp"));
    EXPECT_EQ(DirectInvoke_ContentDirectory_GetSystemUpdateID(device.get(), &id), S_OK);
    // The variable still held 1 from the first call, so 46 shows that the second reply was read
    // and the old value overwritten.
    EXPECT_EQ(id, 46u);
}

// Like RequestCase, but with a captured reply and an expected result code. The request bytes are
// not compared for these cases.
struct FixtureCase {
    const char* name;
    const char* fixture;
    std::function<HRESULT(IKVXUpnpDevice*, std::string&)> call;
    HRESULT result;
    std::string outputs;
};

std::vector<FixtureCase> fixtureCases()
{
    auto protocolInfo = [](IKVXUpnpDevice* d, std::string& out) {
        OutText source, sink;
        const HRESULT hr = DirectInvoke_ConnectionManager_GetProtocolInfo(d, &source, &sink);
        const std::string s = source.str();
        // The real lists run to thousands of characters, so the case compares the first 38, the
        // total size and the sink. The prefix "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG" is exactly
        // 38 long.
        out = s.substr(0, 38) + "|" + std::to_string(s.size()) + "|" + sink.str();
        return hr;
    };
    auto connectionInfo = [](IKVXUpnpDevice* d, std::string& out) {
        // Starting from the marker lets the fault cases prove that nothing was written: numbers
        // stay 3735928559 and strings stay null.
        ULONG rcs = kUntouched, avt = kUntouched, peer = kUntouched;
        OutText info, manager, direction, status;
        const HRESULT hr = DirectInvoke_ConnectionManager_GetCurrentConnectionInfo(d, 0, &rcs, &avt, &info, &manager,
                                                                                   &peer, &direction, &status);
        out = std::to_string(rcs) + "|" + std::to_string(avt) + "|" + info.str() + "|" + manager.str() + "|" +
              std::to_string(peer) + "|" + direction.str() + "|" + status.str();
        return hr;
    };
    auto connectionIds = [](IKVXUpnpDevice* d, std::string& out) {
        OutText ids;
        const HRESULT hr = DirectInvoke_ConnectionManager_GetCurrentConnectionIDs(d, &ids);
        out = ids.str();
        return hr;
    };
    // An empty field between two bars stands for an empty string and "(null)" for an output that
    // was not written. The minidlna connection info therefore has its two middle strings present
    // but empty.
    return {
        {"minidlna_GetProtocolInfo", "minidlna-GetProtocolInfo.resp", protocolInfo, S_OK,
         "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG|4609|"},
        {"rygel_GetProtocolInfo", "rygel-GetProtocolInfo.resp", protocolInfo, S_OK,
         "http-get:*:text/xml:DLNA.ORG_PN=DIDL_S|3691|"},
        // -1 is "no such connection part" and must not read as the valid ID 0.
        {"minidlna_GetCurrentConnectionInfo", "minidlna-GetCurrentConnectionInfo-0.resp", connectionInfo, S_OK,
         "4294967295|4294967295|||4294967295|Output|Unknown"},
        {"rygel_fault_writes_nothing", "rygel-GetCurrentConnectionInfo-99.resp", connectionInfo, E_FAIL,
         "3735928559|3735928559|(null)|(null)|3735928559|(null)|(null)"},
        {"gerbera_fault_writes_nothing", "gerbera-GetCurrentConnectionInfo-99.resp", connectionInfo, E_FAIL,
         "3735928559|3735928559|(null)|(null)|3735928559|(null)|(null)"},
        {"minidlna_GetCurrentConnectionIDs", "minidlna-GetCurrentConnectionIDs.resp", connectionIds, S_OK, "0"},
        // gerbera names the output ConnectionID.
        {"gerbera_GetCurrentConnectionIDs", "gerbera-GetCurrentConnectionIDs.resp", connectionIds, S_OK, "0"},
        {"gerbera_empty_GetSortCapabilities", "gerbera-GetSortCapabilities.resp",
         [](IKVXUpnpDevice* d, std::string& out) {
             OutText caps;
             const HRESULT hr = DirectInvoke_ContentDirectory_GetSortCapabilities(d, &caps);
             // Tells an empty output from a missing one: an empty element must yield an allocated
             // BSTR of length 0.
             out = caps.value ? "empty:" + std::to_string(SysStringLen(caps.value)) : "(null)";
             return hr;
         },
         S_OK, "empty:0"},
        {"rygel_CreateObject", "rygel-CreateObject.resp",
         [](IKVXUpnpDevice* d, std::string& out) {
             OutText id, result;
             const HRESULT hr = DirectInvoke_ContentDirectory_CreateObject(d, B("DLNA.ORG_AnyContainer").get(),
                                                                           B("x").get(), &id, &result);
             const std::string didl = result.str();
             const std::size_t title = didl.find("<dc:title>");
             const std::size_t end = didl.find("</dc:title>");
             // Shows the new ID, the first 10 characters of the DIDL-Lite and its title element;
             // 11 is the length of "</dc:title>". If the opening tag is missing, title is npos and
             // title < end is false, so substr is not reached. The title still holds &amp; since
             // one level of escaping was removed, not two.
             out = id.str() + "|" + didl.substr(0, 10) + "|" +
                   (title < end && end != std::string::npos ? didl.substr(title, end + 11 - title) : "");
             return hr;
         },
         S_OK, "d58d774eaea76e5a139aa593c1110415|<DIDL-Lite|<dc:title>Tom &amp; Jerry &lt;upload&gt;</dc:title>"},
    };
}

class WorkerFixtures : public WorkerTest, public ::testing::WithParamInterface<FixtureCase> {};

TEST_P(WorkerFixtures, ReadWhatTheServerAnswered)
{
    server.reply(fixture(GetParam().fixture));
    std::string outputs;
    EXPECT_EQ(GetParam().call(device.get(), outputs), GetParam().result);
    EXPECT_EQ(outputs, GetParam().outputs);
}

INSTANTIATE_TEST_SUITE_P(Servers, WorkerFixtures, ::testing::ValuesIn(fixtureCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WorkerTest, SystemUpdateIdFallsBackToTheVariableName)
{
    ULONG id = kUntouched;
    // The reply has no Id element, so the value can come only from SystemUpdateID.
    server.reply(ok(envelope("GetSystemUpdateID", kCdType, "<SystemUpdateID>77</SystemUpdateID>")));
    EXPECT_EQ(DirectInvoke_ContentDirectory_GetSystemUpdateID(device.get(), &id), S_OK);
    EXPECT_EQ(id, 77u);
}

TEST_F(WorkerTest, SystemUpdateIdPrefersId)
{
    ULONG id = kUntouched;
    // SystemUpdateID comes first in the document, yet 12 must win: the choice goes by name, not by
    // position.
    server.reply(ok(envelope("GetSystemUpdateID", kCdType, "<SystemUpdateID>77</SystemUpdateID><Id>12</Id>")));
    EXPECT_EQ(DirectInvoke_ContentDirectory_GetSystemUpdateID(device.get(), &id), S_OK);
    EXPECT_EQ(id, 12u);
}

TEST_F(WorkerTest, MissingSystemUpdateIdLeavesTheVariableUntouched)
{
    ULONG id = kUntouched;
    server.reply(ok(envelope("GetSystemUpdateID", kCdType, "<Other>1</Other>")));
    EXPECT_EQ(DirectInvoke_ContentDirectory_GetSystemUpdateID(device.get(), &id), E_FAIL);
    // A failed lookup must not clear the caller's variable, so a previous update ID survives a bad
    // reply.
    EXPECT_EQ(id, kUntouched);
}

TEST_F(WorkerTest, OutputsReadBeforeAMissingOneStayWritten)
{
    // ObjectID is there and Result is not. Outputs are written in turn and not rolled back, so a
    // caller must free what it got even after E_FAIL; OutText does that here.
    server.reply(ok(envelope("CreateObject", kCdType, "<ObjectID>new-1</ObjectID>")));
    OutText id, result;
    EXPECT_EQ(DirectInvoke_ContentDirectory_CreateObject(device.get(), B("0").get(), B("x").get(), &id, &result),
              E_FAIL);
    EXPECT_EQ(id.str(), "new-1");
    EXPECT_EQ(result.value, nullptr);
}

TEST_F(WorkerTest, NullOutParameterIsEPointerAtItsTurn)
{
    server.reply(ok(envelope("GetCurrentConnectionInfo", kCmType, kAllOutputs)));
    ULONG rcs = kUntouched, avt = kUntouched, peer = kUntouched;
    OutText manager, direction, status;
    // The null slot is the third output. The two before it are written, the call stops there, and
    // the ones after it keep their starting values.
    EXPECT_EQ(DirectInvoke_ConnectionManager_GetCurrentConnectionInfo(device.get(), 0, &rcs, &avt, nullptr, &manager,
                                                                      &peer, &direction, &status),
              E_POINTER);
    EXPECT_EQ(rcs, 4294967295u);
    EXPECT_EQ(avt, 2u);
    EXPECT_EQ(manager.value, nullptr);
    EXPECT_EQ(peer, kUntouched);

    ULONG* none = nullptr;
    // This call and the next are answered from the reply scripted at the top, whose envelope names
    // another action. The outputs are still found, because kAllOutputs holds them too.
    EXPECT_EQ(DirectInvoke_ContentDirectory_GetSystemUpdateID(device.get(), none), E_POINTER);
    OutText source;
    EXPECT_EQ(DirectInvoke_ConnectionManager_GetProtocolInfo(device.get(), &source, nullptr), E_POINTER);
    EXPECT_EQ(source.str(), "src");
}

// The reply is the raw text the server sends, so a case can be a full HTTP message or, for
// no_reply, nothing.
struct StatusCase {
    const char* name;
    std::string reply;
};

class NoOutputAction : public WorkerTest, public ::testing::WithParamInterface<StatusCase> {};

// A fault or refusal is a failure, whatever the body says.
TEST_P(NoOutputAction, FailsWithoutA2xxReplyWithBody)
{
    server.reply(GetParam().reply);
    // DestroyObject has no outputs to read, so the status and the presence of a body decide the
    // result.
    EXPECT_EQ(DirectInvoke_ContentDirectory_DestroyObject(device.get(), B("64").get()), E_FAIL);
    // A failure is reported after one request; this server sees no second attempt.
    EXPECT_EQ(server.requests().size(), 1u);
}

// The fault replies come from a different action, which makes no difference to the outcome. A 200
// without a body counts as a failure as well. The fixture files are read while the parameter list
// is built, not inside the test body.
INSTANTIATE_TEST_SUITE_P(
    Replies, NoOutputAction,
    ::testing::Values(StatusCase{"rygel_fault", fixture("rygel-GetCurrentConnectionInfo-99.resp")},
                      StatusCase{"gerbera_fault", fixture("gerbera-GetCurrentConnectionInfo-99.resp")},
                      StatusCase{"rygel_host_mismatch", httpReply(412, "Host header mismatch", "")},
                      StatusCase{"gerbera_bad_request",
                                 httpReply(400, "Bad Request", "<html>400</html>", "Content-Type: text/html\r\n")},
                      StatusCase{"redirect", httpReply(302, "Found", "<a/>", "Location: http://127.0.0.1:1/\r\n")},
                      StatusCase{"ok_without_body", httpReply(200, "OK", "")}, StatusCase{"no_reply", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WorkerTest, NoOutputActionSucceedsOnAnyNonEmpty2xxBody)
{
    server.reply(httpReply(200, "OK", "<s:Envelope/>"));
    EXPECT_EQ(DirectInvoke_ContentDirectory_DestroyObject(device.get(), B("64").get()), S_OK);
    // The body "done" is not XML, so success here means that the body of an action without outputs
    // is not parsed.
    server.reply(httpReply(202, "Accepted", "done"));
    EXPECT_EQ(DirectInvoke_ContentDirectory_DestroyObject(device.get(), B("64").get()), S_OK);
}

TEST_F(WorkerTest, OutputActionWithUnparsableReplyFails)
{
    // The Id element is complete, but the envelope is never closed. The whole reply must parse
    // before an output is taken, so the 3 is not used.
    server.reply(ok("<s:Envelope><Id>3</Id>"));  // cut short
    ULONG id = kUntouched;
    EXPECT_EQ(DirectInvoke_ContentDirectory_GetSystemUpdateID(device.get(), &id), E_FAIL);
    EXPECT_EQ(id, kUntouched);
}

TEST_F(WorkerTest, ChunkedReplyInSmallPiecesWithMultibyteText)
{
    // The quotation mark takes three bytes in UTF-8 and the note sign four. Cutting the stream
    // into 333-byte chunks and tiny pieces can split such a sequence, so decoding must wait for
    // the joined body.
    const std::string body =
        envelope("GetSortCapabilities", kCdType,
                 "<SortCaps>dc:title,root\xE2\x80\x99s,\xF0\x9F\x8E\xB5" + std::string(3000, 'a') + "</SortCaps>");
    server.reply(test::chunkedReply(body, 333), 5, 0ms);
    OutText caps;
    ASSERT_EQ(DirectInvoke_ContentDirectory_GetSortCapabilities(device.get(), &caps), S_OK);
    const std::u16string units(com::bstrView(caps.value));
    // The prefix is 18 UTF-16 units: "dc:title," is 9, "root" 4, the quotation mark 1, "s," 2, and
    // the note sign 2 as a surrogate pair.
    EXPECT_EQ(units.substr(0, 18), u"dc:title,root\u2019s,\U0001F3B5");
    EXPECT_EQ(units.size(), 18u + 3000u);
}

// The fourteen actions answer in kilobytes: a reply up to their bound is read whole however
// many reads it takes, and one past it fails without an output, whichever action it answers.
TEST_F(WorkerTest, ReplyUpToTheActionBoundIsReadWholeAndOnePastItFails)
{
    const auto reply = [](const std::string& result) {
        return envelope("CreateObject", kCdType, "<ObjectID>big</ObjectID><Result>" + result + "</Result>");
    };
    // The bytes left for Result once the envelope with an empty Result is counted. The bound
    // applies to the body, without the HTTP headers.
    const std::size_t room = kMaxActionReplyBytes - reply("").size();
    std::string escaped;
    std::string plain;
    // An escaped item takes 44 bytes plus the digits of i, so with 64 bytes held back the text
    // cannot grow past room, and the subtraction for fill below cannot wrap around.
    for (int i = 0; escaped.size() + 64 < room; ++i) {
        escaped += "&lt;item id=&quot;" + std::to_string(i) + "&quot;&gt;\xE2\x80\x99&lt;/item&gt;";
        plain += "<item id=\"" + std::to_string(i) + "\">\xE2\x80\x99</item>";
    }
    // Spaces bring the body to the exact bound. They belong to the Result text, so the comparison
    // below also shows that trailing blanks are kept.
    const std::string fill(room - escaped.size(), ' ');
    ASSERT_EQ(reply(escaped + fill).size(), kMaxActionReplyBytes);
    // One script per connection, in order.
    server.reply(ok(reply(escaped + fill)), 4 * 1024 + 1, 0ms);
    // One space more makes the body exactly one byte longer than the bound.
    server.reply(ok(reply(escaped + fill + " ")), 4 * 1024 + 1, 0ms);
    // The Id stands near the front and the padding follows it, so a worker that read just the
    // start would find 4. The call must fail all the same.
    server.reply(ok(envelope("GetSystemUpdateID", kCdType, "<Id>4</Id>" + std::string(kMaxActionReplyBytes, ' '))));
    OutText id, result;
    ASSERT_EQ(DirectInvoke_ContentDirectory_CreateObject(device.get(), B("0").get(), B("x").get(), &id, &result), S_OK);
    EXPECT_EQ(id.str(), "big");
    // Compared with == inside EXPECT_TRUE so that a mismatch prints the length and not two huge
    // strings.
    EXPECT_TRUE(result.str() == plain + fill) << SysStringLen(result.value) << " units";

    OutText pastId, pastResult;
    EXPECT_EQ(
        DirectInvoke_ContentDirectory_CreateObject(device.get(), B("0").get(), B("x").get(), &pastId, &pastResult),
        E_FAIL);
    // ObjectID came early in the oversized reply, yet it is not written. This differs from a
    // missing output, where the earlier ones stay: here the reply is rejected before any output is
    // read.
    EXPECT_EQ(pastId.value, nullptr);
    ULONG n = kUntouched;
    EXPECT_EQ(DirectInvoke_ContentDirectory_GetSystemUpdateID(device.get(), &n), E_FAIL);
    EXPECT_EQ(n, kUntouched);
}

// A control character that XML 1.0 cannot carry would make a request no server can parse: a
// text argument holding one is refused before anything is sent, for every text of every
// action. Tab, CR and LF are text and go as they are.
TEST_F(WorkerTest, TextArgumentsXmlCannotCarryAreRefusedBeforeSending)
{
    using Call = std::function<HRESULT(IKVXUpnpDevice*, BSTR)>;
    // Held in a variable because the lambdas use its pointer in later statements, after a
    // temporary would be gone.
    const auto g = B("good");
    ULONG n = kUntouched;
    // Each entry puts the text under test in one argument and a good string in the others, so a
    // refusal can be blamed on that argument. A new text argument needs its own entry.
    const struct {
        const char* name;
        Call call;
    } calls[] = {
        {"ExportResource source",
         [&](IKVXUpnpDevice* d, BSTR t) { return DirectInvoke_ContentDirectory_ExportResource(d, t, g.get(), &n); }},
        {"ExportResource destination",
         [&](IKVXUpnpDevice* d, BSTR t) { return DirectInvoke_ContentDirectory_ExportResource(d, g.get(), t, &n); }},
        {"DestroyObject", [&](IKVXUpnpDevice* d, BSTR t) { return DirectInvoke_ContentDirectory_DestroyObject(d, t); }},
        {"DeleteResource",
         [&](IKVXUpnpDevice* d, BSTR t) { return DirectInvoke_ContentDirectory_DeleteResource(d, t); }},
        {"UpdateObject id",
         [&](IKVXUpnpDevice* d, BSTR t) { return DirectInvoke_ContentDirectory_UpdateObject(d, t, g.get(), g.get()); }},
        {"UpdateObject current",
         [&](IKVXUpnpDevice* d, BSTR t) { return DirectInvoke_ContentDirectory_UpdateObject(d, g.get(), t, g.get()); }},
        {"UpdateObject new",
         [&](IKVXUpnpDevice* d, BSTR t) { return DirectInvoke_ContentDirectory_UpdateObject(d, g.get(), g.get(), t); }},
        {"CreateObject container",
         [&](IKVXUpnpDevice* d, BSTR t) {
             OutText id, result;
             return DirectInvoke_ContentDirectory_CreateObject(d, t, g.get(), &id, &result);
         }},
        {"CreateObject elements",
         [&](IKVXUpnpDevice* d, BSTR t) {
             OutText id, result;
             return DirectInvoke_ContentDirectory_CreateObject(d, g.get(), t, &id, &result);
         }},
        {"ImportResource source",
         [&](IKVXUpnpDevice* d, BSTR t) { return DirectInvoke_ContentDirectory_ImportResource(d, t, g.get(), &n); }},
        {"ImportResource destination",
         [&](IKVXUpnpDevice* d, BSTR t) { return DirectInvoke_ContentDirectory_ImportResource(d, g.get(), t, &n); }},
        {"CreateReference container",
         [&](IKVXUpnpDevice* d, BSTR t) {
             OutText id;
             return DirectInvoke_ContentDirectory_CreateReference(d, t, g.get(), &id);
         }},
        {"CreateReference object",
         [&](IKVXUpnpDevice* d, BSTR t) {
             OutText id;
             return DirectInvoke_ContentDirectory_CreateReference(d, g.get(), t, &id);
         }},
    };
    for (const auto& c : calls) {
        SCOPED_TRACE(c.name);
        // The bad character stands in the middle, alone, at the start and at the end, so a check
        // of just one position would not pass. Below 0x20, XML 1.0 permits only tab, LF and CR.
        for (const char* bad : {"a\x01z", "\x08", "a\x0bz", "\x1b[0m", "z\x1f"}) {
            EXPECT_EQ(c.call(device.get(), B(bad).get()), E_INVALIDARG) << ::testing::PrintToString(bad);
        }
        // The ExportResource and ImportResource entries share n as their output, so this shows
        // that a refused call leaves it alone.
        EXPECT_EQ(n, kUntouched);
    }
    // Counts connections, not requests, so even opening a socket before the argument check would
    // fail the test.
    EXPECT_EQ(server.connections(), 0u) << "nothing was sent";

    server.reply(ok("<s:Envelope/>"));
    EXPECT_EQ(DirectInvoke_ContentDirectory_DestroyObject(device.get(), B("a\tb\r\nc").get()), S_OK);
    ASSERT_EQ(server.requests().size(), 1u);
    // The three characters must arrive as raw bytes, not as character references such as &#13;.
    EXPECT_NE(server.requests()[0].find("<ObjectID>a\tb\r\nc</ObjectID>"), std::string::npos);
}

TEST_F(WorkerTest, DeviceWithoutConnectionManagerSendsNothing)
{
    removeService(kCmType);
    OutText source, sink, ids;
    EXPECT_EQ(DirectInvoke_ConnectionManager_GetProtocolInfo(device.get(), &source, &sink), E_FAIL);
    EXPECT_EQ(DirectInvoke_ConnectionManager_GetCurrentConnectionIDs(device.get(), &ids), E_FAIL);
    ULONG n = 0;
    // The null outputs give E_FAIL here and not E_POINTER, because the missing service ends the
    // call before any output slot is looked at. Passing n three times does no harm, as nothing is
    // written.
    EXPECT_EQ(DirectInvoke_ConnectionManager_GetCurrentConnectionInfo(device.get(), 0, &n, &n, nullptr, nullptr, &n,
                                                                      nullptr, nullptr),
              E_FAIL);
    EXPECT_EQ(server.connections(), 0u);
    EXPECT_EQ(source.value, nullptr);

    // The same device still serves ContentDirectory actions: a missing service fails its own
    // actions and not the device.
    server.reply(ok(envelope("GetSystemUpdateID", kCdType, "<Id>4</Id>")));
    EXPECT_EQ(DirectInvoke_ContentDirectory_GetSystemUpdateID(device.get(), &n), S_OK);
    EXPECT_EQ(n, 4u);
}

TEST_F(WorkerTest, UnusableDeviceFailsAndSendsNothing)
{
    // A null device gives E_FAIL, the same code as a device that cannot be reached, and not
    // E_POINTER.
    EXPECT_EQ(DirectInvoke_ContentDirectory_DestroyObject(nullptr, B("1").get()), E_FAIL);

    record->Removed = true;
    EXPECT_EQ(DirectInvoke_ContentDirectory_DestroyObject(device.get(), B("1").get()), E_FAIL);
    // Cleared again so that the failures below are due to the URL and not to the flag.
    record->Removed = false;

    // An https URL, a host name in place of a numeric address, text that is no URL and an empty
    // string must each be refused.
    for (const char* url : {"https://127.0.0.1:1/ctl", "http://media.local:8200/ctl", "not a url", ""}) {
        record->Services[1]->ControlURL = url;
        EXPECT_EQ(DirectInvoke_ContentDirectory_DestroyObject(device.get(), B("1").get()), E_FAIL) << url;
    }
    // An absent URL is a separate case from the empty string tried above.
    record->Services[1]->ControlURL.reset();
    EXPECT_EQ(DirectInvoke_ContentDirectory_DestroyObject(device.get(), B("1").get()), E_FAIL);
    EXPECT_EQ(server.connections(), 0u);
}

TEST_F(WorkerTest, SilentServerFailsWithinTheBound)
{
    // The server takes the request and never answers, so the timeouts are what ends the call.
    Script silent;
    silent.mode = Script::Mode::Silent;
    server.push(silent);
    platform::HttpExchangeLimits limits;
    // The idle limit is far shorter than the total one. Finishing in under 1,900 ms, below the
    // total of 2,000, shows that the idle limit ended the wait.
    limits.idleTimeout = 300ms;
    limits.totalTimeout = 2'000ms;
    ULONG id = kUntouched;
    const OutSlot out[] = {OutSlot::Number(&id)};
    const auto start = std::chrono::steady_clock::now();
    // Calls runAction directly, since the workers' own signatures have no parameter for limits.
    EXPECT_EQ(runAction(device.get(), kGetSystemUpdateID, {}, out, limits), E_FAIL);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1'900ms);
    EXPECT_EQ(id, kUntouched);
    // The request did arrive, so the failure comes from waiting for the reply and not from
    // connecting.
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(WorkerTest, ArgumentsThatDoNotFitTheShapeAreRefused)
{
    // StopTransferResource takes a number, so a text value has the wrong form even though the
    // count is right.
    const InValue wrongForm[] = {InValue::Text(nullptr)};
    EXPECT_EQ(runAction(device.get(), kStopTransferResource, wrongForm, {}), E_INVALIDARG);
    // This action has one output and no slot is supplied. The mismatch is caught before the
    // exchange, as the connection count below confirms.
    EXPECT_EQ(runAction(device.get(), kGetSystemUpdateID, {}, {}), E_INVALIDARG);
    EXPECT_EQ(server.connections(), 0u);
}

}  // namespace
}  // namespace kvx::soap
