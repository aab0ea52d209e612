#include "action_commands.h"

namespace kvxtool {

// No action command exists yet; browse, search and call come with the action exchanges.
void AddActionCommands(CLI::App&, const ModuleChoice&, int&) {}

}  // namespace kvxtool
