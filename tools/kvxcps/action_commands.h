// The commands that call a server's actions: browse, search and call.
//
// Each finds its server by discovery (the component opened with a sink that keeps the device
// objects it is given, for at most --wait seconds, stopping as soon as the server shows up),
// then calls the component's method with that device object and prints the outputs, plain or
// as JSON Lines. Exit codes (options.h): 0 success, 1 the action failed, 2 a usage error, 3 no
// such server found.
//
// Usage errors are found by the commands themselves (their arguments are taken as text and
// checked before anything is opened), so that they exit with 2 rather than with the parser's
// own codes.
#ifndef KVXCPS_TOOL_ACTION_COMMANDS_H
#define KVXCPS_TOOL_ACTION_COMMANDS_H

#include <CLI/CLI.hpp>

#include "options.h"

namespace kvxtool {

// Adds the action commands to `app`. Each returns through `exitCode` when it ran.
void AddActionCommands(CLI::App& app, const GlobalOptions& globals, int& exitCode);

}  // namespace kvxtool

#endif  // KVXCPS_TOOL_ACTION_COMMANDS_H
