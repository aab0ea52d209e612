#!/usr/bin/env bash
# Discovery benchmark, run by hand as root: time from the start of a search to a described
# server, for minidlna in a namespace LAN of its own, measured side by side in one run for
#   kvxcps  Open to the sink's device-added event (description and SCPDs fetched),
#   raw     the same M-SEARCH, description GET and SCPD GETs over plain sockets, back to back,
#   gupnp   GUPnP's control point until its service introspections are done (if built).
# Usage: bench/discovery/run.sh [ROUNDS] [BUILD_DIR]    (default 15 rounds, build/release)
set -euo pipefail
cd "$(dirname "$0")/../.."
rounds=${1:-15}
build=${2:-build/release}
[ "$(id -u)" -eq 0 ] || { echo "run as root: it builds network namespaces" >&2; exit 1; }
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKVXCPS_BUILD_BENCH=ON -DKVXCPS_BUILD_TESTS=OFF >/dev/null
ninja -C "$build" bench_open_to_added bench_raw_discovery $(ninja -C "$build" -t targets all | grep -o '^bench_gupnp_discovery' || true) >/dev/null

state=$(mktemp -d /tmp/kvxcps-bench.XXXXXX)
trap 'bash tests/interop/lan.sh down "$state" >/dev/null 2>&1 || true; rm -rf "$state"' EXIT
bash tests/interop/lan.sh up "$state" $$ >/dev/null
client=$(bash tests/interop/lan.sh status "$state" | sed -n 's/^client.netns=//p')
server=$(bash tests/interop/lan.sh status "$state" | sed -n 's/^minidlna.address=//p')

declare -A tools=([kvxcps]="$build/bench/bench_open_to_added" [raw]="$build/bench/bench_raw_discovery")
[ -x "$build/bench/bench_gupnp_discovery" ] && tools[gupnp]="$build/bench/bench_gupnp_discovery"
declare -A samples
for ((i = 0; i < rounds; i++)); do
    for name in "${!tools[@]}"; do
        ms=$(ip netns exec "$client" "${tools[$name]}" "$server" 10 || true)
        samples[$name]+="$ms "
    done
done
median() { tr ' ' '\n' | grep -E '^[0-9.]+$' | sort -n | awk '{a[NR]=$1} END {if (NR) print a[int((NR+1)/2)]; else print "nan"}'; }
floor=$(echo "${samples[raw]}" | median)
printf '%-8s %10s %8s %s\n' tool median_ms ratio samples
for name in raw kvxcps gupnp; do
    [ -n "${samples[$name]:-}" ] || continue
    m=$(echo "${samples[$name]}" | median)
    printf '%-8s %10s %8s %s\n' "$name" "$m" "$(awk -v a="$m" -v b="$floor" 'BEGIN {printf "%.2f", a / b}')" "${samples[$name]}"
done
