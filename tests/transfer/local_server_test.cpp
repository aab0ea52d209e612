// The server on this machine: RegisterLocalServer against a fake server on 127.0.0.1 (its
// messages, the whole description read and the device reported as local), and the three local
// ContentDirectory methods with the exact requests they send.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/fake_http_server.h"
#include "common/isolated_network.h"
#include "common/log_capture.h"
#include "component/kvxcps_object.h"
#include "platform/com/bstr.h"
#include "platform/com/com_ptr.h"
#include "transfer/support/transfer_sink.h"
#include "transfer/transfer.h"

namespace kvx::xfer {
namespace {

using namespace std::chrono_literals;
using test::FakeHttpServer;

// The first five characters are "uuid:", so kUdn + 5 is the bare identifier that the registration
// test waits for.
constexpr char kUdn[] = "uuid:6c6f6361-6c00-4000-8000-000000000018";

// A MediaServer whose description is far beyond 4096 bytes before its service list, so that a
// description cut at 4096 bytes would be no document at all.
std::string longDescription()
{
    // The filler also stands ahead of the UDN, so a read that stopped at 4096 bytes would end
    // inside the run of 'd' and lose both the identifier and the closing tags.
    return std::string(
               "<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><specVersion><major>1"
               "</major><minor>0</minor></specVersion><device><deviceType>urn:schemas-upnp-org:device:"
               "MediaServer:1</deviceType><friendlyName>Local server</friendlyName><modelDescription>") +
           std::string(6000, 'd') + "</modelDescription><UDN>" + kUdn +
           "</UDN><serviceList><service><serviceType>urn:schemas-upnp-org:service:ContentDirectory:1</serviceType>"
           "<serviceId>urn:upnp-org:serviceId:ContentDirectory</serviceId><controlURL>/control/ContentDirectory"
           "</controlURL><eventSubURL>/event/ContentDirectory</eventSubURL><SCPDURL>/cds.xml</SCPDURL></service>"
           "</serviceList></device></root>";
}

// Served at /cds.xml, the path the description names as SCPDURL; the two must be changed together.
constexpr char kScpd[] =
    "<?xml version=\"1.0\"?><scpd xmlns=\"urn:schemas-upnp-org:service-1-0\"><specVersion><major>1</major><minor>0"
    "</minor></specVersion><actionList><action><name>Browse</name></action></actionList><serviceStateTable>"
    "<stateVariable sendEvents=\"yes\"><name>SystemUpdateID</name><dataType>ui4</dataType></stateVariable>"
    "</serviceStateTable></scpd>";

// One reply that serves all three actions: the outputs of a list and the search capabilities.
constexpr char kActionReply[] =
    "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
    "<u:BrowseResponse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\"><Result>&lt;DIDL-Lite/&gt;"
    "</Result><NumberReturned>1</NumberReturned><TotalMatches>2</TotalMatches><UpdateID>3</UpdateID>"
    "<SearchCaps>dc:title,upnp:class</SearchCaps></u:BrowseResponse></s:Body></s:Envelope>";

// EXPECT_EQ and not ASSERT_EQ, because a gtest ASSERT can only return from a function without a
// result. A failed creation is recorded and the pointer is returned all the same.
com::ComPtr<IKVXCPSLocal> makeLocal()
{
    com::ComPtr<IKVXCPSLocal> local;
    EXPECT_EQ(component::CreateKVXCPSInstance(nullptr, IID_IKVXCPSLocal, local.out()), S_OK);
    return local;
}

// A port on 127.0.0.1 where nothing listens.
int32_t deadPort()
{
    // The port number is copied into the return value before probe is destroyed at the end of the
    // function, so the caller gets a number whose server has already gone.
    FakeHttpServer probe;
    return probe.port();
}

TEST(RegisterLocalServer, FailedDownloadPrintsBothMessagesAndKeepsThePort)
{
    auto local = makeLocal();
    const int32_t port = deadPort();
    test::LogCapture log;
    EXPECT_EQ(local->RegisterLocalServer(port, 0), E_FAIL);
    // The whole captured text is compared: first the code of the download that could not connect,
    // then the line for the failed step. Any further output would fail the test.
    EXPECT_EQ(log.take(), ">>> PHD_issueDownloadRequest fail -4\n\n>>> FAIL -201 <<<\n");

    // The port was kept: a Browse addresses it and fails to connect.
    com::Bstr id(com::bstrFromUtf8("0"));
    com::Bstr flag(com::bstrFromUtf8("BrowseDirectChildren"));
    BSTR result = nullptr;
    ULONG returned = 9, total = 9, update = 9;
    EXPECT_EQ(local->LocalContentDirectory_Browse(nullptr, id.get(), flag.get(), nullptr, 0, 10, nullptr, &result,
                                                  &returned, &total, &update),
              E_FAIL);
    EXPECT_EQ(result, nullptr);
}

TEST(RegisterLocalServer, HttpErrorIsAFailedStep)
{
    FakeHttpServer server;  // answers 404 to "/"
    test::LogCapture log;
    EXPECT_EQ(RegisterLocalServer(server.port()), E_FAIL);
    // The server did answer, so the download code differs from the refused connection (-8 and not
    // -4), while the line for the step stays the same.
    EXPECT_EQ(log.take(), ">>> PHD_issueDownloadRequest fail -8\n\n>>> FAIL -201 <<<\n");
    ASSERT_EQ(server.requests().size(), 1u);
    // rfind with position 0 can match only at the start, so a result of 0 means that the request
    // begins with this text. The lines after Host are left open.
    EXPECT_EQ(
        server.requests()[0].rfind("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n", 0),
        0u)
        << server.requests()[0];
}

// With the control point running, the whole description is read and the server is reported as
// a local device (18).
TEST(RegisterLocalServer, EntersTheServerAsALocalDevice)
{
    KVX_REQUIRE_ISOLATED_NETWORK();
    FakeHttpServer server;
    server.serve("/", longDescription());
    server.serve("/cds.xml", kScpd);
    auto local = makeLocal();
    test::TransferSink sink;
    // The sink is attached before Open and before the registration, so a report made by either is
    // recorded.
    ASSERT_EQ(local->Advise(&sink), S_OK);
    ASSERT_EQ(local->Open(nullptr), S_OK);
    // Capture starts after Open, which keeps the output of Open out of the comparison below.
    test::LogCapture log;
    // The device report may arrive before or after this call returns. Both are covered, because
    // waitFor looks through the lines already recorded before it sleeps.
    const HRESULT hr = local->RegisterLocalServer(server.port(), 12345);
    EXPECT_EQ(log.takeOwn(), "\n>>> OK <<<\n");
    EXPECT_EQ(hr, S_OK);
    // The device object gives its UDN without the "uuid:" prefix.
    EXPECT_TRUE(sink.waitFor(std::string("device 18 ") + (kUdn + 5), 10s)) << ::testing::PrintToString(sink.lines());
    // Closed while the sink and the fake server are still in scope.
    local->Close();
}

// A fake local server whose control path answers every action with kActionReply.
std::unique_ptr<FakeHttpServer> localServer(int status = 200)
{
    auto server = std::make_unique<FakeHttpServer>();
    // The body is the same for every status. With status 500 it still holds all the outputs, so a
    // method that ignored the status would find its value and the failure test would notice.
    server->reply("/control/ContentDirectory",
                  FakeHttpServer::response(status, status == 200 ? "OK" : "Error", kActionReply));
    return server;
}

// The one request received: the fixed control path, the action's SOAPACTION line, `argument`.
void expectRequest(const FakeHttpServer& server, const std::string& action, const std::string& argument)
{
    // This also guards the index below. A failed ASSERT leaves only this helper, not the test that
    // called it.
    ASSERT_EQ(server.requests().size(), 1u);
    const std::string request = server.requests()[0];
    EXPECT_EQ(request.rfind("POST /control/ContentDirectory HTTP/1.1\r\n", 0), 0u) << request;
    EXPECT_NE(request.find("SOAPACTION: \"urn:schemas-upnp-org:service:ContentDirectory:1#" + action + "\"\r\n"),
              std::string::npos)
        << request;
    // The argument is looked for anywhere in the request, so callers pass text with its tags or
    // opening bracket to tie it to the right element.
    EXPECT_NE(request.find(argument), std::string::npos) << request;
}

TEST(LocalMethods, BrowseAndSearchReadTheListOutputs)
{
    // The ampersand here and the quotes in the criteria are characters that must be escaped on the
    // way into the request.
    com::Bstr id(com::bstrFromUtf8("64$1 & more"));
    com::Bstr flag(com::bstrFromUtf8("BrowseDirectChildren"));
    com::Bstr criteria(com::bstrFromUtf8("dc:title contains \"x\""));
    for (const bool search : {false, true}) {
        SCOPED_TRACE(search ? "Search" : "Browse");
        // A new server for each pass, since expectRequest demands exactly one received request.
        const auto server = localServer();
        BSTR result = nullptr;
        ULONG returned = 0, total = 0, update = 0;
        // The two calls differ only in the third argument: the criteria for a search, the browse
        // flag for a browse.
        const HRESULT hr = search ? LocalSearch(server->port(), id.get(), criteria.get(), nullptr, 0, 10, nullptr,
                                                &result, &returned, &total, &update)
                                  : LocalBrowse(server->port(), id.get(), flag.get(), nullptr, 0, 10, nullptr, &result,
                                                &returned, &total, &update);
        ASSERT_EQ(hr, S_OK);
        // The reply carries the list as &lt;DIDL-Lite/&gt;, so one level of escaping has to be
        // removed to get this text.
        EXPECT_EQ(com::utf8FromBstr(result), "<DIDL-Lite/>");
        EXPECT_EQ(returned, 1u);
        EXPECT_EQ(total, 2u);
        EXPECT_EQ(update, 3u);
        // The string belongs to the caller, and result is declared anew in the next pass.
        SysFreeString(result);
        if (search) {
            expectRequest(*server, "Search", "<SearchCriteria>dc:title contains &quot;x&quot;</SearchCriteria>");
        } else {
            expectRequest(*server, "Browse", "<ObjectID>64$1 &amp; more</ObjectID>");
        }
    }
}

TEST(LocalMethods, TextArgumentsXmlCannotCarryAreRefusedBeforeSending)
{
    const auto server = localServer();
    // The escape ends at z, which is no hex digit, so the text is a, U+0001, z. XML 1.0 has no way
    // to write U+0001, not even as a character reference, so escaping cannot help as it does for
    // an ampersand.
    com::Bstr bad(com::bstrFromUtf8("a\x01z"));
    com::Bstr good(com::bstrFromUtf8("0"));
    BSTR result = nullptr;
    ULONG returned = 0, total = 0, update = 0;
    // The bad text is the object id here and the search criteria in the next call, so both
    // argument positions are covered.
    EXPECT_EQ(LocalBrowse(server->port(), bad.get(), good.get(), nullptr, 0, 10, nullptr, &result, &returned, &total,
                          &update),
              E_INVALIDARG);
    EXPECT_EQ(LocalSearch(server->port(), good.get(), bad.get(), nullptr, 0, 10, nullptr, &result, &returned, &total,
                          &update),
              E_INVALIDARG);
    EXPECT_EQ(result, nullptr);
    EXPECT_TRUE(server->requests().empty());
}

TEST(LocalMethods, GetSearchCapabilities)
{
    const auto server = localServer();
    BSTR caps = nullptr;
    // The shared reply names its element BrowseResponse, so this passes only because SearchCaps is
    // read without insisting on a GetSearchCapabilitiesResponse around it.
    ASSERT_EQ(LocalGetSearchCapabilities(server->port(), &caps), S_OK);
    EXPECT_EQ(com::utf8FromBstr(caps), "dc:title,upnp:class");
    SysFreeString(caps);
    // The tag is left open on purpose: whatever attributes follow the name, such as the namespace,
    // do not matter.
    expectRequest(*server, "GetSearchCapabilities", "<u:GetSearchCapabilities");
}

TEST(LocalMethods, FaultAndNoServerFail)
{
    const auto server = localServer(500);
    BSTR caps = nullptr;
    // SearchCaps is present in this reply too, so the failure comes from the status alone and caps
    // must stay null.
    EXPECT_EQ(LocalGetSearchCapabilities(server->port(), &caps), E_FAIL);
    EXPECT_EQ(caps, nullptr);
    EXPECT_EQ(LocalGetSearchCapabilities(0, &caps), E_FAIL) << "before any registration the port is 0";
    EXPECT_EQ(caps, nullptr);
}

}  // namespace
}  // namespace kvx::xfer
