#include "transfer_commands.h"

namespace kvxtool {

// Not built yet: uploads come with the transfer library.
void AddUploadCommand(CLI::App&, const ModuleChoice&, int&) {}

}  // namespace kvxtool
