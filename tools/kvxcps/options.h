// The tool's command line as the common command-line tools treat theirs: global options before
// or after the command, "--" ending the options, unknown commands and options named with the
// nearest known one suggested, and one message style for every number and range.
#ifndef KVXCPS_TOOL_OPTIONS_H
#define KVXCPS_TOOL_OPTIONS_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "host.h"

namespace kvxtool {

inline constexpr int kExitOk = 0;
inline constexpr int kExitActionFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitNoServer = 3;
// A command ended by Ctrl-C (or SIGTERM) exits as a shell reports a SIGINT death.
inline constexpr int kExitInterrupted = 130;

inline constexpr double kDefaultWaitSeconds = 5;
inline constexpr double kMaxWaitSeconds = 3600;

// The options every command sees, wherever on the line they stand. `wait` and `json` are
// kept as given (empty: not given) and checked by the commands that use them.
struct GlobalOptions {
    ModuleChoice module;
    std::string wait;
    bool json = false;
};

// Prints "kvxcps: MESSAGE" on standard error and returns kExitUsage.
int UsageError(const std::string& message);

// A whole number from `min` to `max` in decimal (a leading "-" for negative ones; leading zeros
// are fine, whatever their count). None for anything else.
std::optional<int64_t> ParseWhole(std::string_view text, int64_t min, int64_t max);
// A number of seconds (decimal, a fraction allowed) from `min` to `max`.
std::optional<double> ParseSeconds(std::string_view text, double min, double max);
// The message for a value that is not what `name` takes:
//   --count takes a whole number from 0 to 4294967295, not "many"
std::string WholeNumberMessage(std::string_view name, int64_t min, int64_t max, std::string_view given);
std::string SecondsMessage(std::string_view name, double min, double max, std::string_view given);

// The global --wait of `globals` in seconds: kDefaultWaitSeconds when not given, none (with
// the message printed and `exitCode` set) when it is not a number of seconds in range.
std::optional<double> WaitSeconds(const GlobalOptions& globals, int& exitCode);

// Of `candidates`, the one nearest to `word` (by edit distance, letter case ignored), when it
// is near enough to be a likely slip; empty otherwise.
std::string Nearest(std::string_view word, const std::vector<std::string>& candidates);

// Checks the command line before the parser sees it: the first word that is no option names a
// known command, and every option is one of that command's or a global one. A message naming
// the unknown word (and the nearest known one) when not; empty when the line is fine.
std::string CheckCommandLine(const CLI::App& app, const std::vector<std::string>& arguments);

}  // namespace kvxtool

#endif  // KVXCPS_TOOL_OPTIONS_H
