// The tool run in the background as a user runs it, for the tests that interrupt it: standard
// error to a file, standard output to /dev/null, an empty registry of the test's own (so that
// it uses the module it was built with) and no KVXCPS_LOG. Killed and reaped when the test
// leaves without having seen it end.
#ifndef KVXCPS_TESTS_TOOL_SUPPORT_BACKGROUND_TOOL_H
#define KVXCPS_TESTS_TOOL_SUPPORT_BACKGROUND_TOOL_H

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kvx::test {

class BackgroundTool {
public:
    BackgroundTool(const std::filesystem::path& directory, const std::vector<std::string>& arguments);
    ~BackgroundTool();
    BackgroundTool(const BackgroundTool&) = delete;
    BackgroundTool& operator=(const BackgroundTool&) = delete;

    bool started() const { return pid_ > 0; }
    // What it wrote on standard error so far.
    std::string err() const;
    // Whether the tool blocked Ctrl-C (it takes it itself from then on), within 10 s.
    bool waitUntilItTakesCtrlC() const;
    // Sends Ctrl-C and waits (at most 10 s) for the end: the exit status, or none when the tool
    // did not end (it is killed then) or was ended by a signal. `took` is how long it took.
    std::optional<int> interrupt(std::chrono::steady_clock::duration& took);

private:
    // Whether the child runs the tool already (it has passed its exec).
    bool isTheTool() const;

    std::filesystem::path err_;
    pid_t pid_ = -1;
    bool ended_ = false;
};

}  // namespace kvx::test

#endif  // KVXCPS_TESTS_TOOL_SUPPORT_BACKGROUND_TOOL_H
