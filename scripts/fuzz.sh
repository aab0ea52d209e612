#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, ASan+UBSan) in build/fuzz and runs each for a
# given time: fuzz.sh [SECONDS [TARGET...]]. SECONDS defaults to 600; TARGETs are names such as
# ssdp or post_reply (all when none). Each target starts from its seeds in fuzz/corpus/<name>
# and keeps what it finds in build/fuzz/corpus/<name>; a crash, leak, hang or oversized
# allocation stops it with its reproducer in build/fuzz/findings/<name>/ and fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
shift || true
if ! compgen -G "fuzz/*_fuzz.cpp" >/dev/null; then
    echo "no fuzz targets"
    exit 0
fi
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKVXCPS_BUILD_FUZZ=ON \
    -DKVXCPS_BUILD_TESTS=OFF >/dev/null
ninja -C build/fuzz fuzz_all >/dev/null

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    for source in fuzz/*_fuzz.cpp; do
        name=$(basename "$source" _fuzz.cpp)
        targets+=("$name")
    done
fi

status=0
for name in "${targets[@]}"; do
    corpus=build/fuzz/corpus/$name
    findings=build/fuzz/findings/$name
    mkdir -p "$corpus" "$findings"
    options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
             -artifact_prefix="$findings/")
    [ -f "fuzz/dict/$name.dict" ] && options+=(-dict="fuzz/dict/$name.dict")
    seeds=()
    [ -d "fuzz/corpus/$name" ] && seeds+=("fuzz/corpus/$name")
    echo "== fuzz $name for ${seconds}s"
    if ! "build/fuzz/fuzz/fuzz_$name" "${options[@]}" "$corpus" "${seeds[@]}" >"build/fuzz/$name.log" 2>&1; then
        echo "fuzz_$name failed; its output: build/fuzz/$name.log, reproducer in $findings/" >&2
        tail -40 "build/fuzz/$name.log" >&2
        status=1
    else
        grep -E "stat::number_of_executed_units|stat::peak_rss_mb" "build/fuzz/$name.log" | tr '\n' ' '
        echo
    fi
done
exit $status
