// The commands that call a server's actions: browse, search and call.
#ifndef KVXCPS_TOOL_ACTION_COMMANDS_H
#define KVXCPS_TOOL_ACTION_COMMANDS_H

#include <CLI/CLI.hpp>

#include "host.h"

namespace kvxtool {

// Adds the action commands to `app`. Each returns through `exitCode` when it ran.
void AddActionCommands(CLI::App& app, const ModuleChoice& choice, int& exitCode);

}  // namespace kvxtool

#endif  // KVXCPS_TOOL_ACTION_COMMANDS_H
