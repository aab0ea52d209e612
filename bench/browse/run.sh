#!/usr/bin/env bash
# Browse benchmark, run by hand as root. In a namespace LAN of its own, minidlna serves a
# container of 1000 items and one of 5000; side by side in one run it measures
#   kvxcps  the component through its public interface (server found by its device event),
#   raw     the same request bytes over one plain blocking socket per call, reply read whole
#           and only NumberReturned and TotalMatches looked up (the floor),
#   gupnp   GUPnP's ContentDirectory service proxy, the async call page after page (if built),
# and prints four figures per tool with their ratios to the floor:
#   the client's instructions per Browse of the 1000 (callgrind, instrumentation on only around
#   the walks, every thread of the client), the median wall time of that Browse, the median wall
#   time of a walk of the 5000 in pages of PAGE (BrowseDirectChildren, StartingIndex advancing
#   by NumberReturned until TotalMatches), and the peak RSS of a process that does 50 Browses of
#   the 1000. The load of the machine is printed before and after. Then the exchange path (two
#   actions, raw and ours), and the tool's `browse` of the 1000 (JSON lines and plain lines)
#   against the library alone doing the same discovery and Browse, whole processes.
# Usage: bench/browse/run.sh [ROUNDS] [PAGE] [BUILD_DIR]   (default 5 rounds, pages of 500,
#        build/release). With KVXCPS_BEFORE_BUILD=DIR, the bench_browse_kvxcps of another build
#        (an earlier commit) is measured too, as "before", in the same run, and so is its tool,
#        whose output must be byte for byte the tool's now.
set -euo pipefail
cd "$(dirname "$0")/../.."
rounds=${1:-5}
page=${2:-500}
build=${3:-build/release}
readonly SMALL_ITEMS=1000     # the one-call Browse (minidlna answers up to about 3325 at once)
readonly BIG_ITEMS=5000       # the paged walk
readonly CALLGRIND_WALKS=3    # Browses of the 1000 under callgrind, per tool
readonly EXCHANGE_CALLS=20   # calls of each exchange action per process
readonly RSS_WALKS=50         # Browses of the 1000 in the process whose peak RSS is taken
readonly FIND_TIMEOUT_S=60    # minidlna's rescan of the big folders, until it lists all of them
readonly MAX_FIND_BROWSES=40  # containers looked into per search for a big one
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

# The big containers: hard links of one small JPEG in folders minidlna indexes, picked up by
# the rescan its restart does.
for items in $SMALL_ITEMS $BIG_ITEMS; do
    folder=$state/media/pictures/Big$items
    mkdir -p "$folder"
    for ((i = 0; i < items; i++)); do ln "$state/media/pictures/ball.jpg" "$folder/img$(printf %05d "$i").jpg"; done
done
bash "$lan" stop minidlna "$state"
bash "$lan" start minidlna "$state" >/dev/null

tool=$build/tools/kvxcps/kvxcps
# Breadth first from the root through containers only, for the one titled TITLE that holds
# COUNT children; prints its id, or nothing.
find_container() {
    local title=$1 count=$2 queue=("0 0") browses=0 entry id depth
    while ((${#queue[@]} && browses < MAX_FIND_BROWSES)); do
        read -r id depth <<<"${queue[0]}"
        queue=("${queue[@]:1}")
        browses=$((browses + 1))
        local listing
        listing=$(ip netns exec "$client" "$tool" browse "$udn" "$id" --json --wait 5 2>/dev/null) || continue
        local hit
        hit=$(jq -r --arg t "$title" --argjson n "$count" \
            'select(.container == true and .title == $t and .childCount == $n) | .id' <<<"$listing" | head -n1)
        [ -n "$hit" ] && { echo "$hit"; return 0; }
        ((depth + 1 < MAX_FIND_DEPTH)) || continue
        while read -r entry; do queue+=("$entry $((depth + 1))"); done \
            < <(jq -r 'select(.container == true) | .id' <<<"$listing")
    done
}
small= big=
deadline=$((SECONDS + FIND_TIMEOUT_S))
while { [ -z "$small" ] || [ -z "$big" ]; } && ((SECONDS < deadline)); do
    [ -n "$small" ] || small=$(find_container "Big$SMALL_ITEMS" "$SMALL_ITEMS")
    [ -n "$big" ] || big=$(find_container "Big$BIG_ITEMS" "$BIG_ITEMS")
    { [ -n "$small" ] && [ -n "$big" ]; } || sleep 1
done
[ -n "$small" ] && [ -n "$big" ] || { echo "minidlna did not list both big containers within ${FIND_TIMEOUT_S}s" >&2; exit 1; }

# The floor needs the ContentDirectory and ConnectionManager control URLs from the description.
controls=$(ip netns exec "$client" curl -s -m 5 "$(status minidlna.description)" | python3 -c '
import sys, urllib.parse, xml.etree.ElementTree as ET
ns = {"d": "urn:schemas-upnp-org:device-1-0"}
base = sys.argv[1]
urls = {}
for s in ET.parse(sys.stdin).getroot().iter("{urn:schemas-upnp-org:device-1-0}service"):
    kind = s.findtext("d:serviceType", "", ns).split(":")[-2]
    urls.setdefault(kind, urllib.parse.urljoin(base, s.findtext("d:controlURL", "", ns).strip()))
print(urls.get("ContentDirectory", ""), urls.get("ConnectionManager", ""))
' "http://$server:8200/")
read -r control cm_control <<<"$controls"
[ -n "$control" ] && [ -n "$cm_control" ] || { echo "no ContentDirectory or ConnectionManager control URL in minidlna's description" >&2; exit 1; }
echo "containers $small ($SMALL_ITEMS) and $big ($BIG_ITEMS) on $server, control URL $control, pages of $page, $rounds rounds"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"

declare -A target=([kvxcps]="$build/bench/bench_browse_kvxcps $server" [raw]="$build/bench/bench_browse_raw $control")
[ -x "$build/bench/bench_browse_gupnp" ] && target[gupnp]="$build/bench/bench_browse_gupnp $server"
names=(raw gupnp kvxcps)
if [ -n "${KVXCPS_BEFORE_BUILD:-}" ]; then
    [ -x "$KVXCPS_BEFORE_BUILD/bench/bench_browse_kvxcps" ] || { echo "no bench_browse_kvxcps in $KVXCPS_BEFORE_BUILD" >&2; exit 2; }
    target[before]="$KVXCPS_BEFORE_BUILD/bench/bench_browse_kvxcps $server"
    names=(raw gupnp before kvxcps)
fi

# Runs TOOL on a container: run NAME OBJECT_ID WALKS PAGE [WRAPPER...]; its output on stdout.
run() {
    local name=$1 id=$2 walks=$3 size=$4
    shift 4
    ip netns exec "$client" "$@" ${target[$name]} "$id" "$walks" "$size" || {
        echo "$name: walk of $id failed" >&2
        exit 1
    }
}

# Wall times: the tools take turns, one Browse of the 1000 and one walk of the 5000 each per
# round, so drift hits all alike.
declare -A calls walks
for ((r = 0; r < rounds; r++)); do
    for name in "${names[@]}"; do
        [ -n "${target[$name]:-}" ] || continue
        calls[$name]+="$(run "$name" "$small" 1 0 | sed -n 's/^call //p' | tr '\n' ' ')"
        walks[$name]+="$(run "$name" "$big" 1 "$page" | sed -n 's/^walk //p' | tr '\n' ' ')"
    done
done

# Peak RSS of a process doing RSS_WALKS Browses of the 1000, from /usr/bin/time.
declare -A rss rss0 rssb
for name in "${names[@]}"; do
    [ -n "${target[$name]:-}" ] || continue
    kib=$(run "$name" "$small" "$RSS_WALKS" 0 /usr/bin/time -f 'maxrss %M' 2>&1 >/dev/null | sed -n 's/^maxrss //p')
    rss[$name]=$(awk -v k="$kib" 'BEGIN {printf "%.1f", k / 1024}')
    # The same process with no Browse at all (for ours: loaded, opened, the server found): what
    # the harness itself costs, so that the Browses' own share can be compared fairly.
    # (GUPnP's harness always walks once.)
    [ "$name" != gupnp ] || continue
    kib=$(run "$name" "$small" 0 0 /usr/bin/time -f 'maxrss %M' 2>&1 >/dev/null | sed -n 's/^maxrss //p')
    rss0[$name]=$(awk -v k="$kib" 'BEGIN {printf "%.1f", k / 1024}')
    rssb[$name]=$(awk -v a="${rss[$name]}" -v b="${rss0[$name]}" 'BEGIN {printf "%.1f", a - b}')
done

# Instructions: Browses of the 1000 under callgrind, instrumentation on only around the walks.
declare -A instr
if command -v valgrind >/dev/null; then
    for name in "${names[@]}"; do
        [ -n "${target[$name]:-}" ] || continue
        run "$name" "$small" "$CALLGRIND_WALKS" 0 valgrind --tool=callgrind --instr-atstart=no \
            --callgrind-out-file="$state/callgrind.$name" >/dev/null 2>&1
        total=$(sed -n 's/^totals: //p' "$state/callgrind.$name")
        instr[$name]=$(awk -v t="$total" -v n="$CALLGRIND_WALKS" 'BEGIN {printf "%.2f", t / n / 1048576}')
    done
else
    echo "valgrind not installed: no instruction counts" >&2
fi
# The exchange path: GetSystemUpdateID (ContentDirectory) and GetProtocolInfo (ConnectionManager),
# EXCHANGE_CALLS calls per process, wall per call and instructions per call, raw and ours.
declare -A xwall xinstr
exchange_names=(raw kvxcps)

for action in GetSystemUpdateID GetProtocolInfo; do
    for ((r = 0; r < rounds; r++)); do
        for name in "${exchange_names[@]}"; do
            cmd=${target[$name]}
            [ "$name" = raw ] && [ "$action" = GetProtocolInfo ] && cmd="$build/bench/bench_browse_raw $cm_control"
            xwall[$action.$name]+="$(ip netns exec "$client" $cmd "@$action" "$EXCHANGE_CALLS" 0 | sed -n 's/^call //p' | tr '\n' ' ')"
        done
    done
    if command -v valgrind >/dev/null; then
        for name in "${exchange_names[@]}"; do
            cmd=${target[$name]}
            [ "$name" = raw ] && [ "$action" = GetProtocolInfo ] && cmd="$build/bench/bench_browse_raw $cm_control"
            ip netns exec "$client" valgrind --tool=callgrind --instr-atstart=no \
                --callgrind-out-file="$state/callgrind.$action.$name" $cmd "@$action" "$EXCHANGE_CALLS" 0 >/dev/null 2>&1
            total=$(sed -n 's/^totals: //p' "$state/callgrind.$action.$name")
            xinstr[$action.$name]=$(awk -v t="$total" -v n="$EXCHANGE_CALLS" 'BEGIN {printf "%.1f", t / n / 1024}')
        done
    fi
done

# The tool's `browse` of the 1000: the whole process (discovery, the Browse, reading the
# DIDL-Lite, writing one JSON line (`json`) or one tab-separated line (`lines`) per entry)
# against a process of the library doing the same one Browse after the same discovery,
# instructions of the whole process (callgrind from the start) and wall. With
# KVXCPS_BEFORE_BUILD, that build's tool too, whose output must be the same bytes.
declare -A twall tinstr
tool_names=(library json lines)
declare -A tool_cmd=([library]="${target[kvxcps]} $small 1 0" [json]="$tool browse $udn $small --json --wait 5"
    [lines]="$tool browse $udn $small --wait 5")
if [ -n "${KVXCPS_BEFORE_BUILD:-}" ]; then
    before_tool=$KVXCPS_BEFORE_BUILD/tools/kvxcps/kvxcps
    [ -x "$before_tool" ] || { echo "no tools/kvxcps/kvxcps in $KVXCPS_BEFORE_BUILD" >&2; exit 2; }
    tool_cmd[json-before]="$before_tool browse $udn $small --json --wait 5"
    tool_cmd[lines-before]="$before_tool browse $udn $small --wait 5"
    tool_names=(library json-before json lines-before lines)
fi
for ((r = 0; r < rounds; r++)); do
    for name in "${tool_names[@]}"; do
        start_ns=$(date +%s%N)
        ip netns exec "$client" ${tool_cmd[$name]} >"$state/out.$name" 2>/dev/null || { echo "$name: browse failed" >&2; exit 1; }
        twall[$name]+="$(awk -v a="$start_ns" -v b="$(date +%s%N)" 'BEGIN {printf "%.1f", (b - a) / 1e6}') "
    done
done
lines=$(grep -c '"id"' "$state/out.json" || true)
[ "$lines" -eq "$SMALL_ITEMS" ] || { echo "tool: $lines entries, not $SMALL_ITEMS" >&2; exit 1; }
for format in json lines; do
    [ -z "${tool_cmd[$format-before]:-}" ] || cmp -s "$state/out.$format" "$state/out.$format-before" ||
        { echo "tool: its $format output differs from the before build's" >&2; exit 1; }
done
if command -v valgrind >/dev/null; then
    for name in "${tool_names[@]}"; do
        ip netns exec "$client" valgrind --tool=callgrind --callgrind-out-file="$state/callgrind.tool.$name" \
            ${tool_cmd[$name]} >/dev/null 2>&1
        total=$(sed -n 's/^totals: //p' "$state/callgrind.tool.$name")
        tinstr[$name]=$(awk -v t="$total" 'BEGIN {printf "%.2f", t / 1048576}')
    done
fi
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

median() { tr ' ' '\n' | grep -E '^[0-9.]+$' | sort -n | awk '{a[NR]=$1} END {if (NR) print a[int((NR+1)/2)]; else print ""}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (a == "" || b == "" || b == 0) print "-"; else printf "%.2f", a / b}'; }
declare -A wall paged
for name in "${names[@]}"; do
    wall[$name]=$(echo "${calls[$name]:-}" | median)
    paged[$name]=$(echo "${walks[$name]:-}" | median)
done
row() {
    local label=$1 name line
    local -n values=$2
    line=$(printf '%-40s' "$label")
    for name in "${names[@]}"; do line+=$(printf ' %9s' "${values[$name]:--}"); done
    for name in "${names[@]:1}"; do line+=$(printf ' %11s' "$(ratio "${values[$name]:-}" "${values[raw]:-}")"); done
    echo "$line"
}
header=$(printf '%-40s' measure)
for name in "${names[@]}"; do header+=$(printf ' %9s' "$name"); done
for name in "${names[@]:1}"; do header+=$(printf ' %11s' "$name/raw"); done
echo "$header"
row "client instructions per Browse-$SMALL_ITEMS (Mi)" instr
row "median wall per Browse-$SMALL_ITEMS (ms)" wall
row "paged walk of $BIG_ITEMS in pages of $page (ms)" paged
row "peak RSS over $RSS_WALKS Browse-$SMALL_ITEMS (MB)" rss
row "peak RSS with no Browse (MB)" rss0
row "peak RSS, Browses' share (MB)" rssb

echo
printf '%-40s' "exchange path, per call"
for name in "${exchange_names[@]}"; do printf ' %9s' "$name"; done
for name in "${exchange_names[@]:1}"; do printf ' %11s' "$name/raw"; done
echo
for action in GetSystemUpdateID GetProtocolInfo; do
    for measure in instr wall; do
        if [ $measure = instr ]; then label="$action instructions (Ki)"; else label="$action median wall (ms)"; fi
        line=$(printf '%-40s' "$label")
        declare -A v=()
        for name in "${exchange_names[@]}"; do
            if [ $measure = instr ]; then v[$name]=${xinstr[$action.$name]:-}; else v[$name]=$(echo "${xwall[$action.$name]:-}" | median); fi
            line+=$(printf ' %9s' "${v[$name]:--}")
        done
        for name in "${exchange_names[@]:1}"; do line+=$(printf ' %11s' "$(ratio "${v[$name]:-}" "${v[raw]:-}")"); done
        echo "$line"
        unset v
    done
done
echo
# Per tool: the whole process and its ratio to the library's; then the tool's own share (its
# process less the library's) per entry, and that share against the library's own cost of an
# entry (its client instructions per Browse above, divided by the entries).
line=$(printf '%-40s %9s' "browse of the $SMALL_ITEMS, whole process" library)
for name in "${tool_names[@]:1}"; do line+=$(printf ' %12s' "$name"); done
echo "$line"
line=$(printf '%-40s %9s' "instructions (Mi)" "${tinstr[library]:--}")
for name in "${tool_names[@]:1}"; do
    line+=$(printf ' %12s' "${tinstr[$name]:--} ($(ratio "${tinstr[$name]:-}" "${tinstr[library]:-}"))")
done
echo "$line"
wl=$(echo "${twall[library]}" | median)
line=$(printf '%-40s %9s' "median wall (ms)" "$wl")
for name in "${tool_names[@]:1}"; do
    w=$(echo "${twall[$name]}" | median)
    line+=$(printf ' %12s' "$w ($(ratio "$w" "$wl"))")
done
echo "$line"
line=$(printf '%-40s %9s' "tool's own share per entry (Ki)" "")
for name in "${tool_names[@]:1}"; do
    line+=$(printf ' %12s' "$(awk -v t="${tinstr[$name]:-}" -v l="${tinstr[library]:-}" -v n="$SMALL_ITEMS" \
        'BEGIN {if (t == "" || l == "") print "-"; else printf "%.1f", (t - l) * 1024 / n}')")
done
echo "$line"
line=$(printf '%-40s %9s' "  per the library's instructions an entry" "")
for name in "${tool_names[@]:1}"; do
    line+=$(printf ' %12s' "$(awk -v t="${tinstr[$name]:-}" -v l="${tinstr[library]:-}" -v b="${instr[kvxcps]:-}" \
        'BEGIN {if (t == "" || l == "" || b == "" || b == 0) print "-"; else printf "%.1f", (t - l) / b}')")
done
echo "$line"
