// Child processes for the interop suite: a command run to its end with its output captured and
// a time limit, started with posix_spawn so that it is safe while the component's threads run.
// A child that outlives its limit is killed by its pid and reaped.
#ifndef KVXCPS_TESTS_INTEROP_SUPPORT_PROCESS_H
#define KVXCPS_TESTS_INTEROP_SUPPORT_PROCESS_H

#include <chrono>
#include <string>
#include <vector>

namespace kvx::interop {

struct CommandResult {
    bool started = false;   // false: posix_spawn failed
    bool timedOut = false;  // killed after the limit
    int exitCode = -1;      // the exit status when it ended normally, else -1
    std::string output;     // standard output and standard error, interleaved
    bool ok() const { return started && !timedOut && exitCode == 0; }
    std::string describe() const;  // "exit N" / "timed out" / "not started", then the output
};

// Runs argv (argv[0] looked up in PATH) in the calling thread's network namespace. Output beyond
// kMaxCapturedOutput is dropped (the child still runs to its end).
CommandResult RunCommand(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

inline constexpr std::size_t kMaxCapturedOutput = 1 << 20;

// True when `name` is an executable file in one of the directories of PATH or the sbin folders.
bool HaveProgram(const std::string& name);

}  // namespace kvx::interop

#endif  // KVXCPS_TESTS_INTEROP_SUPPORT_PROCESS_H
