/*
 * Drives lan.sh to build, query and tear down a small network of media servers in network
 * namespaces for the interop suite. up() creates a state directory, runs the script and lets
 * readStatus() fill in the client and server details. The later script calls pass that same
 * directory, and the client calls use the namespace name read from the status, so up() has to
 * succeed before they are of use. SuiteSkipReason stands apart and tells beforehand whether the
 * machine can run the suite.
 */
#include "interop/support/interop_lan.h"

#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/fd.h"

namespace kvx::interop {
namespace {

using namespace std::chrono_literals;

// lan.sh waits up to 30 s per server; three servers and the media take well under this.
constexpr auto kUpLimit = 150s;
constexpr auto kDownLimit = 60s;
constexpr auto kServerLimit = 45s;
constexpr auto kCommandLimit = 10s;
constexpr std::size_t kMaxLogBytes = 4000;

std::map<std::string, std::string> keyValues(const std::string& text)
{
    std::map<std::string, std::string> values;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // Splitting at the first "=" lets values contain more of them: "a=b=c" stores "b=c" under
        // "a". Lines without one are ignored, and a repeated key keeps its last value.
        const std::size_t equals = line.find('=');
        if (equals != std::string::npos) values[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return values;
}

std::string tail(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in) return "";
    std::stringstream contents;
    contents << in.rdbuf();
    std::string text = contents.str();
    // A longer log keeps its last 4000 bytes, where the latest messages are, with "..." marking
    // the cut.
    if (text.size() > kMaxLogBytes) text = "..." + text.substr(text.size() - kMaxLogBytes);
    return text;
}

}  // namespace

CommandResult Lan::script(const std::vector<std::string>& arguments, std::chrono::milliseconds limit) const
{
    std::vector<std::string> argv = {"bash", KVX_INTEROP_LAN_SCRIPT};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return RunCommand(argv, limit);
}

bool Lan::up(std::string& error)
{
    if (isUp()) return true;
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/kvx-interop-XXXXXX";
    if (!mkdtemp(pattern)) {
        error = "mkdtemp failed";
        return false;
    }
    // Stored before the script runs, so that down() on the failure paths below knows which
    // directory to clean up after a partial start.
    state_ = pattern;
    const CommandResult result = script({"up", state_, std::to_string(getpid())}, kUpLimit);
    if (!result.ok()) {
        error = "lan.sh up: " + result.describe();
        down();
        return false;
    }
    if (!readStatus(error)) {
        down();
        return false;
    }
    return true;
}

bool Lan::readStatus(std::string& error)
{
    const CommandResult status = script({"status", state_}, kCommandLimit);
    const auto values = keyValues(status.output);
    // A successful exit is not enough; the output must also contain "up=yes" before the other keys
    // are read.
    if (!status.ok() || values.count("up") == 0 || values.at("up") != "yes") {
        error = "lan.sh status: " + status.describe();
        return false;
    }
    clientNetns_ = values.at("client.netns");
    clientAddress_ = values.at("client.address");
    for (const char* name : kServers) {
        // The script reports each server's values under its name, as in "name.address". Address,
        // UDN and description are required, while a missing friendly name is left empty.
        const std::string prefix = std::string(name) + ".";
        ServerInfo info;
        info.name = name;
        info.address = values.count(prefix + "address") ? values.at(prefix + "address") : "";
        info.udn = values.count(prefix + "udn") ? values.at(prefix + "udn") : "";
        info.description = values.count(prefix + "description") ? values.at(prefix + "description") : "";
        info.friendlyName = values.count(prefix + "friendlyName") ? values.at(prefix + "friendlyName") : "";
        if (info.address.empty() || info.udn.empty() || info.description.empty()) {
            error = std::string("lan.sh status lacks the details of ") + name + ":\n" + status.output;
            return false;
        }
        servers_[name] = info;
    }
    return true;
}

void Lan::down()
{
    if (!isUp()) return;
    script({"down", state_}, kDownLimit);
    // Setting this variable to any value, even an empty one, leaves the state directory with its
    // logs on disk after the network is gone.
    if (!std::getenv("KVX_INTEROP_KEEP_STATE")) {
        // The error_code overload keeps a failed removal from throwing out of the teardown.
        std::error_code ignored;
        std::filesystem::remove_all(state_, ignored);
    }
    // Cleared last, because both the script call and the removal above need the path.
    state_.clear();
}

bool Lan::enterClient(std::string& error) const
{
    platform::UniqueFd ns(open(("/run/netns/" + clientNetns_).c_str(), O_RDONLY | O_CLOEXEC));
    if (!ns) {
        error = "cannot open the client namespace " + clientNetns_;
        return false;
    }
    // setns moves only the calling thread. Threads it starts afterwards inherit the namespace, but
    // those already running stay where they were, so enter before starting any that must see the
    // client's network. The descriptor may be closed once the call has succeeded.
    if (setns(ns.get(), CLONE_NEWNET) != 0) {
        error = "setns into " + clientNetns_ + " failed";
        return false;
    }
    return true;
}

CommandResult Lan::startServer(const std::string& name) const
{
    return script({"start", name, state_}, kServerLimit);
}

CommandResult Lan::stopServer(const std::string& name, const std::string& signal) const
{
    return script({"stop", name, state_, signal}, kServerLimit);
}

CommandResult Lan::clientIp(const std::vector<std::string>& arguments) const
{
    std::vector<std::string> argv = {"ip", "-n", clientNetns_};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return RunCommand(argv, kCommandLimit);
}

CommandResult Lan::clientNft(const std::vector<std::string>& arguments) const
{
    // nft is run through "ip netns exec", which starts a program inside the namespace; ip itself
    // takes the namespace with -n.
    std::vector<std::string> argv = {"ip", "netns", "exec", clientNetns_, "nft"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return RunCommand(argv, kCommandLimit);
}

std::string Lan::serverLogs(const std::string& name) const
{
    if (!isUp()) return "";
    const std::filesystem::path dir = std::filesystem::path(state_) / name;
    std::string text;
    // Paths are relative to the server's own directory; a log that is absent or empty is left out
    // of the text.
    for (const char* file : {"stdout.log", "gerbera.log", "log/minidlna.log"}) {
        const std::string contents = tail(dir / file);
        if (!contents.empty()) text += "--- " + (dir / file).string() + "\n" + contents + "\n";
    }
    return text;
}

std::string SuiteSkipReason(std::initializer_list<const char*> extraPrograms)
{
    std::string reason;
    if (geteuid() != 0) reason = "needs root to build its network namespaces";
    // The first reason found is kept: once one is set, the remaining programs are not looked up.
    // An empty result means the suite can run.
    const auto missing = [&](std::initializer_list<const char*> programs) {
        for (const char* program : programs)
            if (reason.empty() && !HaveProgram(program))
                reason = std::string(program) + " is not installed (run scripts/install-interop-deps.sh as root)";
    };
    missing({"minidlnad", "gerbera", "rygel", "dbus-daemon", "gst-launch-1.0", "curl", "ip"});
    missing(extraPrograms);
    if (!reason.empty()) std::printf("interop suite skipped: %s\n", reason.c_str());
    return reason;
}

}  // namespace kvx::interop
