#!/usr/bin/env bash
# Configures and builds one configuration: build.sh NAME [cmake options...]
# NAME is a folder under build/: release, debug, relwithdebinfo (optimised, with the tests),
# asan, tsan. Warnings are errors in the configurations the tests are built in (tsan with clang,
# the others with the default compiler, GCC, so that both compilers stay warning-free); not in
# release, the main job's build, which a warning of another compiler version must not stop.
set -euo pipefail
cd "$(dirname "$0")/.."
name=$1; shift
case "$name" in
    release) options=(-DCMAKE_BUILD_TYPE=Release -DKVXCPS_BUILD_TESTS=OFF -DKVXCPS_WERROR=OFF) ;;  # the main job needs no tests
    debug) options=(-DCMAKE_BUILD_TYPE=Debug) ;;
    relwithdebinfo) options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
    asan) options=(-DCMAKE_BUILD_TYPE=Debug -DKVXCPS_SANITIZE=address) ;;
    tsan) options=(-DCMAKE_BUILD_TYPE=Debug -DKVXCPS_SANITIZE=thread -DCMAKE_CXX_COMPILER=clang++) ;;
    *) echo "unknown configuration $name" >&2; exit 2 ;;
esac
cmake -S . -B "build/$name" -G Ninja -DKVXCPS_WERROR=ON "${options[@]}" "$@" >/dev/null
ninja -C "build/$name"
