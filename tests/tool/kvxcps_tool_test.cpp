// The kvxcps host tool, run as a user would run it: registration into a registry file of the
// test's own, and `watch` printing the events of an open component as JSON Lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/fake_http_server.h"
#include "common/fake_ssdp_device.h"
#include "common/isolated_network.h"
#include "platform/fd.h"

namespace {

using namespace std::chrono_literals;

// A status of -1 means that the pipe could not be opened or that the shell did not exit normally,
// so a check for 0 or 1 fails in both cases.
struct Result {
    int status = -1;
    std::string output;
};

Result runTool(const std::string& arguments, const std::string& environment = "")
{
    // popen hands this text to a shell, which is why tests can put redirections, pipes and further
    // commands into `arguments`. An `environment` such as NAME=value becomes an assignment in
    // front of the tool's path and holds for that one run only.
    const std::string command = environment + " " + KVX_TOOL_PATH + " " + arguments + " 2>&1";
    Result result;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return result;
    char buffer[4096];
    while (fgets(buffer, sizeof buffer, pipe)) result.output += buffer;
    // This is the shell's exit status, which is that of the last command in the text: after "|
    // cat" it is cat's and not the tool's.
    const int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

class ToolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps test processes that run at the same time apart. Tests within one
        // process reuse the same path, which works because TearDown removes the directory after
        // each.
        directory_ = std::filesystem::temp_directory_path() / ("kvxcps-tool-" + std::to_string(getpid()));
        std::filesystem::create_directories(directory_);
        // Kept as a whole NAME=value assignment, ready to be passed to runTool as its environment.
        // Only the directory exists at this point, not the registry file.
        registry_ = "KVXCPS_REGISTRY=" + (directory_ / "registry").string();
    }
    void TearDown() override { std::filesystem::remove_all(directory_); }

    std::filesystem::path directory_;
    std::string registry_;
};

TEST_F(ToolTest, RegistersAndUnregistersTheModuleItWasBuiltWith)
{
    Result registered = runTool("register", registry_);
    EXPECT_EQ(registered.status, 0) << registered.output;
    std::ifstream file(directory_ / "registry");
    std::stringstream contents;
    contents << file.rdbuf();
    EXPECT_THAT(contents.str(), ::testing::HasSubstr("KVXCPS.KVXCPS.1"));
    // The registry must hold the module's absolute path with symbolic links resolved, so the
    // expected path is resolved in the same way before comparing.
    EXPECT_THAT(contents.str(), ::testing::HasSubstr(std::filesystem::canonical(KVX_MODULE_PATH).string()));

    Result unregistered = runTool("unregister", registry_);
    EXPECT_EQ(unregistered.status, 0) << unregistered.output;
    std::ifstream after(directory_ / "registry");
    std::stringstream left;
    left << after.rdbuf();
    // Searched without the trailing ".1", so an entry left behind under any version of the name
    // also fails the test.
    EXPECT_THAT(left.str(), ::testing::Not(::testing::HasSubstr("KVXCPS.KVXCPS")));
}

TEST_F(ToolTest, RefusesUnknownCommandsAndModulesThatDoNotLoad)
{
    EXPECT_NE(runTool("frobnicate").status, 0);
    // --seconds 1 bounds the run should the module load after all.
    Result missing = runTool("--module /nonexistent/libkvxcps.so watch --seconds 1", registry_);
    EXPECT_NE(missing.status, 0);
    EXPECT_THAT(missing.output, ::testing::HasSubstr("cannot create the component"));
}

TEST_F(ToolTest, WatchPrintsAddressChangesAsJsonLines)
{
    KVX_REQUIRE_ISOLATED_NETWORK();
    ASSERT_EQ(kvx::test::Run("ip link add twt0 type veth peer name twt1 && ip link set twt1 up && ip link set twt0 up"),
              0);
    ASSERT_EQ(runTool("register", registry_).status, 0);  // watch then creates it through the registry
    Result watched;
    // runTool blocks until watch ends by itself after 2 seconds, so it needs a thread of its own
    // while the address is added here. `watched` is read only after the join.
    std::thread tool([&] { watched = runTool("watch --seconds 2 --json", registry_); });
    // Gives the tool time to start and open the component. The address then arrives about 0.7 s
    // into the 2 s run, which leaves roughly 1.3 s for the event to be printed.
    std::this_thread::sleep_for(700ms);
    ASSERT_EQ(kvx::test::Run("ip addr add 10.200.11.1/24 dev twt0"), 0);
    tool.join();
    EXPECT_EQ(watched.status, 0) << watched.output;
    bool sawChange = false;
    std::istringstream lines(watched.output);
    for (std::string line; std::getline(lines, line);) {
        // With false as the last argument a parse error yields a discarded value instead of an
        // exception, so the check below can show the offending line.
        const nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
        ASSERT_FALSE(event.is_discarded()) << "not JSON: " << line;
        if (event.value("event", "") != "networkChanged") continue;
        const auto& addresses = event.at("addresses");
        ASSERT_FALSE(addresses.empty());
        // Loopback has to close the list in every networkChanged event, including one sent before
        // the new address appeared.
        EXPECT_EQ(addresses.back(), "127.0.0.1");
        EXPECT_EQ(event.at("count"), addresses.size());
        // One event with the new address is enough; others may come before or after it without it.
        sawChange = sawChange || std::find(addresses.begin(), addresses.end(), "10.200.11.1") != addresses.end();
    }
    EXPECT_TRUE(sawChange) << watched.output;
}

// An event that cannot be written (a full disk) ends watch with 1 and says so, instead of a
// success that printed nothing.
TEST_F(ToolTest, WatchThatCannotWriteItsEventsFails)
{
    KVX_REQUIRE_ISOLATED_NETWORK();
    ASSERT_EQ(kvx::test::Run("ip link add twf0 type veth peer name twf1 && ip link set twf0 up && ip link set twf1 up"),
              0);
    // `status` receives the tool's exit code as echoed text, because runTool's own status would be
    // that of echo; `message` receives what the tool wrote to standard error.
    Result status, message;
    std::thread tool([&] {
        // (runTool adds 2>&1 at the end; the echo and the pipe keep the tool's streams apart.)
        status = runTool("watch --seconds 3 --json >/dev/full 2>/dev/null; echo status=$?", registry_);
    });
    std::this_thread::sleep_for(700ms);
    // watch needs an event to print before its write to /dev/full can fail, and this change
    // supplies it.
    ASSERT_EQ(kvx::test::Run("ip addr add 10.200.12.1/24 dev twf0"), 0);
    tool.join();
    EXPECT_EQ(status.output, "status=1\n");
    // Redirections apply from left to right: descriptor 3 keeps the pipe to cat, standard output
    // moves to /dev/full, then standard error takes over the pipe. In another order the message
    // would be lost.
    std::thread again([&] { message = runTool("watch --seconds 3 --json 3>&1 1>/dev/full 2>&3 | cat", registry_); });
    std::this_thread::sleep_for(700ms);
    // The first address is still on the interface, so a different one is needed to cause another
    // change.
    ASSERT_EQ(kvx::test::Run("ip addr add 10.200.12.2/24 dev twf0"), 0);
    again.join();
    EXPECT_THAT(message.output,
                ::testing::HasSubstr("kvxcps: cannot write to standard output: No space left on device"));
}

TEST_F(ToolTest, ListPrintsEachServerOnceAsJson)
{
    KVX_REQUIRE_ISOLATED_NETWORK();
    ASSERT_TRUE(kvx::test::AddVethPair("tlt0", "tlt1", "10.200.13.1/24", "10.200.13.2/24"));
    kvx::test::FakeHttpServer http("10.200.13.2");
    // The icon's URL is relative and modelDescription is left out on purpose: the checks below
    // expect the URL resolved against the server's address and a null for the absent text.
    http.serve("/d.xml",
               "<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device><deviceType>urn:schemas-upnp-org:device:"
               "MediaServer:1</deviceType><friendlyName>Listed</friendlyName><UDN>uuid:listed-1</UDN>"
               "<iconList><icon><mimetype>image/png</mimetype><url>/i.png</url></icon></iconList></device></root>");
    kvx::test::FakeSsdpDevice ssdp("10.200.13.2", "listed-1", http.url("/d.xml"));
    Result listed = runTool("list --json --wait 2", registry_);
    EXPECT_EQ(listed.status, 0) << listed.output;
    std::istringstream lines(listed.output);
    std::vector<nlohmann::json> devices;
    // A line that is not JSON still adds an element, so stray output, standard error included,
    // breaks the count of one.
    for (std::string line; std::getline(lines, line);) devices.push_back(nlohmann::json::parse(line, nullptr, false));
    ASSERT_EQ(devices.size(), 1u) << listed.output;
    EXPECT_EQ(devices[0]["udn"], "listed-1");
    EXPECT_EQ(devices[0]["friendlyName"], "Listed");
    EXPECT_EQ(devices[0]["location"], http.url("/d.xml"));
    EXPECT_EQ(devices[0]["icons"][0]["url"], http.url("/i.png"));
    EXPECT_TRUE(devices[0]["modelDescription"].is_null());

    Result plain = runTool("list --wait 2", registry_);
    EXPECT_THAT(plain.output, ::testing::HasSubstr("listed-1 \"Listed\""));
}

TEST_F(ToolTest, ListSaysOnStandardErrorThatItFoundNone)
{
    KVX_REQUIRE_ISOLATED_NETWORK();  // no server in a namespace of the test's own
    // (runTool adds 2>&1 at the end; a pipe through cat keeps the tool's streams apart.)
    const Result out = runTool("list --wait 1 2>/dev/null | cat", registry_);
    EXPECT_EQ(out.output, "") << "standard output stays empty for a pipe";
    const Result err = runTool("list --json --wait 1 3>&1 1>/dev/null 2>&3 | cat", registry_);
    // The notice stays plain text even under --json, and the run below shows that finding nothing
    // still exits with 0.
    EXPECT_EQ(err.output, "kvxcps: no media server found within 1 s\n");
    EXPECT_EQ(runTool("list --wait 1", registry_).status, 0);
}

// An Open that fails says why, for list and watch alike: here port 1900 is held by a socket
// that shares it with nobody.
TEST_F(ToolTest, AnOpenThatFailsSaysWhy)
{
    KVX_REQUIRE_ISOLATED_NETWORK();  // port 1900 of the test's own
    // Neither SO_REUSEADDR nor SO_REUSEPORT is set, so the tool's bind fails even if it asks to
    // share the port.
    kvx::platform::UniqueFd held(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // Zeroed, the address is INADDR_ANY, so the port is taken on every local IPv4 address.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(1900);
    ASSERT_TRUE(held);
    ASSERT_EQ(bind(held.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local), 0);
    for (const char* command : {"list --wait 1", "watch --seconds 1"}) {
        SCOPED_TRACE(command);
        const Result result = runTool(command, registry_);
        EXPECT_EQ(result.output, "kvxcps: Open failed: open the SSDP socket on port 1900: Address already in use\n");
        EXPECT_EQ(result.status, 1);
    }
}

}  // namespace
