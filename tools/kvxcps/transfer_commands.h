// The commands that move files: download and upload.
#ifndef KVXCPS_TOOL_TRANSFER_COMMANDS_H
#define KVXCPS_TOOL_TRANSFER_COMMANDS_H

#include <CLI/CLI.hpp>

#include "host.h"

namespace kvxtool {

// Each adds its command to `app`; when the command ran, its exit code is in `exitCode`.
void AddDownloadCommand(CLI::App& app, const ModuleChoice& choice, int& exitCode);
void AddUploadCommand(CLI::App& app, const ModuleChoice& choice, int& exitCode);

}  // namespace kvxtool

#endif  // KVXCPS_TOOL_TRANSFER_COMMANDS_H
