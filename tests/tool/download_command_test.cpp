// kvxcps download, run as a user runs it, against a fake media server on 127.0.0.1: the file it
// writes, the progress lines it prints when standard error is no terminal, and its exit codes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/fake_http_server.h"
#include "common/scripted_peer.h"
#include "tool/support/background_tool.h"

namespace {

using kvx::test::BackgroundTool;
using kvx::test::FakeHttpServer;
using kvx::test::PeerConnection;
using kvx::test::ScriptedPeer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class DownloadCommand : public ::testing::Test {
protected:
    void SetUp() override
    {
        directory_ = std::filesystem::temp_directory_path() / ("kvxcps-download-" + std::to_string(::getpid()));
        std::filesystem::create_directories(directory_);
        target_ = directory_ / "out.mp3";
    }
    void TearDown() override { std::filesystem::remove_all(directory_); }

    // Runs the tool with standard output and standard error apart; the registry is the test's
    // own (empty), so the tool uses the module it was built with. KVXCPS_LOG is unset unless
    // `environment` sets it.
    ToolRun run(const std::string& arguments, const std::string& environment = "")
    {
        const std::filesystem::path out = directory_ / "stdout", err = directory_ / "stderr";
        const std::string command = "env -u KVXCPS_LOG KVXCPS_REGISTRY=" + (directory_ / "registry").string() + " " +
                                    environment + " " + KVX_TOOL_PATH + " " + arguments + " >" + out.string() + " 2>" +
                                    err.string() + " </dev/null";
        ToolRun result;
        const int status = std::system(command.c_str());
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.out = readFile(out);
        result.err = readFile(err);
        return result;
    }

    std::filesystem::path directory_;
    std::filesystem::path target_;
};

std::string patterned(std::size_t size)
{
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 31 + i / 509) % 256);
    return text;
}

TEST_F(DownloadCommand, WritesTheResourceAndReportsProgress)
{
    FakeHttpServer server;
    const std::string body = patterned(700 * 1024 + 11);
    server.serve("/MediaItems/29.mp3", body, "audio/mpeg");
    const ToolRun result = run("download " + server.url("/MediaItems/29.mp3") + " " + target_.string());
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(readFile(target_) == body);
    EXPECT_THAT(result.out, HasSubstr("downloaded " + server.url("/MediaItems/29.mp3") + " to " + target_.string() +
                                      " (" + std::to_string(body.size()) + " bytes)"));
    const std::string size = std::to_string(body.size());
    EXPECT_THAT(result.err, HasSubstr("downloaded " + size + " of " + size + " bytes (100%)"));
}

TEST_F(DownloadCommand, SizeUnknownGivesCountsWithoutPercentage)
{
    FakeHttpServer server;
    server.reply("/stream", "HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\n\r\n" + patterned(5000));
    const ToolRun result = run("download " + server.url("/stream") + " " + target_.string());
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(readFile(target_).size(), 5000u);
    EXPECT_THAT(result.err, HasSubstr("downloaded 5000 "));
}

TEST_F(DownloadCommand, FailureHalfwayExitsNonZeroAndKeepsTheBytes)
{
    FakeHttpServer server;
    const std::string body = patterned(4000);
    server.reply("/cut", "HTTP/1.1 200 OK\r\nContent-Length: 10000\r\n\r\n" + body);
    const ToolRun result = run("download " + server.url("/cut") + " " + target_.string());
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.err,
                HasSubstr("kvxcps: download failed: the server closed the connection before the end of the body\n"));
    EXPECT_THAT(result.err, HasSubstr("holds the 4000 bytes received"));
    EXPECT_TRUE(readFile(target_) == body);
}

// The lines of `text` that are log lines of `level`: a timestamp, a thread name, the level.
std::vector<std::string> logLines(const std::string& text, const std::string& level)
{
    const std::regex shape("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} \\S+ " + level + ": (.*)$");
    std::vector<std::string> found;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (std::regex_match(line, match, shape)) found.push_back(match[1]);
    }
    return found;
}

// The component writes nothing unless asked: standard output holds only the tool's result,
// standard error only its progress; KVXCPS_LOG or --verbose add the component's own lines on
// standard error, and --quiet takes the progress away.
TEST_F(DownloadCommand, ComponentLogsOnlyWhenAskedAndNeverOnStandardOutput)
{
    FakeHttpServer server;
    const std::string body = patterned(3000);
    server.serve("/a.mp3", body, "audio/mpeg");
    const std::string arguments = "download " + server.url("/a.mp3") + " " + target_.string();
    const std::string result = "downloaded " + server.url("/a.mp3") + " to " + target_.string() + " (" +
                               std::to_string(body.size()) + " bytes)\n";
    const std::string done = "  DMCManager->DownloadFileFromDMS OK.";

    const ToolRun silent = run(arguments);
    ASSERT_EQ(silent.status, 0) << silent.err;
    EXPECT_EQ(silent.out, result);
    EXPECT_THAT(silent.err, HasSubstr("downloaded 3000 of 3000 bytes (100%)"));
    std::istringstream progress(silent.err);
    for (std::string line; std::getline(progress, line);) EXPECT_EQ(line.rfind("downloaded ", 0), 0u) << line;

    for (const std::string& way : {std::string("KVXCPS_LOG=debug"), std::string("--verbose")}) {
        SCOPED_TRACE(way);
        const bool option = way[0] == '-';
        const ToolRun traced = run(option ? way + " " + arguments : arguments, option ? "" : way);
        ASSERT_EQ(traced.status, 0) << traced.err;
        EXPECT_EQ(traced.out, result);
        EXPECT_THAT(logLines(traced.err, "debug"), ElementsAre(done)) << traced.err;
        EXPECT_THAT(logLines(traced.err, "info"), ElementsAre(HasSubstr("download of " + server.url("/a.mp3"))));
        EXPECT_THAT(traced.err, HasSubstr("downloaded 3000 of 3000 bytes"));
    }

    const ToolRun quiet = run(arguments + " --quiet");
    ASSERT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(quiet.out, result);
    EXPECT_EQ(quiet.err, "");

    // At "error" only the failure shows, once, as one line.
    server.reply("/cut", "HTTP/1.1 200 OK\r\nContent-Length: 10000\r\n\r\n" + body);
    const ToolRun failed = run("download " + server.url("/cut") + " " + target_.string() + " -q", "KVXCPS_LOG=error");
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.out, "");
    EXPECT_THAT(logLines(failed.err, "error"), ElementsAre("download of " + server.url("/cut") + " into " +
                                                           target_.string() + " failed after 3000 bytes"))
        << failed.err;
    EXPECT_THAT(logLines(failed.err, "debug"), IsEmpty());
}

TEST_F(DownloadCommand, RefusedAndMissingArguments)
{
    FakeHttpServer server;  // answers 404
    {
        std::ofstream keep(target_);
        keep << "precious\n";
    }
    ToolRun result = run("download " + server.url("/none") + " " + target_.string());
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.err, HasSubstr("kvxcps: download failed: HTTP 404 Not Found\n"));
    EXPECT_EQ(readFile(target_), "precious\n") << "a failed download leaves the file it was to replace alone";
    result = run("download http://127.0.0.1:9/x " + target_.string());  // nothing listens on port 9
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.err, HasSubstr("kvxcps: download failed: Connection refused\n"));
    result = run("download '' " + target_.string());
    EXPECT_EQ(result.status, 1) << "an empty URL is refused by DownloadFile";
    EXPECT_THAT(result.err, HasSubstr("kvxcps: download failed: the URL is missing, empty"));
    result = run("download " + server.url("/none"));
    EXPECT_EQ(result.status, 2) << result.err;
}

// A server that sends the head and the first part of a body, then holds the connection open
// without a byte more until it is told to stop (bounded).
class StallingServer {
public:
    explicit StallingServer(std::string head)
        : peer_([head = std::move(head)](PeerConnection& connection) {
              connection.readRequest();
              if (connection.send(head)) connection.hold(false, std::chrono::seconds(60));
          })
    {}
    std::string url(const std::string& path) const { return peer_.url(path); }

private:
    ScriptedPeer peer_;
};

TEST_F(DownloadCommand, CtrlCSaysWhereThePartialFileIs)
{
    StallingServer server("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + patterned(5000));
    BackgroundTool tool(directory_, {"download", server.url("/slow.mp3"), target_.string()});
    ASSERT_TRUE(tool.started());
    // Interrupted once the first bytes are reported, as a user would when the bar stops moving.
    bool reported = false;
    for (int i = 0; i < 200 && !reported; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        reported = tool.err().find(" of 100000 bytes") != std::string::npos;
    }
    EXPECT_TRUE(reported) << tool.err();
    std::chrono::steady_clock::duration took{};
    EXPECT_EQ(tool.interrupt(took), 130) << tool.err();
    EXPECT_THAT(tool.err(), ::testing::ContainsRegex("kvxcps: interrupted after [0-9]+ bytes; the partial file " +
                                                     target_.string() + " holds the [0-9]+ written so far"));
}

}  // namespace
