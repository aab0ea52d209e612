/*
 * Switches a running rygel to folder monitoring by finding the configuration file it was started
 * with, rewriting it and restarting the server through Lan. The file is located from the outside
 * in: the namespace name leads to the process ids, and the environment of the rygel process leads
 * to its configuration folder. Files can then be added to the music folder, each addition giving
 * the time from which a change event can be measured. The LAN must be up before the switch is
 * made.
 */
#include "interop/support/rygel_library.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "interop/support/process.h"

namespace kvx::interop {
namespace {

using namespace std::chrono_literals;

constexpr auto kCommandLimit = 10s;

// A file that cannot be opened reads as "", so a process that ends between the listing and the
// read is just passed over in the search below.
std::string readFile(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::stringstream contents;
    contents << in.rdbuf();
    return contents.str();
}

// The value of NAME=... in a NUL-separated environment block, or "".
std::string environmentValue(const std::string& block, const std::string& name)
{
    std::istringstream entries(block);
    std::string entry;
    while (std::getline(entries, entry, '\0'))
        if (entry.rfind(name + "=", 0) == 0) return entry.substr(name.size() + 1);
    return "";
}

// rygel's configuration folder, read from the environment of the rygel process that runs in
// its namespace (lan.sh starts it with XDG_CONFIG_HOME there).
std::string rygelConfigHome(const std::string& rygelNetns, std::string& error)
{
    const CommandResult pids = RunCommand({"ip", "netns", "pids", rygelNetns}, kCommandLimit);
    if (!pids.ok()) {
        error = "ip netns pids: " + pids.describe();
        return "";
    }
    std::istringstream list(pids.output);
    std::string pid;
    while (list >> pid) {
        const std::filesystem::path proc = std::filesystem::path("/proc") / pid;
        // The kernel ends the name in comm with a newline, so the comparison includes it; other
        // processes in the namespace are skipped.
        if (readFile(proc / "comm") != "rygel\n") continue;
        const std::string home = environmentValue(readFile(proc / "environ"), "XDG_CONFIG_HOME");
        if (!home.empty()) return home;
    }
    error = "no rygel process with XDG_CONFIG_HOME in " + rygelNetns;
    return "";
}

}  // namespace

std::string WatchRygelLibrary(const Lan& lan, std::string& error)
{
    // The namespaces share a prefix up to the last dash: a client namespace "lan7-client" gives
    // "lan7-rygel".
    const std::string rygelNetns = lan.clientNetns().substr(0, lan.clientNetns().rfind('-')) + "-rygel";
    const std::string configHome = rygelConfigHome(rygelNetns, error);
    if (configHome.empty()) return "";
    const std::filesystem::path config = std::filesystem::path(configHome) / "rygel.conf";
    std::string text = readFile(config);
    const std::size_t monitor = text.find("monitor-changes=false");
    const std::size_t uris = text.find("\nuris=");
    if (monitor == std::string::npos || uris == std::string::npos) {
        error = "rygel.conf lacks monitor-changes=false or uris=: " + config.string();
        return "";
    }
    text.replace(monitor, std::string("monitor-changes=false").size(), "monitor-changes=true\nmonitor-grace-timeout=1");
    const std::size_t urisEnd = text.find_first_of(";\n", uris + 6);
    const std::string media = text.substr(uris + 6, urisEnd - uris - 6);
    // The temporary stream is closed at the end of this statement, so the new text is in the file
    // before rygel is restarted.
    std::ofstream(config, std::ios::binary | std::ios::trunc) << text;
    // Both calls run, in this order, while the list is built, so the start is attempted even when
    // the stop failed; the loop then reports the first step that failed.
    for (const CommandResult& step : {lan.stopServer("rygel", "TERM"), lan.startServer("rygel")})
        if (!step.ok()) {
            error = "restarting rygel: " + step.describe() + "\n" + lan.serverLogs("rygel");
            return "";
        }
    return media;
}

std::chrono::steady_clock::time_point AddToRygelLibrary(const std::string& folder, const std::string& fileName)
{
    const std::filesystem::path path(folder);
    // An existing file of that name is replaced. A missing tone.mp3 makes copy_file throw.
    std::filesystem::copy_file(path / "tone.mp3", path / fileName, std::filesystem::copy_options::overwrite_existing);
    return std::chrono::steady_clock::now();
}

}  // namespace kvx::interop
