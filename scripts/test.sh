#!/usr/bin/env bash
# The test suite: installs what is needed, checks the formatting, then builds and runs every
# test in a plain build, an ASan+UBSan build and a TSan build. Tests that need root (network
# namespaces) skip themselves without it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)

echo "== format check"
mapfile -t sources < <(git ls-files '*.cpp' '*.h' 2>/dev/null || find include src tools tests bench -name '*.cpp' -o -name '*.h')
clang-format --dry-run --Werror "${sources[@]}"

status=0
for config in debug asan tsan; do
    echo "== $config build"
    scripts/build.sh "$config" >/dev/null
    echo "== $config tests"
    # TSan cannot map its shadow memory with the kernel's full address-space randomisation.
    runner=()
    [ "$config" = tsan ] && runner=(setarch "$(uname -m)" -R)
    if ! "${runner[@]}" ctest --test-dir "build/$config" --output-on-failure -j "$jobs" --timeout 300; then
        status=1
    fi
done
exit $status
