#!/usr/bin/env bash
# Runs the Python module's unittest programs: run.sh PYTHON PYTHONPATH offline|lan
#
# offline: test_offline.py in a network namespace of its own (as root; skipped otherwise), with an
#          empty registry, so nothing leaves the machine and no server is found.
# lan:     test_lan.py in the client namespace of the interop LAN (tests/interop/lan.sh), which
#          this script brings up and takes down; skipped without root or the servers' programs.
# Exit status 77 means skipped. Every run is bounded in time; the LAN goes on every exit.
set -euo pipefail
readonly RUN_TIMEOUT_S=240
readonly STATUS_TIMEOUT_S=20
[ $# -eq 3 ] || { echo "usage: run.sh PYTHON PYTHONPATH offline|lan" >&2; exit 2; }
python=$1 pythonpath=$2 mode=$3
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/kvxcps-python.XXXXXX")
lan_up=no
cleanup() {
    if [ "$lan_up" = yes ]; then timeout -k 5 60 bash "$here/../interop/lan.sh" down "$work/lan" >/dev/null 2>&1 || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
run_tests() { # NETNS-PREFIX... -- TEST
    timeout -k 5 "$RUN_TIMEOUT_S" "$@"
}
common_env=(env "PYTHONPATH=$pythonpath" "KVXCPS_REGISTRY=$work/registry" "KVX_TEST_DIR=$work" PYTHONDONTWRITEBYTECODE=1)

if [ "$(id -u)" -ne 0 ]; then
    echo "python tests skipped: they need root (network namespaces)"
    exit 77
fi
case "$mode" in
    offline)
        run_tests unshare --net -- "${common_env[@]}" "$python" "$here/test_offline.py" -v
        ;;
    lan)
        for program in minidlnad gerbera rygel dbus-daemon gst-launch-1.0 curl ip; do
            command -v "$program" >/dev/null || { echo "python tests skipped: no $program"; exit 77; }
        done
        lan_up=yes
        timeout -k 5 "$RUN_TIMEOUT_S" bash "$here/../interop/lan.sh" up "$work/lan" $$ >"$work/lan.log" 2>&1 ||
            { cat "$work/lan.log"; echo "the LAN did not come up" >&2; exit 1; }
        timeout -k 5 "$STATUS_TIMEOUT_S" bash "$here/../interop/lan.sh" status "$work/lan" >"$work/status"
        client=$(sed -n 's/^client\.netns=//p' "$work/status")
        [ -n "$client" ] || { echo "lan.sh status names no client namespace" >&2; exit 1; }
        run_tests ip netns exec "$client" "${common_env[@]}" "KVX_LAN_STATUS=$work/status" \
            "KVX_LAN_MEDIA=$work/lan/media" "$python" "$here/test_lan.py" -v
        ;;
    *) echo "unknown mode $mode" >&2; exit 2 ;;
esac
