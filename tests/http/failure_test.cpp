// The per-thread failure record and the reading of SOAP faults, on the faults that minidlna,
// gerbera and rygel really send; and the record as hosts get it, through GetErrorInfo.
#include <gtest/gtest.h>

#include <kvxcps/kvxcps.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "http/failure.h"
#include "platform/com/bstr.h"

namespace kvx::http {
namespace {

std::string replyBody(const std::string& file)
{
    std::ifstream in(std::string(KVX_TEST_DATA) + "/" + file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string reply = text.str();
    const std::size_t body = reply.find("\r\n\r\n");
    return body == std::string::npos ? std::string() : reply.substr(body + 4);
}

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

TEST(Failure, TheFirstNoteOfAFailureWinsAndBelongsToItsThread)
{
    ClearFailure();
    NoteFailure(SystemFailure(ECONNREFUSED), "connect to 10.0.0.1:80");
    NoteFailure(ProtocolFailure("no reply"), "Browse");  // an upper layer adds nothing
    NoteFailedCall("Browse", E_FAIL);
    ASSERT_TRUE(CurrentFailure());
    EXPECT_EQ(DescribeFailure(*CurrentFailure()), "Browse failed: connect to 10.0.0.1:80: Connection refused");
    EXPECT_EQ(CurrentFailure()->systemError, ECONNREFUSED);
    std::thread([] { EXPECT_FALSE(CurrentFailure()); }).join();
    EXPECT_TRUE(TakeFailure());
    EXPECT_FALSE(CurrentFailure());
    EXPECT_EQ(DescribeFailure(HttpStatusFailure(404, "Not Found")), "HTTP 404 Not Found");
}

std::string text(BSTR value)
{
    std::string out = value ? com::utf8FromBstr(value) : "(null)";
    SysFreeString(value);
    return out;
}

TEST(Failure, HostsGetTheRecordAsIErrorInfoOnce)
{
    IErrorInfo* none = reinterpret_cast<IErrorInfo*>(1);
    ClearFailure();
    EXPECT_EQ(GetErrorInfo(0, &none), S_FALSE);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(GetErrorInfo(0, nullptr), E_POINTER);

    NoteFailure(UpnpFailure(701, "No such object"));
    NoteFailedCall("Browse", E_FAIL);
    IErrorInfo* info = nullptr;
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
    ASSERT_EQ(info->QueryInterface(IID_IKVXErrorInfo, reinterpret_cast<void**>(&parts)), S_OK);
    LONG code = 0;
    ASSERT_EQ(parts->GetUpnpError(&code, &value), S_OK);
    EXPECT_EQ(code, 701);
    EXPECT_EQ(text(value), "No such object");
    ASSERT_EQ(parts->GetStep(&value), S_OK);
    EXPECT_EQ(text(value), "Browse");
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

}  // namespace
}  // namespace kvx::http
