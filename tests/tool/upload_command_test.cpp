// kvxcps upload, run as a user runs it, against a fake media server in the test's own network
// namespace: found by discovery, it declares DLNA upload, answers CreateObject with an importUri
// and takes (or refuses) the file there.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/fake_http_server.h"
#include "common/fake_ssdp_device.h"
#include "common/isolated_network.h"

namespace {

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

    // The server's description, SCPDs and CreateObject reply; the importUri is /up.
    void serve(FakeHttpServer& server, const std::string& dlnaCap, bool takeFile)
    {
        server.serve("/desc.xml", description(dlnaCap));
        for (const char* path : {"/ContentDirectory.xml", "/ConnectionManager.xml"})
            server.serve(path, "<scpd xmlns=\"urn:schemas-upnp-org:service-1-0\"/>");
        server.serve("/ctl/ContentDirectory",
                     "<s:Envelope><s:Body><u:CreateObjectResponse><ObjectID>up1</ObjectID><Result>&lt;DIDL-Lite&gt;"
                     "&lt;item id=&quot;up1&quot;&gt;&lt;res importUri=&quot;" +
                         server.url("/up") +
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
    EXPECT_THAT(refused.err, HasSubstr("kvxcps: upload to \"Upload Test Server\" failed: "));

    const std::string video = writeFile("clip.bin", "mpeg bytes");
    const ToolRun noKind = tool(std::string("upload ") + kUdn + " " + video + " --kind video");
    EXPECT_EQ(noKind.status, 1) << noKind.out << noKind.err;
    EXPECT_THAT(noKind.err, HasSubstr("kvxcps: upload to \"Upload Test Server\" failed: "));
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

}  // namespace
