// The per-thread failure record and the reading of SOAP faults, on the faults that minidlna,
// gerbera and rygel really send; and the record as hosts get it, through GetErrorInfo.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <kvxcps/kvxcps.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/device_fixtures.h"
#include "component/device_object.h"
#include "http/failure.h"
#include "http/post_client.h"
#include "http/support/scripted_server.h"
#include "platform/com/bstr.h"
#include "platform/com/com_ptr.h"
#include "platform/fd.h"
#include "soap/action_table.h"

namespace kvx::http {
namespace {

// Loads a recorded reply from the test data and returns what follows the blank line that ends its
// head. A file that cannot be read, or one without that blank line, gives an empty string.
// ReadSoapFault finds no fault in an empty string, so a missing file fails the test instead of
// passing unnoticed.
std::string replyBody(const std::string& file)
{
    std::ifstream in(std::string(KVX_TEST_DATA) + "/" + file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string reply = text.str();
    const std::size_t body = reply.find("\r\n\r\n");
    return body == std::string::npos ? std::string() : reply.substr(body + 4);
}

// Each recorded fault must give up its code and description separately, and also the two joined by
// a space as the reason, such as "501 Action Failed".
TEST(Failure, ReadsTheUpnpErrorOfEachServersFault)
{
    const struct {
        const char* file;
        int32_t code;
        const char* description;
    } cases[] = {
        {"soap/minidlna-fault-Browse-bad-objectid.resp", 701, "No such object error"},
        {"soap/rygel-fault-Browse-bad-objectid.resp", 701, "No such object"},
        {"soap/gerbera-fault-Search-audio.resp", 501, "Action Failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::optional<Failure> fault = ReadSoapFault(replyBody(c.file));
        ASSERT_TRUE(fault);
        EXPECT_EQ(fault->upnpErrorCode, c.code);
        EXPECT_EQ(fault->upnpErrorDescription, c.description);
        EXPECT_EQ(fault->reason, std::to_string(c.code) + " " + c.description);
    }
}

// Three degrees of fault are told apart. Text that holds no SOAP fault gives no record at all. A
// fault without a UPnPError gives a record whose reason comes from the faultstring. A UPnPError
// whose code is not wholly a number keeps that text in the reason, so "7x" is not read as 7.
TEST(Failure, ABodyThatIsNoUpnpFaultSaysSo)
{
    EXPECT_FALSE(ReadSoapFault(""));
    EXPECT_FALSE(ReadSoapFault("<html>Not Found</html>"));
    EXPECT_FALSE(ReadSoapFault("not xml"));
    const std::optional<Failure> bare = ReadSoapFault(
        "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><s:Fault><faultcode>s:Server"
        "</faultcode><faultstring>Out of cheese</faultstring></s:Fault></s:Body></s:Envelope>");
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->upnpErrorCode);
    EXPECT_EQ(bare->reason, "SOAP fault: Out of cheese");
    const std::optional<Failure> odd = ReadSoapFault(
        "<Envelope><Body><Fault><detail><UPnPError><errorCode>7x</errorCode></UPnPError></detail></Fault></Body>"
        "</Envelope>");
    ASSERT_TRUE(odd);
    EXPECT_FALSE(odd->upnpErrorCode);
    EXPECT_EQ(odd->reason, "SOAP fault with errorCode \"7x\"");
}

// The lowest layer notes the cause first, and later notes must not replace it. NoteFailedCall
// still adds the name of the call, which is why the description starts with "Browse failed" and
// then gives the connect step and its reason.
TEST(Failure, TheFirstNoteOfAFailureWinsAndBelongsToItsThread)
{
    // The record belongs to the thread and outlives a test, so one left over from earlier would
    // win over the notes below.
    ClearFailure();
    NoteFailure(SystemFailure(ECONNREFUSED), "connect to 10.0.0.1:80");
    NoteFailure(ProtocolFailure("no reply"), "Browse");  // an upper layer adds nothing
    NoteFailedCall("Browse", E_FAIL);
    ASSERT_TRUE(CurrentFailure());
    EXPECT_EQ(DescribeFailure(*CurrentFailure()), "Browse failed: connect to 10.0.0.1:80: Connection refused");
    EXPECT_EQ(CurrentFailure()->systemError, ECONNREFUSED);
    // A fresh thread starts without a record even while this one holds one. The join comes before
    // TakeFailure, so the two checks cannot overlap.
    std::thread([] { EXPECT_FALSE(CurrentFailure()); }).join();
    EXPECT_TRUE(TakeFailure());
    EXPECT_FALSE(CurrentFailure());
    EXPECT_EQ(DescribeFailure(HttpStatusFailure(404, "Not Found")), "HTTP 404 Not Found");
}

// Takes over the string: it is freed here, so a value must be passed once and not used afterwards.
// A null prints as "(null)", which keeps it apart from an empty string in the comparisons.
std::string text(BSTR value)
{
    std::string out = value ? com::utf8FromBstr(value) : "(null)";
    SysFreeString(value);
    return out;
}

// Follows one record from the failing layer to the host: it is noted, named after the call,
// fetched once through GetErrorInfo, and then read through both interfaces of the returned object.
TEST(Failure, HostsGetTheRecordAsIErrorInfoOnce)
{
    // Starts as a non-null junk value, so the null check below proves that GetErrorInfo wrote to
    // it.
    IErrorInfo* none = reinterpret_cast<IErrorInfo*>(1);
    ClearFailure();
    EXPECT_EQ(GetErrorInfo(0, &none), S_FALSE);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(GetErrorInfo(0, nullptr), E_POINTER);

    NoteFailure(UpnpFailure(701, "No such object"));
    NoteFailedCall("Browse", E_FAIL);
    IErrorInfo* info = nullptr;
    // A nonzero reserved argument is refused without using up the record, since the next call
    // still receives it.
    EXPECT_EQ(GetErrorInfo(1, &info), E_INVALIDARG);
    ASSERT_EQ(GetErrorInfo(0, &info), S_OK);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(GetErrorInfo(0, &none), S_FALSE) << "taking the record clears it";
    BSTR value = nullptr;
    ASSERT_EQ(info->GetDescription(&value), S_OK);
    EXPECT_EQ(text(value), "Browse failed: 701 No such object");
    ASSERT_EQ(info->GetSource(&value), S_OK);
    EXPECT_EQ(text(value), "KVXCPS.KVXCPS");
    GUID guid{};
    ASSERT_EQ(info->GetGUID(&guid), S_OK);
    EXPECT_TRUE(guid == IID_IKVXCPS);

    IKVXErrorInfo* parts = nullptr;
    // The second interface belongs to the same object and adds a reference. That makes two, so the
    // releases at the end must return 1 and then 0.
    ASSERT_EQ(info->QueryInterface(IID_IKVXErrorInfo, reinterpret_cast<void**>(&parts)), S_OK);
    LONG code = 0;
    ASSERT_EQ(parts->GetUpnpError(&code, &value), S_OK);
    EXPECT_EQ(code, 701);
    EXPECT_EQ(text(value), "No such object");
    ASSERT_EQ(parts->GetStep(&value), S_OK);
    EXPECT_EQ(text(value), "Browse");
    // The failure was a UPnP error, so it has no HTTP status and no system error. Both getters
    // answer S_FALSE and must still clear their outputs; the 7 makes that visible, as does
    // `value`, which still holds the pointer freed by the last text() call.
    LONG status = 7;
    EXPECT_EQ(parts->GetHttpStatus(&status, &value), S_FALSE);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(value, nullptr);
    LONG error = 7;
    EXPECT_EQ(parts->GetSystemError(&error), S_FALSE);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(parts->Release(), 1u);
    EXPECT_EQ(info->Release(), 0u);
}

using namespace std::chrono_literals;
using test::ScriptedServer;

// A port on 127.0.0.1 whose listener never takes a connection: its accept queue is full, so the
// kernel drops further handshakes and a connect waits until its bound ends it.
class DeafPort {
public:
    // Binds to port 0 so that the kernel picks a free port, and getsockname writes that port back
    // into `address` for the fillers to connect to. If a step fails, port_ stays 0, which the test
    // asserts against.
    DeafPort()
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        listener_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener_.get(), 0) != 0 ||
            getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        port_ = ntohs(address.sin_port);
        for (auto& filler : fillers_) {
            // Non-blocking, because a filler that finds the queue full would otherwise hang in
            // connect just as the client under test is meant to.
            filler.reset(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
            connect(filler.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
        }
        std::this_thread::sleep_for(50ms);  // the first handshakes fill the queue
    }
    uint16_t port() const { return port_; }

private:
    platform::UniqueFd listener_;
    // Kept as members so that the queue stays full for as long as the object lives.
    platform::UniqueFd fillers_[3];
    uint16_t port_ = 0;
};

// One call over each SOAP transport with the given bounds; the thread's record afterwards.
struct Bounds {
    // The cases fill these by position, so the order connect, idle, total matters.
    platform::Duration connect, idle, total;
};

// Runs GetSystemUpdateID on a device whose services all point at `controlUrl`, so it does not
// matter which of them the action picks. If the device cannot be set up the result is empty, which
// the caller's assertion reports. `record` is declared before the interfaces that were given its
// pointer, so it is destroyed after them.
std::optional<Failure> callOverExchange(const std::string& controlUrl, const Bounds& bounds)
{
    ClearFailure();
    std::shared_ptr<cp::CPMSDevice> record = test::MakeMediaServer("uuid:time-bounds");
    for (auto& service : record->Services) service->ControlURL = controlUrl;
    com::ComPtr<IKVXUpnpDevice> device;
    com::ComPtr<IKVXUpnpDeviceRecord> access;
    if (FAILED(component::CKVXUpnpDevice::Create(device.out())) ||
        FAILED(device->QueryInterface(IID_IKVXUpnpDeviceRecord, access.out())))
        return std::nullopt;
    access->SetRecord(record.get());
    ULONG id = 0;
    const soap::OutSlot out[] = {soap::OutSlot::Number(&id)};
    platform::HttpExchangeLimits limits;
    limits.connectTimeout = bounds.connect;
    limits.idleTimeout = bounds.idle;
    limits.totalTimeout = bounds.total;
    EXPECT_EQ(soap::runAction(device.get(), soap::kGetSystemUpdateID, {}, out, limits), E_FAIL);
    return CurrentFailure();
}

// Sends with the POST client directly. When the head arrives in time the send succeeds, and the
// wait then runs out while the body is read.
std::optional<Failure> callOverPostClient(const std::string& controlUrl, const Bounds& bounds)
{
    ClearFailure();
    auto context = std::make_unique<HttpPostContext>();
    std::memset(static_cast<void*>(context.get()), 0, sizeof *context);
    const char header[] = "SOAPACTION: \"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"";
    const char body[] = "<s:Envelope/>";
    const int sent = HttpPostSend(context.get(), controlUrl.c_str(), header, std::strlen(header), body,
                                  std::strlen(body), {bounds.connect, bounds.idle, bounds.total});
    // HttpPostReadBody answers kPostOk for a body that broke off, so the short size and the
    // thread's record are what tell of the failure.
    if (sent == kPostOk) {
        HttpPostBody reply;
        EXPECT_EQ(HttpPostReadBody(context.get(), reply, 1 << 20), kPostOk);
        EXPECT_LT(reply.size, 100u) << "the body is cut short";
    }
    // The record is kept apart from the context, so it survives this reset and can be returned
    // afterwards.
    HttpPostReset(context.get());
    return CurrentFailure();
}

// A wait that runs out says which one, with its bound, on either transport: the connect, the
// server's silence (before the head, or within the body), the whole exchange's time.
TEST(Failure, EachWaitThatRunsOutSaysWhichWithItsBound)
{
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 100\r\n\r\n";
    ScriptedServer::Script trickle = ScriptedServer::Whole(head);
    // One hundred bytes 40 ms apart would take about 4 s. Each gap is far below the idle bound of
    // 1000 ms, so the total bound of 400 ms is the one that ends the exchange.
    for (int i = 0; i < 100; ++i) trickle.parts.push_back({"x", 40ms});
    // In each case the bound under test is the shortest by a wide margin, for example 300 ms of
    // idle time against 1000 ms to connect and 5000 ms in total. The reason can then name just
    // that wait.
    const struct {
        const char* name;
        ScriptedServer::Script script;  // none: a port that never takes the connection
        Bounds bounds;
        std::string reason;
        bool connecting;
    } cases[] = {
        {"never connected", {}, {300ms, 5000ms, 5000ms}, "no connection within 300 ms", true},
        {"silent",
         {{}, ScriptedServer::Ending::Hold, true},
         {1000ms, 300ms, 5000ms},
         "the server sent nothing for 300 ms",
         false},
        {"silent within the body",
         {{{head + "<s:Env", 0ms}}, ScriptedServer::Ending::Hold, true},
         {1000ms, 300ms, 5000ms},
         "the server sent nothing for 300 ms",
         false},
        {"trickling", trickle, {1000ms, 1000ms, 400ms}, "the exchange took over 400 ms", false},
    };
    for (const auto& c : cases) {
        for (const bool exchange : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (exchange ? " over the exchange" : " over the POST client"));
            DeafPort deaf;
            ScriptedServer server;
            server.setScript(c.script);
            const uint16_t port = c.connecting ? deaf.port() : server.port();
            ASSERT_NE(port, 0);
            const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/ctl";
            const std::optional<Failure> failure =
                exchange ? callOverExchange(url, c.bounds) : callOverPostClient(url, c.bounds);
            ASSERT_TRUE(failure);
            EXPECT_EQ(failure->reason, c.reason);
            EXPECT_EQ(failure->step,
                      (c.connecting ? "connect to 127.0.0.1:" : "exchange with 127.0.0.1:") + std::to_string(port));
            // A connect that runs out is recorded as ETIMEDOUT. The idle and total bounds are the
            // client's own limits, so there is no system error to report for them.
            EXPECT_EQ(failure->systemError, c.connecting ? std::optional<int32_t>(ETIMEDOUT) : std::nullopt);
        }
    }
}

}  // namespace
}  // namespace kvx::http
