// kvxcps download, run as a user runs it, against a fake media server on 127.0.0.1: the file it
// writes, the progress lines it prints when standard error is no terminal, and its exit codes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/fake_http_server.h"

namespace {

using kvx::test::FakeHttpServer;
using ::testing::HasSubstr;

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
    // own (empty), so the tool uses the module it was built with.
    ToolRun run(const std::string& arguments)
    {
        const std::filesystem::path out = directory_ / "stdout", err = directory_ / "stderr";
        const std::string command = "KVXCPS_REGISTRY=" + (directory_ / "registry").string() + " " + KVX_TOOL_PATH +
                                    " " + arguments + " >" + out.string() + " 2>" + err.string() + " </dev/null";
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
    EXPECT_THAT(result.err, HasSubstr("the download failed (code -1)"));
    EXPECT_THAT(result.err, HasSubstr("holds the 4000 bytes received"));
    EXPECT_TRUE(readFile(target_) == body);
}

TEST_F(DownloadCommand, RefusedAndMissingArguments)
{
    FakeHttpServer server;  // answers 404
    ToolRun result = run("download " + server.url("/none") + " " + target_.string());
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.err, HasSubstr("the download failed (code -1)"));
    result = run("download '' " + target_.string());
    EXPECT_EQ(result.status, 1) << "an empty URL is refused by DownloadFile";
    EXPECT_THAT(result.err, HasSubstr("DownloadFile failed (0x80004005)"));
    result = run("download " + server.url("/none"));
    EXPECT_EQ(result.status, 2) << result.err;
}

}  // namespace
