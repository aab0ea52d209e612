#!/usr/bin/env bash
# Browse benchmark, run by hand as root: a paged BrowseDirectChildren walk of a 5000-item
# container on minidlna, in a namespace LAN of its own, measured side by side in one run for
#   kvxcps  the component through its public interface (server found by its device event),
#   raw     the same request bytes over one plain blocking socket per call, reply read whole,
#   gupnp   GUPnP's ContentDirectory service proxy, the async call page after page (if built).
# Prints per tool the median wall time of one Browse and, under callgrind, the client's
# instructions per Browse, each with its ratio to the raw floor.
# Usage: [KVX_BENCH_ITEMS=N] bench/browse/run.sh [ROUNDS] [PAGE] [BUILD_DIR]   (default 5 rounds of one walk each,
#        pages of 500, build/release)
set -euo pipefail
cd "$(dirname "$0")/../.."
rounds=${1:-5}
page=${2:-500}
build=${3:-build/release}
readonly BIG_ITEMS=${KVX_BENCH_ITEMS:-5000}  # KVX_BENCH_ITEMS=1000 with PAGE 0: one whole-container Browse
readonly BIG_TITLE=Big
readonly FIND_TIMEOUT_S=60   # minidlna's rescan of the big folder, until it lists all of it
readonly MAX_FIND_BROWSES=40 # containers looked into per search for the big one
readonly MAX_FIND_DEPTH=4
[ "$(id -u)" -eq 0 ] || { echo "run as root: it builds network namespaces" >&2; exit 1; }
[[ $rounds =~ ^[1-9][0-9]*$ && $page =~ ^[0-9]+$ ]] || { echo "ROUNDS and PAGE are numbers" >&2; exit 2; }
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKVXCPS_BUILD_BENCH=ON -DKVXCPS_BUILD_TESTS=OFF >/dev/null
ninja -C "$build" kvxcps_tool bench_browse_kvxcps bench_browse_raw \
    $(ninja -C "$build" -t targets all | grep -o '^bench_browse_gupnp' || true) >/dev/null

lan=tests/interop/lan.sh
state=$(mktemp -d /tmp/kvxcps-bench.XXXXXX)
trap 'bash "$lan" down "$state" >/dev/null 2>&1 || true; rm -rf "$state"' EXIT
bash "$lan" up "$state" $$ >/dev/null
status() { bash "$lan" status "$state" | sed -n "s/^$1=//p"; }
client=$(status client.netns)
server=$(status minidlna.address)
udn=$(status minidlna.udn)
# Only minidlna is measured: the other servers would only add noise.
bash "$lan" stop gerbera "$state"
bash "$lan" stop rygel "$state"

# The big container: hard links of one small JPEG in a folder minidlna indexes, picked up by
# the rescan its restart does.
big=$state/media/pictures/$BIG_TITLE
mkdir -p "$big"
for ((i = 0; i < BIG_ITEMS; i++)); do ln "$state/media/pictures/ball.jpg" "$big/img$(printf %05d "$i").jpg"; done
bash "$lan" stop minidlna "$state"
bash "$lan" start minidlna "$state" >/dev/null

tool=$build/tools/kvxcps/kvxcps
# Breadth first from the root through containers only, for the one titled BIG_TITLE that holds
# BIG_ITEMS children; prints its id, or nothing.
find_big() {
    local queue=("0 0") browses=0 entry id depth
    while ((${#queue[@]} && browses < MAX_FIND_BROWSES)); do
        read -r id depth <<<"${queue[0]}"
        queue=("${queue[@]:1}")
        browses=$((browses + 1))
        local listing
        listing=$(ip netns exec "$client" "$tool" browse "$udn" "$id" --json --wait 5 2>/dev/null) || continue
        local hit
        hit=$(jq -r --arg t "$BIG_TITLE" --argjson n "$BIG_ITEMS" \
            'select(.container == true and .title == $t and .childCount == $n) | .id' <<<"$listing" | head -n1)
        [ -n "$hit" ] && { echo "$hit"; return 0; }
        ((depth + 1 < MAX_FIND_DEPTH)) || continue
        while read -r entry; do queue+=("$entry $((depth + 1))"); done \
            < <(jq -r 'select(.container == true) | .id' <<<"$listing")
    done
}
container=
deadline=$((SECONDS + FIND_TIMEOUT_S))
while [ -z "$container" ] && ((SECONDS < deadline)); do
    container=$(find_big)
    [ -n "$container" ] || sleep 1
done
[ -n "$container" ] || { echo "minidlna did not list a $BIG_ITEMS-item container within ${FIND_TIMEOUT_S}s" >&2; exit 1; }

# The floor needs the ContentDirectory control URL from the description.
control=$(ip netns exec "$client" curl -s -m 5 "$(status minidlna.description)" | python3 -c '
import sys, urllib.parse, xml.etree.ElementTree as ET
ns = {"d": "urn:schemas-upnp-org:device-1-0"}
base = sys.argv[1]
for s in ET.parse(sys.stdin).getroot().iter("{urn:schemas-upnp-org:device-1-0}service"):
    if s.findtext("d:serviceType", "", ns).startswith("urn:schemas-upnp-org:service:ContentDirectory:"):
        print(urllib.parse.urljoin(base, s.findtext("d:controlURL", "", ns).strip()))
        break
' "http://$server:8200/")
[ -n "$control" ] || { echo "no ContentDirectory control URL in minidlna's description" >&2; exit 1; }
echo "container $container on $server, control URL $control, pages of $page, $rounds rounds"

declare -A target=([kvxcps]="$build/bench/bench_browse_kvxcps $server" [raw]="$build/bench/bench_browse_raw $control")
[ -x "$build/bench/bench_browse_gupnp" ] && target[gupnp]="$build/bench/bench_browse_gupnp $server"
names=(raw kvxcps gupnp)

# Wall time: the tools take turns, one walk each per round, so drift hits all alike.
declare -A calls
for ((r = 0; r < rounds; r++)); do
    for name in "${names[@]}"; do
        [ -n "${target[$name]:-}" ] || continue
        out=$(ip netns exec "$client" ${target[$name]} "$container" 1 "$page") || {
            echo "$name: walk failed" >&2
            exit 1
        }
        calls[$name]+="$(sed -n 's/^call //p' <<<"$out" | tr '\n' ' ')"
    done
done

# Instructions: one walk under callgrind, instrumentation on only around the walk.
declare -A instr
if command -v valgrind >/dev/null; then
    for name in "${names[@]}"; do
        [ -n "${target[$name]:-}" ] || continue
        out=$(ip netns exec "$client" valgrind --tool=callgrind --instr-atstart=no \
            --callgrind-out-file="$state/callgrind.$name" ${target[$name]} "$container" 1 "$page" 2>/dev/null) || {
            echo "$name: walk under callgrind failed" >&2
            exit 1
        }
        n=$(sed -n 's/^total .* calls //p' <<<"$out")
        total=$(sed -n 's/^totals: //p' "$state/callgrind.$name")
        instr[$name]=$(awk -v t="$total" -v n="$n" 'BEGIN {printf "%.0f", t / n}')
    done
else
    echo "valgrind not installed: no instruction counts" >&2
fi

median() { tr ' ' '\n' | grep -E '^[0-9.]+$' | sort -n | awk '{a[NR]=$1} END {if (NR) print a[int((NR+1)/2)]; else print "nan"}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (a == "" || b == "" || b == 0) print "-"; else printf "%.2f", a / b}'; }
floor_ms=$(echo "${calls[raw]}" | median)
floor_instr=${instr[raw]:-}
printf '%-8s %6s %12s %8s %14s %8s\n' tool calls median_ms ratio instr_per_call ratio
for name in "${names[@]}"; do
    [ -n "${calls[$name]:-}" ] || continue
    m=$(echo "${calls[$name]}" | median)
    count=$(echo "${calls[$name]}" | wc -w)
    printf '%-8s %6s %12s %8s %14s %8s\n' "$name" "$count" "$m" "$(ratio "$m" "$floor_ms")" \
        "${instr[$name]:--}" "$(ratio "${instr[$name]:-}" "$floor_instr")"
done
