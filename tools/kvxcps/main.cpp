// kvxcps: the command-line host of the component. It uses the library only through
// <kvxcps/kvxcps.h>, as any host would.
#include <kvxcps/kvxcps.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "action_commands.h"
#include "help_formatter.h"
#include "host.h"
#include "options.h"
#include "printing_sink.h"
#include "progress_view.h"
#include "stop_signals.h"
#include "text.h"
#include "transfer_commands.h"

namespace kvxtool {
namespace {

// The errno value of a write to standard output that failed where finish() cannot see it.
int gOutputError = 0;

// --seconds of watch: any length up to a year; 0 is refused (leaving it out runs until Ctrl-C).
constexpr double kMaxWatchSeconds = 365.0 * 24 * 3600;
// How often a waiting command looks whether it should stop for another reason than time.
constexpr long kStopCheckNanoseconds = 200'000'000;

// Waits until a stop signal arrives, `seconds` pass (0: no limit) or `stop` says so. True when
// a signal ended the wait.
bool waitForStop(const sigset_t& signals, double seconds, const std::function<bool()>& stop = {})
{
    // The steady clock keeps the limit right when the system time is changed during the wait.
    const auto start = std::chrono::steady_clock::now();
    const auto limit = std::chrono::duration<double>(seconds);
    for (;;) {
        auto step = std::chrono::nanoseconds(kStopCheckNanoseconds);
        // The last step is cut to the time left: 0.5 seconds are waited as 200, 200 and 100 ms.
        // With no limit each step is the full 200 ms, so that `stop` is still asked regularly.
        if (seconds > 0) {
            const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
                limit - (std::chrono::steady_clock::now() - start));
            if (left.count() <= 0) return false;
            step = std::min(step, left);
        }
        if (TakeStopSignal(signals, step)) return true;
        // `stop` is empty when the caller gave none, and calling an empty std::function throws.
        if (stop && stop()) return false;
    }
}

// A global option given to a command that has no use for it is a usage error, not ignored.
bool refuseGlobals(const GlobalOptions& globals, const char* command, bool usesWait, bool usesJson, int& exitCode)
{
    // With usesWait false, "--wait 5 watch" ends here with a usage error. The caller returns
    // `exitCode` when the result is true and goes on when it is false.
    if (!usesWait && !globals.wait.empty()) {
        exitCode = UsageError(std::string("--wait does not apply to ") + command);
        return true;
    }
    if (!usesJson && globals.json) {
        exitCode = UsageError(std::string("--json does not apply to ") + command);
        return true;
    }
    return false;
}

// Prints events through the sink until a signal, the time limit or a failed write ends the wait.
// An empty `secondsText` leaves `seconds` at 0, which waitForStop takes as no limit; that is why a
// given 0 has to be refused here instead of being passed on.
int watch(const GlobalOptions& globals, const std::string& secondsText)
{
    double seconds = 0;
    if (!secondsText.empty()) {
        const std::optional<double> parsed = ParseSeconds(secondsText, 0, kMaxWatchSeconds);
        if (!parsed) return UsageError(SecondsMessage("--seconds", 0, kMaxWatchSeconds, secondsText));
        if (*parsed == 0) return UsageError("--seconds 0 would stop at once; leave it out to run until Ctrl-C");
        seconds = *parsed;
    }
    // Done before the component is opened, because threads inherit the signal mask of the thread
    // that starts them. Threads started before this call would keep the old mask and could receive
    // the signal themselves.
    const sigset_t signals = BlockStopSignals();
    // Declared before `component`, so that on each way out the sink is destroyed after the
    // component that reports to it.
    PrintingSink sink(stdout, globals.json);
    std::string error;
    auto component = OpenComponent::open(globals.module, &sink, error);
    if (!component) {
        std::fprintf(stderr, "kvxcps: %s\n", error.c_str());
        return kExitActionFailed;
    }
    // Asking the sink ends the watch soon after its output breaks, for example when the disk is
    // full, instead of running on until Ctrl-C.
    waitForStop(signals, seconds, [&] { return sink.writeFailed(); });
    // Closed before the sink is asked for its result, so that a write that fails during closing
    // still counts in the exit code.
    component.reset();
    if (!sink.writeFailed()) return kExitOk;
    // Kept for finish(), which clears errno and may find only the stream's error flag, with no
    // reason left to print.
    gOutputError = sink.writeError();
    return kExitActionFailed;
}

// One field as plain text: strings without their JSON quotes, numbers as JSON writes them, and "-"
// for null or another type. An empty string stays empty.
std::string text(const nlohmann::json& value)
{
    if (value.is_number()) return value.dump();
    return value.is_string() ? value.get<std::string>() : "-";
}

// Prints one device as a block of lines, one for each icon at the end. `device` must hold the keys
// read here, with null for a value that is not known: operator[] on a const nlohmann::json does
// not insert a missing key and has no defined result for one.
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

// Collects devices while the wait runs, then closes the component and prints what was found.
// Ctrl-C only shortens the wait: the devices seen so far are printed and the exit code is still 0,
// as it is when none was found.
int list(const GlobalOptions& globals)
{
    int exitCode = kExitOk;
    const std::optional<double> seconds = WaitSeconds(globals, exitCode);
    // WaitSeconds has already printed the usage error and set `exitCode`.
    if (!seconds) return exitCode;
    // Before the component is opened, for the same reason as in watch: threads started later
    // inherit this mask.
    const sigset_t signals = BlockStopSignals();
    CollectingSink sink;
    std::string error;
    auto component = OpenComponent::open(globals.module, &sink, error);
    if (!component) {
        std::fprintf(stderr, "kvxcps: %s\n", error.c_str());
        return kExitActionFailed;
    }
    // `--wait 0` has to skip the wait, since waitForStop would take 0 as no limit and run until a
    // signal.
    if (*seconds > 0) waitForStop(signals, *seconds);
    // The result is read only after the component is closed, so the list printed is the final one.
    component.reset();
    const auto devices = sink.devices();
    for (const auto& [udn, device] : devices) {
        // One JSON object on a line for each device, so that a reader can process the output line
        // by line.
        if (globals.json) {
            std::printf("%s\n", JsonLine(device).c_str());
        } else {
            printDevice(device);
        }
    }
    // On standard error, so that a pipe reading standard output sees no server at all.
    if (devices.empty()) std::fprintf(stderr, "kvxcps: no media server found within %g s\n", *seconds);
    return kExitOk;
}

int registration(const ModuleChoice& choice, bool doRegister)
{
    std::string module;
    std::string reason;
    // `module` is filled in on failure as well, so both messages below can name the file that was
    // used. They also name the registry file, since the environment can change which one that is.
    const HRESULT hr = RegisterModule(choice, doRegister, module, reason);
    if (FAILED(hr)) {
        std::fprintf(stderr, "kvxcps: %s of %s failed: %s; registry %s\n",
                     doRegister ? "registration" : "unregistration", module.c_str(), reason.c_str(),
                     kvxcps::RegistryPath().c_str());
        return kExitActionFailed;
    }
    std::printf("%s %s in %s\n", doRegister ? "registered" : "unregistered", module.c_str(),
                kvxcps::RegistryPath().c_str());
    return kExitOk;
}

// A command's output that could not be written (a full disk, a closed descriptor) is a failure.
int finish(int exitCode)
{
    // fflush leaves errno alone when it succeeds, so without this an old, unrelated value could be
    // reported as the reason.
    errno = 0;
    // Both tests are needed: fflush reports a failure to write what is still buffered, while
    // ferror remembers a write that failed earlier, even if nothing is left to flush.
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return exitCode;
    // errno is 0 when only the stream's flag is set; then the value watch saved is used. If that
    // is 0 too, the message is printed without a reason.
    const int error = errno != 0 ? errno : gOutputError;
    std::fprintf(stderr, "kvxcps: cannot write to standard output%s%s\n", error ? ": " : "",
                 error ? std::strerror(error) : "");
    // Only a success is turned into a failure; a code that already says more, such as 2 for a
    // usage error, is kept.
    return exitCode == kExitOk ? kExitActionFailed : exitCode;
}

const char kFooter[] =
    "GLOBAL OPTIONS\n"
    "  --module, --wait, --json, --verbose and --quiet may stand before or after the\n"
    "  command; -- ends the options, so that an argument that starts with - can follow it.\n"
    "ENVIRONMENT\n"
    "  KVXCPS_LOG              The component's own log on standard error: error, info or\n"
    "                          debug (debug adds its trace lines); unset, the component\n"
    "                          writes nothing. --verbose sets debug\n"
    "  KVXCPS_REGISTRY         The registry file that register writes and the other\n"
    "                          commands read (default $XDG_DATA_HOME/kvxcps/registry,\n"
    "                          else ~/.local/share/kvxcps/registry)\n"
    "EXIT STATUS\n"
    "  0                       Success\n"
    "  1                       The component could not be created or opened, the\n"
    "                          action failed, or the output could not be written\n"
    "  2                       Usage error\n"
    "  3                       The server named by SERVER was not found within --wait\n"
    "  130                     A download or upload interrupted by Ctrl-C (watch ends with 0)";

// Declares the options and commands, checks the words of the command line, lets CLI11 parse them
// and then runs the chosen command. CLI11 writes the values into the local variables bound here,
// so these must stay alive until the parse is over, and a command's values may be read only after
// it.
int run(int argc, char** argv)
{
    CLI::App app{"kvxcps: find the media servers of your network and follow their events.", "kvxcps"};
    // Formatter, fallthrough and footer are set before the first add_subcommand, because CLI11
    // copies them from the parent when a subcommand is created. Set later, they would not reach
    // the commands.
    app.formatter(std::make_shared<HelpFormatter>());
    app.fallthrough();  // the global options may follow the command
    app.require_subcommand(1);
    app.set_version_flag("--version", "kvxcps " KVXCPS_TOOL_VERSION, "Print the version and exit");
    app.footer(kFooter);

    GlobalOptions globals;
    app.add_option("--module", globals.module.modulePath,
                   "Load the component from this libkvxcps.so instead of the registered one (or, when none is "
                   "registered, the one the tool was built with)")
        ->type_name("PATH");
    // Kept as text and not as a number, so that WaitSeconds can check the range and word the error
    // itself, and so that an empty string can mean the option was not given.
    app.add_option("--wait", globals.wait,
                   "Seconds to look for servers: list listens this long, the commands that name a SERVER give up "
                   "after it (default 5, at most 3600)")
        ->type_name("SECONDS");
    app.add_flag("--json", globals.json, "Print JSON Lines instead of plain text (list, watch, browse, search, call)");
    // Both act while the command line is read, before any command runs: the component reads
    // KVXCPS_LOG when it first logs.
    app.add_flag_callback(
        "-v,--verbose", [] { setenv("KVXCPS_LOG", "debug", 1); },
        "Show the component's trace lines on standard error (KVXCPS_LOG=debug)");
    app.add_flag_callback(
        "-q,--quiet", [] { ProgressView::SilenceAll(); }, "Show no progress while a file is transferred");

    // Negative means that no command has produced a result yet. The Add functions below take it by
    // reference, and a value of 0 or more after the parse is returned as the exit code.
    int exitCode = -1;

    std::string helpTopic;
    CLI::App* helpCommand =
        app.add_subcommand("help", "Print the help of the tool, or of one command.\nExample: kvxcps help browse");
    helpCommand->add_option("COMMAND", helpTopic, "The command to describe");

    std::string watchSeconds;
    CLI::App* watchCommand =
        app.add_subcommand("watch",
                           "Open the component and print every event it reports, one line each, until Ctrl-C "
                           "(or --seconds): servers added and removed, ContentDirectory and ConnectionManager "
                           "state variables, address changes.\nExample: kvxcps watch --seconds 30 --json");
    watchCommand->add_option("--seconds", watchSeconds, "Stop after this many seconds (default: run until Ctrl-C)")
        ->type_name("SECONDS");

    CLI::App* listCommand =
        app.add_subcommand("list",
                           "Listen for the media servers of the network for --wait seconds, then print each with "
                           "its description fields (UDN, name, type, maker, model, URLs, icons); when there is "
                           "none, say so on standard error.\nExample: kvxcps list --wait 8 --json");

    CLI::App* registerCommand = app.add_subcommand(
        "register",
        "Register the component (ProgID KVXCPS.KVXCPS) in the registry file, so that hosts can "
        "create it by ProgID; --module names the libkvxcps.so to register.\nExample: kvxcps register");
    CLI::App* unregisterCommand =
        app.add_subcommand("unregister",
                           "Remove the component's registration from the registry file; other entries stay.\n"
                           "Example: kvxcps unregister");

    AddActionCommands(app, globals, exitCode);
    AddDownloadCommand(app, globals, exitCode);
    AddUploadCommand(app, globals, exitCode);

    // Runs before the parser so that a misspelt command or option gets a message with a
    // suggestion. The program name in argv[0] is left out.
    const std::string problem = CheckCommandLine(app, std::vector<std::string>(argv + 1, argv + argc));
    if (!problem.empty()) return UsageError(problem);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        // Not an error: CLI11 throws to leave the parse, and exit() prints the help and returns 0.
        // The handlers for help, version and missing arguments must stand before the one for
        // ParseError, their base class, which would otherwise catch them.
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::RequiredError& e) {
        // require_subcommand(1) reports a missing command with the same exception as a missing
        // argument. With no subcommand parsed it is the command that is missing; otherwise the
        // message points to the help of the command that was given.
        if (app.get_subcommands().empty()) return UsageError("no command given (see kvxcps --help)");
        return UsageError(std::string(e.what()) + " (see kvxcps " + app.get_subcommands().front()->get_name() +
                          " --help)");
    } catch (const CLI::ParseError& e) {
        // Every other parse failure is a usage error and exits 2.
        const std::string where =
            app.get_subcommands().empty() ? std::string() : app.get_subcommands().front()->get_name() + " ";
        return UsageError(std::string(e.what()) + " (see kvxcps " + where + "--help)");
    }
    // A command from one of the Add functions has already set its result; the checks below are for
    // the commands declared in this function.
    if (exitCode >= 0) return exitCode;
    if (helpCommand->parsed()) {
        // The formatter directly: App::help() would describe the command that was given, help.
        const auto formatter = app.get_formatter();
        if (helpTopic.empty()) {
            std::fputs(formatter->make_help(&app, "kvxcps", CLI::AppFormatMode::Normal).c_str(), stdout);
            return kExitOk;
        }
        // The filter matters: without one, get_subcommands() returns only the commands that were
        // parsed, here just `help`.
        for (const CLI::App* command : app.get_subcommands([](const CLI::App*) { return true; })) {
            if (command->get_name() != helpTopic) continue;
            std::fputs(formatter->make_help(command, "kvxcps " + helpTopic, CLI::AppFormatMode::Normal).c_str(),
                       stdout);
            return kExitOk;
        }
        // Reuses the command line check for its suggestion: `help brows` answers with unknown
        // command "brows" and offers "browse". The plain message serves a topic that passes the
        // check without being a command, such as "--json" in `help -- --json`.
        const std::string unknown = CheckCommandLine(app, {helpTopic});
        return UsageError(unknown.empty() ? "no command \"" + helpTopic + "\"" : unknown);
    }
    if (watchCommand->parsed()) {
        // watch has its own --seconds and so refuses --wait, but it does use --json. list takes
        // both options and needs no such check.
        if (refuseGlobals(globals, "watch", false, true, exitCode)) return exitCode;
        return watch(globals, watchSeconds);
    }
    if (listCommand->parsed()) return list(globals);
    const bool doRegister = registerCommand->parsed();
    if (doRegister || unregisterCommand->parsed()) {
        if (refuseGlobals(globals, doRegister ? "register" : "unregister", false, false, exitCode)) return exitCode;
        return registration(globals.module, doRegister);
    }
    return kExitActionFailed;
}

}  // namespace
}  // namespace kvxtool

int main(int argc, char** argv)
{
    // finish() comes after run() has returned, so that help and version texts are flushed and
    // checked like the output of a command.
    return kvxtool::finish(kvxtool::run(argc, argv));
}
