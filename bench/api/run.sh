#!/usr/bin/env bash
# The C++ API's cost over the raw interface, run by hand as root: in a network namespace of its
# own (loopback only), bench_api_server serves one Browse reply of ITEMS music tracks, and side by
# side in one run the three modes of bench_api_browse Browse it:
#   raw       IKVXCPS::ContentDirectory_Browse, the Result left unread (the floor),
#   raw-read  the same plus the host's own work: the Result to UTF-8, read into objects with
#             <kvxcps/didl.hpp>,
#   facade    kvxcps::Controller::browse, which returns those objects in a Page,
#   python    the Python module's browse, each object's title and first resource read (wall time
#             only: callgrind would count the interpreter), when the build has the module.
# It prints the client's instructions per Browse (callgrind, every thread of the client, on only
# around the Browses) and the median wall time per Browse (the modes take turns, round after
# round), each with its ratio to raw and to raw-read. The load of the machine is printed too.
# Usage: bench/api/run.sh [ROUNDS] [ITEMS] [BUILD_DIR]   (default 5 rounds of 10 Browses, 1000 items,
#        build/release)
set -euo pipefail
cd "$(dirname "$0")/../.."
rounds=${1:-5}
items=${2:-1000}
build=${3:-build/release}
readonly CALLS_PER_ROUND=10
readonly CALLGRIND_CALLS=3
readonly RUN_TIMEOUT_S=120
[ "$(id -u)" -eq 0 ] || { echo "run as root: it makes a network namespace" >&2; exit 1; }
[[ $rounds =~ ^[1-9][0-9]*$ && $items =~ ^[1-9][0-9]*$ ]] || { echo "ROUNDS and ITEMS are numbers" >&2; exit 2; }
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKVXCPS_BUILD_BENCH=ON -DKVXCPS_BUILD_TESTS=OFF >/dev/null
ninja -C "$build" bench_api_server bench_api_browse kvxcps >/dev/null
ninja -C "$build" -t targets all | grep -q '^kvxcps_python:' && ninja -C "$build" kvxcps_python >/dev/null
if [ "${KVX_BENCH_INSIDE:-}" != 1 ]; then
    exec timeout -k 5 $((RUN_TIMEOUT_S * (rounds + 3))) unshare --net -- env KVX_BENCH_INSIDE=1 bash "$0" "$rounds" "$items" "$build"
fi

ip link set lo up
work=$(mktemp -d /tmp/kvxcps-bench-api.XXXXXX)
"$build/bench/bench_api_server" "$items" >"$work/port" &
server=$!
trap 'kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; rm -rf "$work"' EXIT
for ((i = 0; i < 50; i++)); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(cat "$work/port")
[ -n "$port" ] || { echo "the server did not start" >&2; exit 1; }
export KVXCPS_REGISTRY=$work/registry  # none: the facade takes the module it is given
modes=(raw raw-read facade)
echo "one Browse of $items items on 127.0.0.1:$port, $rounds rounds of $CALLS_PER_ROUND; load $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"

client() { timeout -k 5 "$RUN_TIMEOUT_S" "$@"; }
declare -A times instr
module=$(readlink -f "$build/src/component/libkvxcps.so")
python=$(sed -n 's/^Python3_EXECUTABLE:[A-Z]*=//p' "$build/CMakeCache.txt")
for ((r = 0; r < rounds; r++)); do
    for mode in "${modes[@]}"; do
        times[$mode]+="$(client "$build/bench/bench_api_browse" "$mode" "$port" "$CALLS_PER_ROUND" | sed -n 's/^call //p' | tr '\n' ' ')"
    done
    if [ -d "$build/python/kvxcps" ]; then
        times[python]+="$(client env PYTHONPATH="$build/python" "$python" bench/api/python_browse.py "$module" "$port" \
            "$CALLS_PER_ROUND" | sed -n 's/^call //p' | tr '\n' ' ')"
    fi
done
if command -v valgrind >/dev/null; then
    for mode in "${modes[@]}"; do
        client valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$work/callgrind.$mode" \
            "$build/bench/bench_api_browse" "$mode" "$port" "$CALLGRIND_CALLS" >/dev/null 2>&1
        total=$(sed -n 's/^totals: //p' "$work/callgrind.$mode")
        instr[$mode]=$(awk -v t="$total" -v n="$CALLGRIND_CALLS" 'BEGIN {printf "%.2f", t / n / 1048576}')
    done
else
    echo "valgrind not installed: no instruction counts" >&2
fi
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

median() { tr ' ' '\n' | grep -E '^[0-9.]+$' | sort -n | awk '{a[NR]=$1} END {if (NR) print a[int((NR+1)/2)]; else print ""}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (a == "" || b == "" || b == 0) print "-"; else printf "%.2f", a / b}'; }
declare -A wall
for mode in "${modes[@]}" python; do wall[$mode]=$(echo "${times[$mode]:-}" | median); done
row() {
    local label=$1
    local -n v=$2
    printf '%-34s %9s %9s %9s %15s %18s\n' "$label" "${v[raw]:--}" "${v[raw-read]:--}" "${v[facade]:--}" \
        "$(ratio "${v[facade]:-}" "${v[raw]:-}")" "$(ratio "${v[facade]:-}" "${v[raw-read]:-}")"
}
printf '%-34s %9s %9s %9s %15s %18s\n' measure raw raw-read facade facade/raw facade/raw-read
row "instructions per Browse (Mi)" instr
row "median wall per Browse (ms)" wall
printf '%-34s %9s %9s %9s %15s %18s\n' "python: median wall per Browse (ms)" "" "" "${wall[python]:--}" \
    "$(ratio "${wall[python]:-}" "${wall[raw]:-}")" "$(ratio "${wall[python]:-}" "${wall[raw-read]:-}")"
