// The commands that move files: download and upload.
#ifndef KVXCPS_TOOL_TRANSFER_COMMANDS_H
#define KVXCPS_TOOL_TRANSFER_COMMANDS_H

#include <CLI/CLI.hpp>

#include "options.h"

namespace kvxtool {

// Each adds its command to `app`; when the command ran, its exit code is in `exitCode`.
void AddDownloadCommand(CLI::App& app, const GlobalOptions& globals, int& exitCode);
void AddUploadCommand(CLI::App& app, const GlobalOptions& globals, int& exitCode);

}  // namespace kvxtool

#endif  // KVXCPS_TOOL_TRANSFER_COMMANDS_H
