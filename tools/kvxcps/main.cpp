// kvxcps: the command-line host of the component. It uses the library only through
// <kvxcps/kvxcps.h>, as any host would.
#include <kvxcps/kvxcps.h>

#include <signal.h>

#include <cstdio>
#include <ctime>
#include <string>

#include <CLI/CLI.hpp>

#include "action_commands.h"
#include "host.h"
#include "printing_sink.h"
#include "text.h"
#include "transfer_commands.h"

namespace {

// Blocks SIGINT and SIGTERM before any component thread exists, so that only the main thread
// takes them, with sigtimedwait.
sigset_t blockStopSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return set;
}

// Waits until a stop signal arrives or `seconds` pass (0: no limit).
void waitForStop(const sigset_t& signals, double seconds)
{
    timespec step{1, 0};
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        if (seconds > 0) {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            const double elapsed = static_cast<double>(now.tv_sec - start.tv_sec) + (now.tv_nsec - start.tv_nsec) / 1e9;
            const double left = seconds - elapsed;
            if (left <= 0) return;
            if (left < 1) step = {0, static_cast<long>(left * 1e9)};
        }
        if (sigtimedwait(&signals, nullptr, &step) > 0) return;
    }
}

int watch(const kvxtool::ModuleChoice& choice, double seconds, bool json)
{
    const sigset_t signals = blockStopSignals();
    kvxtool::PrintingSink sink(stdout, json);
    std::string error;
    auto component = kvxtool::OpenComponent::open(choice, &sink, error);
    if (!component) {
        std::fprintf(stderr, "kvxcps: %s\n", error.c_str());
        return 1;
    }
    waitForStop(signals, seconds);
    return 0;
}

std::string text(const nlohmann::json& value)
{
    return value.is_string() ? value.get<std::string>() : "-";
}

void printDevice(const nlohmann::json& device)
{
    std::printf("%s \"%s\"\n", text(device["udn"]).c_str(), text(device["friendlyName"]).c_str());
    std::printf("  type:          %s\n", text(device["deviceType"]).c_str());
    std::printf("  manufacturer:  %s\n", text(device["manufacturer"]).c_str());
    std::printf("  model:         %s %s\n", text(device["modelName"]).c_str(), text(device["modelNumber"]).c_str());
    std::printf("  location:      %s\n", text(device["location"]).c_str());
    std::printf("  presentation:  %s\n", text(device["presentationURL"]).c_str());
    for (const auto& icon : device["icons"])
        std::printf("  icon:          %s %sx%s %s\n", text(icon["mimetype"]).c_str(), text(icon["width"]).c_str(),
                    text(icon["height"]).c_str(), text(icon["url"]).c_str());
}

int list(const kvxtool::ModuleChoice& choice, double seconds, bool json)
{
    const sigset_t signals = blockStopSignals();
    kvxtool::CollectingSink sink;
    std::string error;
    auto component = kvxtool::OpenComponent::open(choice, &sink, error);
    if (!component) {
        std::fprintf(stderr, "kvxcps: %s\n", error.c_str());
        return 1;
    }
    if (seconds > 0) waitForStop(signals, seconds);
    component.reset();
    const auto devices = sink.devices();
    for (const auto& [udn, device] : devices) {
        if (json) {
            std::printf("%s\n", kvxtool::JsonLine(device).c_str());
        } else {
            printDevice(device);
        }
    }
    if (!json && devices.empty()) std::printf("no media server found\n");
    return 0;
}

int registration(const kvxtool::ModuleChoice& choice, bool doRegister)
{
    std::string module;
    const HRESULT hr = kvxtool::RegisterModule(choice, doRegister, module);
    if (FAILED(hr)) {
        std::fprintf(stderr, "kvxcps: %s of %s failed (%s); registry %s\n",
                     doRegister ? "registration" : "unregistration", module.c_str(), kvxtool::HexResult(hr).c_str(),
                     kvxcps::RegistryPath().c_str());
        return 1;
    }
    std::printf("%s %s in %s\n", doRegister ? "registered" : "unregistered", module.c_str(),
                kvxcps::RegistryPath().c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    CLI::App app{"kvxcps: find the media servers of your network and follow their events."};
    app.require_subcommand(1);
    app.footer(
        "ENVIRONMENT\n"
        "  KVXCPS_REGISTRY             The registry file that register writes and that the commands read to find "
        "the component\n"
        "                              (default $XDG_DATA_HOME/kvxcps/registry, else "
        "~/.local/share/kvxcps/registry)\n"
        "EXIT STATUS\n"
        "  0                           Success\n"
        "  1                           The component could not be created or opened, or the action failed\n"
        "  2                           Usage error\n"
        "  3                           The server named by SERVER was not found within --wait seconds");
    kvxtool::ModuleChoice choice;
    app.add_option("--module", choice.modulePath,
                   "Load the component from this libkvxcps.so instead of the registered one (or, when none is "
                   "registered, the one the tool was built with)");

    double seconds = 0;
    bool json = false;
    CLI::App* watchCommand =
        app.add_subcommand("watch",
                           "Open the component and print every event it reports, one line each, until interrupted: "
                           "servers added and removed, ContentDirectory and ConnectionManager state variables, "
                           "address changes.\nExample: kvxcps watch --seconds 30 --json");
    watchCommand->add_option("--seconds", seconds, "Stop after this many seconds (default: run until Ctrl-C)")
        ->check(CLI::NonNegativeNumber);
    watchCommand->add_flag("--json", json, "Print JSON Lines instead of plain text");

    double wait = 5;
    bool listJson = false;
    CLI::App* listCommand =
        app.add_subcommand("list",
                           "Listen for the media servers of the network for a while, then print each with its "
                           "description fields (UDN, name, type, maker, model, URLs, icons).\n"
                           "Example: kvxcps list --wait 8 --json");
    listCommand->add_option("--wait", wait, "Seconds to listen before printing (default 5)")
        ->check(CLI::NonNegativeNumber);
    listCommand->add_flag("--json", listJson, "Print one JSON object per server");

    CLI::App* registerCommand = app.add_subcommand(
        "register",
        "Register the component (ProgID KVXCPS.KVXCPS) in the registry file, so that hosts can "
        "create it by ProgID; --module names the libkvxcps.so to register.\nExample: kvxcps register");
    CLI::App* unregisterCommand =
        app.add_subcommand("unregister",
                           "Remove the component's registration from the registry file; other entries stay.\n"
                           "Example: kvxcps unregister");

    int actionExit = -1;
    kvxtool::AddActionCommands(app, choice, actionExit);
    kvxtool::AddDownloadCommand(app, choice, actionExit);
    kvxtool::AddUploadCommand(app, choice, actionExit);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // --help and --version are "errors" with code 0; every real usage error exits 2.
        const int code = app.exit(e);
        return code == 0 ? 0 : 2;
    }
    if (actionExit >= 0) return actionExit;
    if (watchCommand->parsed()) return watch(choice, seconds, json);
    if (listCommand->parsed()) return list(choice, wait, listJson);
    if (registerCommand->parsed()) return registration(choice, true);
    if (unregisterCommand->parsed()) return registration(choice, false);
    return 1;
}
