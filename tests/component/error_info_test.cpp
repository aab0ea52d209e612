// Why a method failed, as a host learns it: the error record that GetErrorInfo hands the calling
// thread after each kind of failure, against fake servers on 127.0.0.1 (a SOAP fault on either
// transport, an HTTP status, a refused connection, a reply without its output, a server that has
// left, a refused upload), and the record's life: cleared by the next call, one per thread.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <kvxcps/kvxcps.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "common/device_fixtures.h"
#include "common/error_record.h"
#include "common/fake_http_server.h"
#include "common/isolated_network.h"
#include "common/thread_starts.h"
#include "component/device_object.h"
#include "component/kvxcps_object.h"
#include "platform/com/bstr.h"
#include "platform/com/com_ptr.h"
#include "platform/fd.h"

namespace kvx::component {
namespace {

using test::Record;
using test::takeRecord;
using test::text;

using test::FakeHttpServer;
using ::testing::HasSubstr;

std::string fault(int code, const std::string& description)
{
    const std::string body =
        "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><s:Fault><faultcode>s:Client"
        "</faultcode><faultstring>UPnPError</faultstring><detail><UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\">"
        "<errorCode>" +
        std::to_string(code) + "</errorCode><errorDescription>" + description +
        "</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>";
    return FakeHttpServer::response(500, "Internal Server Error", body);
}

class ErrorRecords : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(CreateKVXCPSInstance(nullptr, IID_IKVXCPS, component.out()), S_OK);
        ASSERT_EQ(CKVXUpnpDevice::Create(device.out()), S_OK);
        com::ComPtr<IKVXUpnpDeviceRecord> access;
        ASSERT_EQ(device->QueryInterface(IID_IKVXUpnpDeviceRecord, access.out()), S_OK);
        access->SetRecord(record.get());
    }
    // Points the device's services at `path` of the fake server.
    void controlAt(const std::string& path)
    {
        for (auto& service : record->Services) service->ControlURL = server.url(path);
    }

    HRESULT browse(const char* objectId)
    {
        BSTR result = nullptr;
        ULONG returned = 0, total = 0, update = 0;
        const HRESULT hr = component->ContentDirectory_Browse(
            device.get(), com::Bstr::fromUtf8(objectId).get(), com::Bstr::fromUtf8("BrowseDirectChildren").get(),
            com::Bstr::fromUtf8("*").get(), 0, 0, nullptr, &result, &returned, &total, &update);
        SysFreeString(result);
        return hr;
    }

    FakeHttpServer server;
    std::shared_ptr<cp::CPMSDevice> record = test::MakeMediaServer("uuid:error-records");
    com::ComPtr<IKVXCPS> component;
    com::ComPtr<IKVXUpnpDevice> device;
};

TEST_F(ErrorRecords, ASoapFaultGivesItsUpnpErrorOnBothTransports)
{
    server.reply("/ctl", fault(701, "No such object"));
    controlAt("/ctl");
    EXPECT_EQ(component->ContentDirectory_DestroyObject(device.get(), com::Bstr::fromUtf8("7").get()), E_FAIL);
    Record destroyed = takeRecord();
    ASSERT_TRUE(destroyed.present);
    EXPECT_EQ(destroyed.description, "DestroyObject failed: 701 No such object");
    EXPECT_EQ(destroyed.upnpCode, 701);
    EXPECT_EQ(destroyed.httpStatus, 500);

    EXPECT_EQ(browse("no-such-id"), E_FAIL);  // Browse goes over the POST client
    const Record browsed = takeRecord();
    EXPECT_EQ(browsed.description, "Browse failed: 701 No such object");
    EXPECT_EQ(browsed.upnpCode, 701);
    EXPECT_EQ(browsed.httpStatus, 500);
    EXPECT_FALSE(takeRecord().present) << "a record is taken once";
}

TEST_F(ErrorRecords, EachKindOfFailureSaysWhy)
{
    // A status without a fault: the status and its reason phrase.
    controlAt("/nowhere");  // the fake server answers 404
    ULONG id = 0;
    EXPECT_EQ(component->ContentDirectory_GetSystemUpdateID(device.get(), &id), E_FAIL);
    Record notFound = takeRecord();
    EXPECT_EQ(notFound.description, "GetSystemUpdateID failed: HTTP 404 Not Found");
    EXPECT_EQ(notFound.httpStatus, 404);
    EXPECT_EQ(notFound.upnpCode, 0);

    // A reply without the output.
    server.serve("/empty", "<s:Envelope><s:Body><u:GetSystemUpdateIDResponse/></s:Body></s:Envelope>");
    controlAt("/empty");
    EXPECT_EQ(component->ContentDirectory_GetSystemUpdateID(device.get(), &id), E_FAIL);
    EXPECT_EQ(takeRecord().description, "GetSystemUpdateID failed: the reply has no Id element");

    // Nothing listens: the connect's errno, on either transport.
    for (auto& service : record->Services) service->ControlURL = "http://127.0.0.1:9/ctl";
    EXPECT_EQ(component->ContentDirectory_GetSystemUpdateID(device.get(), &id), E_FAIL);
    Record refused = takeRecord();
    EXPECT_EQ(refused.systemError, ECONNREFUSED);
    EXPECT_EQ(refused.step, "connect to 127.0.0.1:9");
    EXPECT_EQ(refused.reason, "Connection refused");
    EXPECT_EQ(browse("0"), E_FAIL);
    refused = takeRecord();
    EXPECT_EQ(refused.systemError, ECONNREFUSED);
    EXPECT_EQ(refused.description, "Browse failed: connect to 127.0.0.1:9: Connection refused");

    // A server that has left.
    record->Removed = true;
    EXPECT_EQ(browse("0"), E_FAIL);
    EXPECT_EQ(takeRecord().description, "Browse failed: the server has left the network");
    record->Removed = false;

    // An upload the server does not take: the device declares no DLNA upload.
    EXPECT_EQ(component->UploadFile(device.get(), com::Bstr::fromUtf8("/etc/hostname").get(),
                                    com::Bstr::fromUtf8("t").get(), 1),
              E_FAIL);
    EXPECT_EQ(takeRecord().description, "UploadFile failed: the server declares no DLNA upload (X_DLNACAP)");

    // A download refused before it starts.
    EXPECT_EQ(component->DownloadFile(com::Bstr::fromUtf8("").get(), com::Bstr::fromUtf8("/tmp/x").get()), E_FAIL);
    EXPECT_THAT(takeRecord().description, HasSubstr("DownloadFile failed: the URL is missing, empty"));
}

// Refusals of an argument say which one, on the component and on a device object; a UDN that
// names no server says so; the results stay what they were.
TEST_F(ErrorRecords, ARefusedArgumentIsNamed)
{
    server.serve("/ok",
                 "<s:Envelope><s:Body><u:GetSystemUpdateIDResponse><Id>5</Id>"
                 "</u:GetSystemUpdateIDResponse></s:Body></s:Envelope>");
    controlAt("/ok");
    const com::Bstr control = com::Bstr::fromUtf8("a\x01z");
    const com::Bstr flag = com::Bstr::fromUtf8("BrowseDirectChildren");
    BSTR result = nullptr;
    ULONG n = 0;
    const struct {
        const char* name;
        std::function<HRESULT()> call;
        HRESULT hr;
        const char* description;
    } cases[] = {
        {"Advise", [&] { return component->Advise(nullptr); }, E_POINTER, "Advise failed: piEvent is null"},
        {"UnAdvise", [&] { return component->UnAdvise(nullptr); }, E_POINTER, "UnAdvise failed: piEvent is null"},
        {"PostWindowMessage", [&] { return component->PostWindowMessage(1, 0, 0); }, E_POINTER,
         "PostWindowMessage failed: Open was given no window"},
        {"an output without a place",
         [&] { return component->ContentDirectory_GetSystemUpdateID(device.get(), nullptr); }, E_POINTER,
         "GetSystemUpdateID failed: the out pointer for Id is null"},
        {"an exchange argument XML cannot carry",
         [&] { return component->ContentDirectory_DestroyObject(device.get(), control.get()); }, E_INVALIDARG,
         "DestroyObject failed: the ObjectID argument holds a character that XML cannot carry"},
        {"a socket argument XML cannot carry",
         [&] {
             return component->ContentDirectory_Browse(device.get(), com::Bstr::fromUtf8("0").get(), flag.get(),
                                                       control.get(), 0, 0, nullptr, &result, &n, &n, &n);
         },
         E_INVALIDARG, "Browse failed: the Filter argument holds a character that XML cannot carry"},
        {"an unknown UDN",
         [&] {
             com::ComPtr<IKVXCPS2> two;
             EXPECT_EQ(component->QueryInterface(IID_IKVXCPS2, two.out()), S_OK);
             return two->ContentDirectory_BrowseByUDN(com::Bstr::fromUtf8("uuid:nobody").get(),
                                                      com::Bstr::fromUtf8("0").get(), flag.get(), nullptr, 0, 0,
                                                      nullptr, &result, &n, &n, &n);
         },
         E_FAIL, "Browse failed: no server with the UDN \"uuid:nobody\" was reported"},
        {"a device getter", [&] { return device->GetFriendlyName(nullptr); }, E_POINTER,
         "GetFriendlyName failed: the out pointer is null"},
        {"the icon list", [&] { return device->GetDeviceIconList(nullptr); }, E_POINTER,
         "GetDeviceIconList failed: the out pointer is null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), c.hr);
        EXPECT_EQ(takeRecord().description, c.description);
    }
    SysFreeString(result);
}

TEST_F(ErrorRecords, ACallClearsTheRecordAndEachThreadHasItsOwn)
{
    controlAt("/nowhere");
    ULONG id = 0;
    EXPECT_EQ(component->ContentDirectory_GetSystemUpdateID(device.get(), &id), E_FAIL);
    // Another thread's failure and record are its own.
    std::thread([&] {
        EXPECT_FALSE(takeRecord().present);
        EXPECT_EQ(browse("0"), E_FAIL);
        EXPECT_TRUE(takeRecord().present);
    }).join();
    // A later call that succeeds leaves no record of the earlier failure behind.
    server.serve("/ok",
                 "<s:Envelope><s:Body><u:GetSystemUpdateIDResponse><Id>5</Id>"
                 "</u:GetSystemUpdateIDResponse></s:Body></s:Envelope>");
    controlAt("/ok");
    EXPECT_EQ(component->ContentDirectory_GetSystemUpdateID(device.get(), &id), S_OK);
    EXPECT_EQ(id, 5u);
    EXPECT_FALSE(takeRecord().present);
}

// A UDP socket on port 1900 of every address that shares it with nobody, as a program that
// does not expect other SSDP listeners holds it; invalid when it cannot be bound.
platform::UniqueFd holdSsdpPort()
{
    platform::UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(1900);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (!fd || bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return {};
    return fd;
}

// No local TCP port left to choose, in the test's own network namespace: the range the system
// chooses from narrowed to one port, and that port held by a listener. Undone when it ends.
class NoFreeLocalPort {
public:
    NoFreeLocalPort()
    {
        std::ifstream(kRange) >> low_ >> high_;
        std::ofstream range(kRange);
        if (!(range << kPort << ' ' << kPort << std::flush)) return;
        held_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(kPort);
        local.sin_addr.s_addr = htonl(INADDR_ANY);
        if (held_ && (bind(held_.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
                      listen(held_.get(), 1) != 0))
            held_ = {};
    }
    ~NoFreeLocalPort() { std::ofstream(kRange) << low_ << ' ' << high_; }
    NoFreeLocalPort(const NoFreeLocalPort&) = delete;
    NoFreeLocalPort& operator=(const NoFreeLocalPort&) = delete;
    bool ok() const { return static_cast<bool>(held_); }

private:
    static constexpr const char* kRange = "/proc/sys/net/ipv4/ip_local_port_range";
    static constexpr int kPort = 40000;
    int low_ = 32768, high_ = 60999;
    platform::UniqueFd held_;
};

// Each way Open fails says why: the component or another one is open, the SSDP port is held,
// a thread cannot start; the result stays E_FAIL, and an Open that succeeds leaves no record.
TEST(ErrorRecordsOfOpen, EachRefusedOpenSaysWhy)
{
    KVX_REQUIRE_ISOLATED_NETWORK();  // port 1900 of the test's own, and its searches stay in
    com::ComPtr<IKVXCPS> first, second;
    ASSERT_EQ(CreateKVXCPSInstance(nullptr, IID_IKVXCPS, first.out()), S_OK);
    ASSERT_EQ(CreateKVXCPSInstance(nullptr, IID_IKVXCPS, second.out()), S_OK);

    ASSERT_EQ(first->Open(nullptr), S_OK);
    EXPECT_FALSE(takeRecord().present);
    EXPECT_EQ(first->Open(nullptr), E_FAIL);
    EXPECT_EQ(takeRecord().description, "Open failed: the component is open already (Close it first)");
    EXPECT_EQ(second->Open(nullptr), E_FAIL);
    EXPECT_EQ(takeRecord().description, "Open failed: another component of this process is open");
    first->Close();

    {
        const platform::UniqueFd held = holdSsdpPort();
        ASSERT_TRUE(held);
        EXPECT_EQ(second->Open(nullptr), E_FAIL);
        const Record record = takeRecord();
        EXPECT_EQ(record.description, "Open failed: open the SSDP socket on port 1900: Address already in use");
        EXPECT_EQ(record.step, "open the SSDP socket on port 1900");
        EXPECT_EQ(record.systemError, EADDRINUSE);
    }
    {
        // Without its event server the component would find servers and never hear from them.
        const NoFreeLocalPort noPort;
        ASSERT_TRUE(noPort.ok());
        EXPECT_EQ(second->Open(nullptr), E_FAIL);
        const Record record = takeRecord();
        EXPECT_EQ(record.description, "Open failed: open the event server's socket: Address already in use");
        EXPECT_EQ(record.systemError, EADDRINUSE);
    }
    {
        test::FailingThreadStarts starts;
        ASSERT_TRUE(starts.failFromNow());
        EXPECT_EQ(second->Open(nullptr), E_FAIL);
        starts.restore();
        const Record record = takeRecord();
        EXPECT_EQ(record.step, "start the control-point thread");
        EXPECT_NE(record.systemError, 0);
        EXPECT_THAT(record.description, HasSubstr("Open failed: start the control-point thread: "));
    }
    ASSERT_EQ(second->Open(nullptr), S_OK) << "nothing of the failed starts is left behind";
    second->Close();
}

// A host that loaded the module itself finds its GetErrorInfo through any of its objects.
TEST(ErrorRecordsOfAModule, GetErrorInfoOfFindsTheModulesRecord)
{
    void* component = nullptr;
    ASSERT_EQ(kvxcps::CreateInstanceFromModule(KVX_MODULE_PATH, CLSID_KVXCPS, nullptr, IID_IKVXCPS, &component), S_OK);
    IKVXCPS* kvx = static_cast<IKVXCPS*>(component);
    ULONG id = 0;
    EXPECT_EQ(kvx->ContentDirectory_GetSystemUpdateID(nullptr, &id), E_FAIL);
    IErrorInfo* info = nullptr;
    ASSERT_EQ(kvxcps::GetErrorInfoOf(kvx, &info), S_OK);
    BSTR description = nullptr;
    ASSERT_EQ(info->GetDescription(&description), S_OK);
    EXPECT_EQ(text(description), "GetSystemUpdateID failed: no device was given");
    info->Release();
    kvx->Release();
}

}  // namespace
}  // namespace kvx::component
