// kvxcps upload, run as a user runs it, against a fake media server in the test's own network
// namespace: found by discovery, it declares DLNA upload, answers CreateObject with an importUri
// and takes (or refuses) the file there.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "common/fake_http_server.h"
#include "common/fake_ssdp_device.h"
#include "common/isolated_network.h"
#include "tool/support/background_tool.h"

namespace {

using kvx::test::BackgroundTool;
using kvx::test::FakeHttpServer;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kAddress[] = "10.200.23.2";
constexpr char kUdn[] = "5e7a11ce-0000-4000-8000-00000000ac23";

std::string description(const std::string& dlnaCap)
{
    std::string services;
    for (const char* service : {"ContentDirectory", "ConnectionManager"}) {
        services += std::string("<service><serviceType>urn:schemas-upnp-org:service:") + service +
                    ":1</serviceType><serviceId>urn:upnp-org:serviceId:" + service + "</serviceId><SCPDURL>/" +
                    service + ".xml</SCPDURL><controlURL>/ctl/" + service + "</controlURL><eventSubURL>/evt/" +
                    service + "</eventSubURL></service>";
    }
    return std::string(
               "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\" "
               "xmlns:dlna=\"urn:schemas-dlna-org:device-1-0\"><device>"
               "<deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType>"
               "<friendlyName>Upload Test Server</friendlyName><manufacturer>Test</manufacturer>"
               "<modelName>Fake</modelName><UDN>uuid:") +
           kUdn + "</UDN><dlna:X_DLNACAP>" + dlnaCap + "</dlna:X_DLNACAP><serviceList>" + services +
           "</serviceList></device></root>";
}

struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

class UploadCommand : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!kvx::test::EnterIsolatedNetwork()) return;
        kvx::test::AddVethPair("tup0", "tup1", "10.200.23.1/24", "10.200.23.2/24");
    }

    void SetUp() override
    {
        directory_ = std::filesystem::temp_directory_path() / ("kvxcps-upload-tool-" + std::to_string(getpid()));
        std::filesystem::create_directories(directory_);
    }
    void TearDown() override { std::filesystem::remove_all(directory_); }

    // The server's description, SCPDs and CreateObject reply; the importUri is /up unless
    // `importUri` names another.
    void serve(FakeHttpServer& server, const std::string& dlnaCap, bool takeFile, std::string importUri = "")
    {
        if (importUri.empty()) importUri = server.url("/up");
        server.serve("/desc.xml", description(dlnaCap));
        for (const char* path : {"/ContentDirectory.xml", "/ConnectionManager.xml"})
            server.serve(path, "<scpd xmlns=\"urn:schemas-upnp-org:service-1-0\"/>");
        server.serve("/ctl/ContentDirectory",
                     "<s:Envelope><s:Body><u:CreateObjectResponse><ObjectID>up1</ObjectID><Result>&lt;DIDL-Lite&gt;"
                     "&lt;item id=&quot;up1&quot;&gt;&lt;res importUri=&quot;" +
                         importUri +
                         "&quot;/&gt;&lt;/item&gt;&lt;/DIDL-Lite&gt;</Result></u:CreateObjectResponse>"
                         "</s:Body></s:Envelope>");
        if (takeFile) server.serve("/up", "");
    }

    std::string writeFile(const std::string& name, const std::string& content)
    {
        const std::filesystem::path path = directory_ / name;
        std::ofstream(path, std::ios::binary) << content;
        return path.string();
    }

    ToolRun tool(const std::string& arguments)
    {
        const std::filesystem::path err = directory_ / "stderr";
        const std::string command = "env -u KVXCPS_LOG KVXCPS_REGISTRY=" + (directory_ / "registry").string() +
                                    " timeout 60 " + KVX_TOOL_PATH + " " + arguments + " 2>" + err.string();
        ToolRun run;
        FILE* pipe = popen(command.c_str(), "r");
        if (!pipe) return run;
        char buffer[4096];
        std::size_t n = 0;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, n);
        const int status = pclose(pipe);
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::ifstream in(err);
        std::stringstream text;
        text << in.rdbuf();
        run.err = text.str();
        return run;
    }

    std::filesystem::path directory_;
};

TEST_F(UploadCommand, UploadsTheFileWithTheKindOfItsNameAndExitsZero)
{
    KVX_REQUIRE_ISOLATED_NETWORK();
    FakeHttpServer server(kAddress);
    serve(server, "av-upload,audio-upload", true);
    kvx::test::FakeSsdpDevice ssdp(kAddress, kUdn, server.url("/desc.xml"));
    const std::string content(50000, 'm');
    const std::string file = writeFile("song.mp3", content);

    const ToolRun run = tool(std::string("upload uuid:") + kUdn + " " + file + " --title \"Rock & Roll\"");
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    // Only the tool's own result: none of the component's trace lines.
    EXPECT_EQ(run.out, "uploaded " + file + " as \"Rock & Roll\"\n");
    // Not a terminal: plain progress lines, the last one at the end.
    EXPECT_THAT(run.err, HasSubstr("uploaded 50000 of 50000 bytes (100%)"));

    const auto requests = server.requests();
    std::string create, upload;
    for (const std::string& request : requests) {
        if (request.rfind("POST /ctl/ContentDirectory ", 0) == 0) create = request;
        if (request.rfind("POST /up ", 0) == 0) upload = request;
    }
    EXPECT_THAT(create, HasSubstr("&lt;dc:title&gt;Rock &amp;amp; Roll&lt;/dc:title&gt;"));
    EXPECT_THAT(create, HasSubstr("&lt;upnp:class&gt;object.item.audioItem&lt;/upnp:class&gt;"));
    EXPECT_THAT(upload, HasSubstr("Content-Type: audio/mpeg\r\n"));
    EXPECT_THAT(upload, ::testing::EndsWith("\r\n\r\n" + content));
}

TEST_F(UploadCommand, ExitsOneWhenTheServerRefusesTheFileOrTheKind)
{
    KVX_REQUIRE_ISOLATED_NETWORK();
    FakeHttpServer server(kAddress);
    serve(server, "image-upload", false);  // /up answers 404
    kvx::test::FakeSsdpDevice ssdp(kAddress, kUdn, server.url("/desc.xml"));
    const std::string image = writeFile("photo.JPG", "jpeg bytes");

    const ToolRun refused = tool(std::string("upload ") + kUdn + " " + image);
    EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
    EXPECT_THAT(refused.err, HasSubstr("kvxcps: upload to \"Upload Test Server\" failed: HTTP 404 Not Found\n"));

    const std::string video = writeFile("clip.bin", "mpeg bytes");
    const ToolRun noKind = tool(std::string("upload ") + kUdn + " " + video + " --kind video");
    EXPECT_EQ(noKind.status, 1) << noKind.out << noKind.err;
    EXPECT_THAT(noKind.err, HasSubstr("kvxcps: upload to \"Upload Test Server\" failed: the server's DLNA upload "
                                      "capability admits no video\n"));
    EXPECT_THAT(noKind.err, Not(HasSubstr("UploadFile can not")));
    // The component's reason is a trace line: there with --verbose, on standard error only.
    const ToolRun verbose = tool(std::string("upload ") + kUdn + " " + video + " --kind video --verbose");
    EXPECT_EQ(verbose.status, 1);
    EXPECT_EQ(verbose.out, "");
    EXPECT_THAT(verbose.err, HasSubstr(" debug:  *UploadFile can not Upload video!!\n"));
}

TEST_F(UploadCommand, RefusesBadArgumentsBeforeLookingForTheServer)
{
    KVX_REQUIRE_ISOLATED_NETWORK();  // in case a fault lets the tool open the component
    const std::string unknown = writeFile("notes.txt", "text");
    ToolRun run = tool("upload some-server " + unknown);
    EXPECT_EQ(run.status, 2);
    EXPECT_THAT(run.err, HasSubstr("give --kind"));
    run = tool("upload some-server " + unknown + " --kind text");
    EXPECT_EQ(run.status, 2);
    EXPECT_THAT(run.err, HasSubstr("--kind must be image, audio or video"));
    run = tool("upload some-server " + (directory_ / "absent.jpg").string());
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.err, HasSubstr("cannot read"));
}

// A port on `address` that takes connections and never reads from them: the kernel completes
// the handshake on the listening socket's backlog, and a sender stops once the buffers are full.
class SilentListener {
public:
    explicit SilentListener(const char* address)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &at.sin_addr);
        socklen_t length = sizeof at;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd_, 4) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &length) != 0)
            return;
        url_ = std::string("http://") + address + ":" + std::to_string(ntohs(at.sin_port)) + "/up";
    }
    ~SilentListener()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    const std::string& url() const { return url_; }

private:
    int fd_ = -1;
    std::string url_;
};

// Ctrl-C while the server takes no more of the file: the tool ends at once with 130 and says
// how much it sent.
TEST_F(UploadCommand, CtrlCEndsAStalledUploadAndSaysHowMuchWasSent)
{
    KVX_REQUIRE_ISOLATED_NETWORK();
    FakeHttpServer server(kAddress);
    SilentListener importTarget(kAddress);
    ASSERT_FALSE(importTarget.url().empty());
    serve(server, "av-upload", false, importTarget.url());
    kvx::test::FakeSsdpDevice ssdp(kAddress, kUdn, server.url("/desc.xml"));
    constexpr std::size_t kSize = 64u << 20;  // far more than the socket buffers hold
    const std::string file = writeFile("clip.mpg", std::string(kSize, 'v'));

    BackgroundTool tool(directory_, {"upload", kUdn, file});
    ASSERT_TRUE(tool.started());
    // Interrupted once the first bytes are reported, as a user would when the bar stops moving.
    bool reported = false;
    for (int i = 0; i < 300 && !reported; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        reported = tool.err().find(" of " + std::to_string(kSize) + " bytes") != std::string::npos;
    }
    EXPECT_TRUE(reported) << tool.err();
    std::chrono::steady_clock::duration took{};
    EXPECT_EQ(tool.interrupt(took), 130) << tool.err();
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_THAT(tool.err(), ::testing::ContainsRegex("kvxcps: interrupted after sending [0-9]+ bytes of " + file));
}

// Ctrl-C while the named server is still looked for ends the tool at once, not at the end of
// its --wait, and nothing is sent.
TEST_F(UploadCommand, CtrlCWhileLookingForTheServerEndsAtOnce)
{
    KVX_REQUIRE_ISOLATED_NETWORK();
    const std::string file = writeFile("tune.mp3", "ID3");
    BackgroundTool tool(directory_, {"--wait", "60", "upload", "no-such-server", file});
    ASSERT_TRUE(tool.started());
    ASSERT_TRUE(tool.waitUntilItTakesCtrlC());
    std::chrono::steady_clock::duration took{};
    EXPECT_EQ(tool.interrupt(took), 130) << tool.err();
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_THAT(tool.err(), HasSubstr("kvxcps: interrupted while looking for \"no-such-server\""));
}

}  // namespace
