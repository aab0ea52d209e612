#include "transfer_commands.h"

namespace kvxtool {

// Not built yet: downloads come with the transfer library.
void AddDownloadCommand(CLI::App&, const ModuleChoice&, int&) {}

}  // namespace kvxtool
