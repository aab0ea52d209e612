// A media server whose description names its host (URLBase and service URLs under a name, not
// an address), found in a network namespace of the test's own whose hosts file knows that
// name: `ip netns exec` puts /etc/netns/NAME/hosts in the place of /etc/hosts for the command
// it runs. The outer test makes the namespace and its hosts file and runs the inner test in it;
// the inner one checks that the server is entered, that an action and a Browse are answered,
// that its service is subscribed, and that a download from a URL with the name works.
#include <gtest/gtest.h>

#include <limits.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "common/fake_http_server.h"
#include "common/fake_ssdp_device.h"
#include "common/isolated_network.h"
#include "component/kvxcps_object.h"
#include "component/support/recording_sink.h"
#include "platform/com/bstr.h"
#include "platform/com/com_ptr.h"
#include "platform/com/utf.h"

namespace kvx::component {
namespace {

using namespace std::chrono_literals;

// Set in the environment of the inner run.
constexpr char kInnerVariable[] = "KVX_NAMED_HOSTS_INNER";
constexpr char kServerName[] = "mediaserver.lan";
constexpr char kServerAddress[] = "10.200.14.2";
const char kUdn[] = "0a1b2c3d-0000-4000-8000-00000000a4e0";

std::string description(uint16_t port)
{
    const std::string base = std::string("http://") + kServerName + ":" + std::to_string(port) + "/";
    return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><URLBase>" + base +
           "</URLBase><device><deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType>"
           "<friendlyName>Named</friendlyName><UDN>uuid:" +
           kUdn +
           "</UDN><serviceList><service>"
           "<serviceType>urn:schemas-upnp-org:service:ContentDirectory:1</serviceType>"
           "<serviceId>urn:upnp-org:serviceId:ContentDirectory</serviceId><SCPDURL>cds.xml</SCPDURL>"
           "<controlURL>ctl</controlURL><eventSubURL>" +
           base + "evt</eventSubURL></service></serviceList></device></root>";
}

constexpr char kUpdateIdReply[] =
    "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
    "<u:GetSystemUpdateIDResponse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\"><Id>42</Id>"
    "</u:GetSystemUpdateIDResponse></s:Body></s:Envelope>";

bool anyRequestStarts(const test::FakeHttpServer& server, const std::string& start)
{
    for (const std::string& request : server.requests())
        if (request.rfind(start, 0) == 0) return true;
    return false;
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs inside the namespace that NamedHosts.AServerUnderAHostNameIsEnteredAndServed makes.
TEST(NamedHostsInner, AServerUnderAHostNameIsEnteredAndServed)
{
    if (!std::getenv(kInnerVariable)) GTEST_SKIP() << "runs inside the namespace of the outer test";
    ASSERT_EQ(test::Run("ip link set lo up && ip link set lo multicast on"), 0);
    ASSERT_TRUE(test::AddVethPair("nh0", "nh1", "10.200.14.1/24", std::string(kServerAddress) + "/24"));

    test::FakeHttpServer http(kServerAddress);
    http.serve("/desc.xml", description(http.port()));
    http.serve("/cds.xml", "<scpd xmlns=\"urn:schemas-upnp-org:service-1-0\"/>");
    http.serve("/ctl", kUpdateIdReply);
    http.reply("/evt", "HTTP/1.1 200 OK\r\nSID: uuid:named-1\r\nTIMEOUT: Second-1800\r\nContent-Length: 0\r\n\r\n");
    const std::string media = "named host media bytes";
    http.serve("/media.bin", media, "application/octet-stream");
    test::FakeSsdpDevice ssdp(kServerAddress, kUdn, http.url("/desc.xml"));  // LOCATION: the address
    ASSERT_TRUE(ssdp.ok());

    const std::string path =
        (std::filesystem::path(::testing::TempDir()) / ("kvx_named_" + std::to_string(::getpid()) + ".bin")).string();
    test::RecordingSink sink;
    {
        com::ComPtr<IKVXCPS> component;
        ASSERT_EQ(CreateKVXCPSInstance(nullptr, IID_IKVXCPS, component.out()), S_OK);
        component->Advise(&sink);
        ASSERT_EQ(component->Open(nullptr), S_OK);
        ASSERT_TRUE(sink.waitFor(std::string("device 1 ") + kUdn, 15s)) << ::testing::PrintToString(sink.lines());
        EXPECT_EQ(http.requestCount("/cds.xml"), 1u) << "the SCPD was fetched by the name";
        IKVXUpnpDevice* device = sink.deviceAt(0);
        ASSERT_NE(device, nullptr);

        ULONG id = 0;
        EXPECT_EQ(component->ContentDirectory_GetSystemUpdateID(device, &id), S_OK);
        EXPECT_EQ(id, 42u);
        EXPECT_TRUE(anyRequestStarts(http, "POST /ctl HTTP/1.1\r\n"));

        EXPECT_TRUE(waitUntil([&] { return anyRequestStarts(http, "SUBSCRIBE /evt HTTP/1.1\r\n"); }, 10s))
            << "the service was subscribed at the address of its name";

        const std::string url = std::string("http://") + kServerName + ":" + std::to_string(http.port()) + "/media.bin";
        com::Bstr source(com::bstrFromUtf8(url));
        com::Bstr target(com::bstrFromUtf8(path));
        ASSERT_EQ(component->DownloadFile(source.get(), target.get()), S_OK);
        EXPECT_TRUE(sink.waitFor("handler 20 (null) " + path + " " + url + " 0 2", 15s))
            << ::testing::PrintToString(sink.lines());
        EXPECT_EQ(readFile(path), media);
        component->Close();
    }
    for (std::string request : http.requests()) {
        if (request.rfind("GET /desc.xml", 0) == 0) continue;  // by the address of LOCATION
        const std::string line = request.substr(0, request.find('\r'));
        for (char& c : request) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_NE(request.find(std::string("\r\nhost: ") + kServerName + ":"), std::string::npos)
            << "a request by the name names it in its Host line: " << line;
    }
    std::filesystem::remove(path);
}

// Makes a namespace of its own with a hosts file that maps the server's name to its address,
// runs the inner test in it through `ip netns exec`, and removes both.
TEST(NamedHosts, AServerUnderAHostNameIsEnteredAndServed)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to create a network namespace";
    char self[PATH_MAX] = {};
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(length, 0);
    const std::string name = "kvx-names-" + std::to_string(::getpid());
    const std::filesystem::path folder = std::filesystem::path("/etc/netns") / name;
    ASSERT_EQ(test::Run("ip netns add " + name), 0);
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    {
        std::ofstream hosts(folder / "hosts");
        hosts << "127.0.0.1 localhost\n" << kServerAddress << " " << kServerName << "\n";
    }
    ::setenv(kInnerVariable, "1", 1);
    // `timeout` ends the inner run by its pid should it hang.
    const std::string command = "timeout -k 5 120 ip netns exec " + name + " " + std::string(self, length) +
                                " --gtest_filter=NamedHostsInner.AServerUnderAHostNameIsEnteredAndServed";
    const int status = std::system(command.c_str());
    ::unsetenv(kInnerVariable);
    test::Run("ip netns delete " + name);
    std::filesystem::remove_all(folder, error);
    EXPECT_FALSE(std::filesystem::exists(folder));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the inner test failed (its output is above)";
}

}  // namespace
}  // namespace kvx::component
