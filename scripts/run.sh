#!/usr/bin/env bash
# The main job: installs what is needed, builds, and runs the kvxcps host. Without arguments it
# watches the network's media servers and their events for 30 seconds; any arguments are
# passed to kvxcps instead (for example: scripts/run.sh watch --json).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh release >/dev/null
if [ $# -eq 0 ]; then set -- watch --seconds 30; fi
exec build/release/tools/kvxcps/kvxcps "$@"
