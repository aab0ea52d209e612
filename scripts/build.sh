#!/usr/bin/env bash
# Configures and builds one configuration: build.sh NAME [cmake options...]
# NAME is a folder under build/: release, debug, asan, tsan.
set -euo pipefail
cd "$(dirname "$0")/.."
name=$1; shift
case "$name" in
    release) options=(-DCMAKE_BUILD_TYPE=Release -DKVXCPS_BUILD_TESTS=OFF) ;;  # the main job needs no tests
    debug) options=(-DCMAKE_BUILD_TYPE=Debug) ;;
    asan) options=(-DCMAKE_BUILD_TYPE=Debug -DKVXCPS_SANITIZE=address) ;;
    tsan) options=(-DCMAKE_BUILD_TYPE=Debug -DKVXCPS_SANITIZE=thread) ;;
    *) echo "unknown configuration $name" >&2; exit 2 ;;
esac
cmake -S . -B "build/$name" -G Ninja "${options[@]}" "$@" >/dev/null
ninja -C "build/$name"
