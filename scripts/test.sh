#!/usr/bin/env bash
# The test suite: installs what is needed, checks the formatting, then builds an optimised
# (RelWithDebInfo, GCC), an ASan+UBSan (GCC) and a TSan (clang) configuration, warnings as
# errors, and runs every test in each, the three runs side by side.
# As root this includes the interop suite against real media servers in network namespaces of
# its own (their packages are installed first); without root those tests skip themselves.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
if [ "$(id -u)" -eq 0 ]; then scripts/install-interop-deps.sh; fi
jobs=$(nproc)
configs=(relwithdebinfo asan tsan)

echo "== format check"
mapfile -t sources < <(git ls-files '*.cpp' '*.h' '*.c')
clang-format --dry-run --Werror "${sources[@]}"

for config in "${configs[@]}"; do
    echo "== $config build"
    scripts/build.sh "$config" >/dev/null
done

# Every fuzz target builds and survives a few seconds from its seeds (the long runs are by
# hand: scripts/fuzz.sh).
echo "== fuzz smoke run"
scripts/fuzz.sh 5

# ctest pads every result line with dots up to its longest test name, far beyond 80 columns.
# This writes each result as status, time and the whole name instead (a line is wider than 80
# columns only when the name alone is) and leaves out the "Start" lines; the rest passes as is.
narrow_ctest() {
    awk '
        /^ +Start +[0-9]+: / { next }
        /^ *[0-9]+\/[0-9]+ +Test +#[0-9]+: / && / sec$/ {
            line = $0
            sub(/^ *[0-9]+\/[0-9]+ +Test +#[0-9]+: /, "", line)
            n = split(line, word, " ")
            status = ""
            for (i = 2; i < n - 1; ++i) status = status (status == "" ? "" : " ") word[i]
            sub(/^\.+ */, "", status)
            printf "%-10s %8ss  %s\n", status, word[n - 1], word[1]
            fflush()
            next
        }
        { print; fflush() }'
}

# Each configuration's tests in the background, so that the interop suites (which mostly wait
# on real servers) overlap; each run's output follows once all have ended.
for config in "${configs[@]}"; do
    (
        # TSan cannot map its shadow memory under the kernel's full address-space randomisation.
        runner=()
        [ "$config" = tsan ] && runner=(setarch "$(uname -m)" -R)
        rc=0
        "${runner[@]}" ctest --test-dir "build/$config" --output-on-failure -j "$jobs" --timeout 300 2>&1 |
            narrow_ctest >"build/$config/ctest.log" || rc=$?
        echo "$rc" >"build/$config/ctest.rc"
    ) &
done
wait

status=0
echo "== install check"
scripts/check-install.sh build/relwithdebinfo || status=1
for config in "${configs[@]}"; do
    echo "== $config tests"
    cat "build/$config/ctest.log"
    [ "$(cat "build/$config/ctest.rc")" = 0 ] || status=1
done
exit $status
