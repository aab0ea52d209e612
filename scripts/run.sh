#!/usr/bin/env bash
# The main job: installs what is needed, builds, and runs the kvxcps host.
#
#   scripts/run.sh              list the media servers of this machine's networks; when there is
#                               none and we are root, bring up a demo LAN (real media servers
#                               with generated sample media in network namespaces of its own),
#                               list it, browse it, watch its events briefly, and tear it down
#   scripts/run.sh ARGS...      run `kvxcps ARGS...` instead (for example: watch --json)
#
# KVX_DEMO=1 skips the look at the real network and goes straight to the demo LAN.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh release >/dev/null
tool=build/release/tools/kvxcps/kvxcps
if [ $# -gt 0 ]; then exec "$tool" "$@"; fi

if [ "${KVX_DEMO:-0}" != 1 ]; then
    echo "== media servers on this machine's networks"
    # list prints the servers on stdout, and "no media server found" on stderr when there is none.
    found=$("$tool" list --wait 5)
    if [ -n "$found" ]; then
        echo "$found"
        exit 0
    fi
    if [ "$(id -u)" -ne 0 ]; then
        echo "(run as root for a demo LAN with real media servers in network namespaces)"
        exit 0
    fi
fi

echo "== demo LAN: minidlna, gerbera and rygel in network namespaces of their own"
scripts/install-interop-deps.sh
state=$(mktemp -d /tmp/kvxcps-demo.XXXXXX)
trap 'bash tests/interop/lan.sh down "$state" >/dev/null 2>&1 || true; rm -rf "$state"' EXIT
bash tests/interop/lan.sh up "$state" $$ >/dev/null
client=$(bash tests/interop/lan.sh status "$state" | sed -n 's/^client.netns=//p')
in_client() { ip netns exec "$client" "$@"; }

echo "== kvxcps list"
in_client "$tool" list --wait 6
name=$(bash tests/interop/lan.sh status "$state" | sed -n 's/^minidlna.friendlyName=//p')
echo "== kvxcps browse \"$name\" 0"
in_client "$tool" browse "$name" 0 || true
echo "== kvxcps watch --seconds 8"
in_client "$tool" watch --seconds 8
