#!/usr/bin/env bash
# Transfer benchmark, run by hand: download and upload of one large file over loopback against
# the benchmark's own HTTP server, side by side in one run for
#   client   our transfer client (download in steps of WINDOW bytes, upload streamed from the file),
#   kvxcps  the download through the component's DownloadFile, until its transfer-complete event,
#   curl  the same GET and POST against the same server (the POST with -T, streamed from the file).
# The tools take turns, ROUNDS times. Prints per tool and direction the median throughput, its
# ratio to curl's, and the highest peak resident memory (/usr/bin/time -v) over the rounds.
# STDIO_BUFFER sets our download's output stream buffer (default 262144, as the component's
# download worker; 0: stdio's own, one page).
# Usage: bench/transfer/run.sh [ROUNDS] [MIB] [WINDOW] [BUILD_DIR] [STDIO_BUFFER]
#        (default 3 rounds, 1024 MiB, 330-byte steps and a 256 KiB stream buffer as the component's
#        download worker, build/release)
set -euo pipefail
cd "$(dirname "$0")/../.."
rounds=${1:-3}
mib=${2:-1024}
window=${3:-330}
build=${4:-build/release}
stdio_buffer=${5:-262144}
readonly SERVER_START_TIMEOUT_S=5
[[ $rounds =~ ^[1-9][0-9]*$ && $mib =~ ^[1-9][0-9]*$ && $window =~ ^[1-9][0-9]*$ && $stdio_buffer =~ ^[0-9]+$ ]] ||
    { echo "ROUNDS, MIB and WINDOW are positive numbers" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (apt-get install time)" >&2; exit 1; }
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKVXCPS_BUILD_BENCH=ON -DKVXCPS_BUILD_TESTS=OFF >/dev/null
ninja -C "$build" bench_transfer_server bench_transfer_client bench_transfer_kvxcps >/dev/null

state=$(mktemp -d /tmp/kvxcps-xfer.XXXXXX)
server_pid=
cleanup() {
    if [ -n "$server_pid" ]; then
        kill "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
    fi
    rm -rf "$state"
}
trap cleanup EXIT
source=$state/source.bin
head -c $((mib * 1024 * 1024)) /dev/urandom >"$source"
sum=$(sha256sum <"$source" | cut -d' ' -f1)

"$build/bench/bench_transfer_server" "$source" >"$state/port" &
server_pid=$!
for ((i = 0; i < SERVER_START_TIMEOUT_S * 10; i++)); do [ -s "$state/port" ] && break; sleep 0.1; done
port=$(head -n1 "$state/port")
[[ $port =~ ^[0-9]+$ ]] || { echo "the server did not start" >&2; exit 1; }
url=http://127.0.0.1:$port/source.bin

client=$build/bench/bench_transfer_client
# One transfer under /usr/bin/time: "SECONDS PEAK_KB", the seconds measured around the whole
# process, so both tools pay their start-up alike. Downloads are checked against the source.
measure() {
    local out=$state/out.bin
    rm -f "$out"
    # Each tool starts with no dirty pages of an earlier one still being written back.
    sync
    local start end
    start=$(date +%s.%N)
    /usr/bin/time -v -o "$state/time" "$@" >/dev/null || { echo "failed: $*" >&2; exit 1; }
    end=$(date +%s.%N)
    if [ -e "$out" ]; then
        [ "$(sha256sum <"$out" | cut -d' ' -f1)" = "$sum" ] || { echo "wrong bytes: $*" >&2; exit 1; }
        rm -f "$out"
    fi
    echo "$(awk -v a="$start" -v b="$end" 'BEGIN {printf "%.4f", b - a}')" \
        "$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$state/time")"
}

declare -A cmd=(
    [download.curl]="curl -sS -f -o $state/out.bin $url"
    [download.client]="$client download $url $state/out.bin $window $stdio_buffer"
    [download.kvxcps]="$build/bench/bench_transfer_kvxcps $url $state/out.bin"
    [upload.curl]="curl -sS -f -o /dev/null -X POST -H Content-Type:application/octet-stream -T $source $url"
    [upload.client]="$client upload $url $source"
)
declare -A secs peak
for ((r = 0; r < rounds; r++)); do
    for key in download.curl download.client download.kvxcps upload.curl upload.client; do
        read -r s kb < <(measure ${cmd[$key]})
        secs[$key]+="$s "
        ((kb > ${peak[$key]:-0})) && peak[$key]=$kb
    done
done

median() { tr ' ' '\n' | grep -E '^[0-9.]+$' | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
echo "$mib MiB, $rounds rounds, download steps of $window bytes, stdio buffer $stdio_buffer"
printf '%-9s %-6s %10s %10s %8s %12s\n' direction tool median_s MiB_per_s ratio peak_rss_kb
for dir in download upload; do
    base=$(echo "${secs[$dir.curl]}" | median)
    for tool in curl client kvxcps; do
        [ -n "${secs[$dir.$tool]:-}" ] || continue
        m=$(echo "${secs[$dir.$tool]}" | median)
        printf '%-9s %-6s %10s %10.0f %8.2f %12s\n' "$dir" "$tool" "$m" \
            "$(awk -v n="$mib" -v s="$m" 'BEGIN {print n / s}')" \
            "$(awk -v a="$base" -v b="$m" 'BEGIN {print a / b}')" "${peak[$dir.$tool]}"
    done
done
