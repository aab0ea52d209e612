#!/usr/bin/env bash
# Checks an installed copy of a build: check-install.sh BUILD_DIR
#
# Installs BUILD_DIR into a temporary prefix and checks what lands there; builds the example
# host against that prefix twice (find_package, pkg-config) from a copy of its folder; runs the
# installed tool; checks that registration from the installed module records the installed
# path; and runs the example in a network namespace of its own (no server: it must say so) and,
# as root, against the demo LAN of tests/interop/lan.sh (it must find a server and browse it).
# Nothing runs in the caller's network namespace but the builds; the temporary folder and the
# LAN are removed on every exit.
set -euo pipefail

readonly EXAMPLE_WAIT_S=15      # the example's own wait for a first server on the LAN
readonly RUN_TIMEOUT_S=60       # hard bound on any one program run here
readonly BUILD_TIMEOUT_S=300    # hard bound on any one configure, build or install step

[ $# -eq 1 ] || { echo "usage: check-install.sh BUILD_DIR" >&2; exit 2; }
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -e "$1")
[ -f "$build/CMakeCache.txt" ] || { echo "check-install: $build is not a configured build" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/kvxcps-install.XXXXXX")
work=$(cd "$work" && pwd -P)  # the paths that the installed files and the registry will show
prefix=$work/prefix
lan_state=$work/lan
lan_up=no
cleanup() {
    if [ "$lan_up" = yes ]; then timeout -k 5 "$RUN_TIMEOUT_S" bash "$root/tests/interop/lan.sh" down "$lan_state" >/dev/null 2>&1 || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "check-install: $*" >&2
    exit 1
}
step() { echo "-- $*"; }
bounded() { timeout -k 5 "$BUILD_TIMEOUT_S" "$@"; }

# The programs run here get a network namespace of their own, holding only a loopback that is
# down: as root directly, otherwise in a user namespace when the kernel allows one. Without
# either, only the commands that open no socket run (help, registration).
own_netns=()
if [ "$(id -u)" -eq 0 ]; then
    own_netns=(unshare --net --)
elif unshare --user --map-root-user --net -- true 2>/dev/null; then
    own_netns=(unshare --user --map-root-user --net --)
fi
run() { timeout -k 5 "$RUN_TIMEOUT_S" "${own_netns[@]}" "${runner[@]}" "$@"; }

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || fail "no project version in $build/CMakeCache.txt"
major=${version%%.*}
# Where the build puts libraries under the prefix: lib unless it was configured otherwise.
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' "$build/CMakeCache.txt")
libdir=${libdir:-lib}
# A sanitizer build's library needs its runtime in the host too (TSan also a fixed layout).
example_flags=(-Wall -Wextra -Werror)
runner=()
case "$(sed -n 's/^KVXCPS_SANITIZE:[A-Z]*=//p' "$build/CMakeCache.txt")" in
    address) example_flags+=("-fsanitize=address,undefined" -fno-omit-frame-pointer) ;;
    thread)
        example_flags+=(-fsanitize=thread)
        runner=(setarch "$(uname -m)" -R)
        ;;
esac

step "install into $prefix"
bounded cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "install failed"; }

step "installed files"
library=$prefix/$libdir/libkvxcps.so
[ -L "$library" ] || fail "no development link $library"
[ -L "$library.$major" ] || fail "no SONAME link $library.$major"
{ [ -f "$library.$version" ] && [ ! -L "$library.$version" ]; } || fail "no library file $library.$version"
[ "$(readlink -f "$library")" = "$(readlink -f "$library.$version")" ] || fail "$library does not lead to $library.$version"
soname=$(readelf -d "$library.$version" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = "libkvxcps.so.$major" ] || fail "SONAME is '$soname', not libkvxcps.so.$major"
for header in "$root"/include/kvxcps/*.h "$root"/include/kvxcps/*.hpp; do
    cmp -s "$header" "$prefix/include/kvxcps/$(basename "$header")" || fail "header $(basename "$header") not installed"
done
[ -x "$prefix/bin/kvxcps" ] || fail "no $prefix/bin/kvxcps"
for file in kvxcpsConfig.cmake kvxcpsConfigVersion.cmake kvxcpsTargets.cmake; do
    [ -f "$prefix/$libdir/cmake/kvxcps/$file" ] || fail "no $libdir/cmake/kvxcps/$file"
done
# The Python package, when the build made one: into the interpreter's site directory under the
# prefix, with its extension.
python_site=$(sed -n 's/^KVXCPS_PYTHON_INSTALL_DIR:[A-Z]*=//p' "$build/CMakeCache.txt")
python=$(sed -n 's/^Python3_EXECUTABLE:[A-Z]*=//p' "$build/CMakeCache.txt")
if [ -n "$python_site" ]; then
    for file in __init__.py __main__.py _error.py _native.pyi py.typed; do
        [ -f "$prefix/$python_site/kvxcps/$file" ] || fail "no $python_site/kvxcps/$file"
    done
    compgen -G "$prefix/$python_site/kvxcps/_native*.so" >/dev/null || fail "no extension in $python_site/kvxcps"
fi
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
pc_version=$(pkg-config --modversion kvxcps) || fail "pkg-config cannot read the installed kvxcps.pc"
[ "$pc_version" = "$version" ] || fail "kvxcps.pc says version $pc_version, the build $version"
[ "$(realpath "$(pkg-config --variable=includedir kvxcps)")" = "$prefix/include" ] ||
    fail "kvxcps.pc's includedir is not $prefix/include"

# The example's folder alone, as a developer would copy it: nothing but the prefix to go on.
step "example with find_package"
cp -r "$root/examples" "$work/example-src"
rm -rf "$work/example-src/first_server"
bounded cmake -S "$work/example-src" -B "$work/example-cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_CXX_FLAGS="${example_flags[*]}" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >"$work/example-cmake.log" ||
    { cat "$work/example-cmake.log"; fail "the example does not configure against the prefix"; }
bounded cmake --build "$work/example-cmake" >>"$work/example-cmake.log" ||
    { cat "$work/example-cmake.log"; fail "the example does not build with find_package"; }
grep -qF -- "$prefix/include" "$work/example-cmake/compile_commands.json" ||
    fail "kvxcps::kvxcps does not give the installed include directory"
if grep -qF -- "$root/include" "$work/example-cmake/compile_commands.json"; then
    fail "the example compiled with the source tree's headers"
fi

step "example with pkg-config"
mkdir "$work/example-make"
cp "$root/examples/first_server.cpp" "$root/examples/Makefile" "$work/example-make/"
bounded make -C "$work/example-make" CXXFLAGS="${example_flags[*]}" LDFLAGS="${example_flags[*]}" \
    >"$work/example-make.log" 2>&1 ||
    { cat "$work/example-make.log"; fail "the example does not build with pkg-config"; }

step "installed tool and registration"
help=$(run "$prefix/bin/kvxcps" --help) || fail "kvxcps --help from the prefix failed"
grep -q "Subcommands:" <<<"$help" || fail "kvxcps --help printed no subcommands"
export KVXCPS_REGISTRY=$work/registry
run "$prefix/bin/kvxcps" register >/dev/null || fail "kvxcps register from the prefix failed"
installed_module=$(readlink -f "$library")
grep -qxF "@ = \"$installed_module\"" "$KVXCPS_REGISTRY" ||
    { cat "$KVXCPS_REGISTRY"; fail "the registry does not name the installed module $installed_module"; }
if grep -qF -- "$build" "$KVXCPS_REGISTRY"; then fail "the registry names the build directory"; fi

# Without a network the example creates the component through the registry and reports that
# no server came.
step "example without a network"
if [ ${#own_netns[@]} -eq 0 ]; then
    echo "   skipped: no network namespace can be made"
else
    rc=0
    output=$(run "$work/example-make/first_server" 1) || rc=$?
    [ "$rc" = 1 ] || { echo "$output"; fail "the example ended with $rc without a network, not 1"; }
    grep -qx "component created through the registry" <<<"$output" ||
        { echo "$output"; fail "the component was not created through the registry"; }
    grep -qx "no media server within 1 s" <<<"$output" || { echo "$output"; fail "no report of the missing server"; }
fi

if [ "$(id -u)" -ne 0 ]; then
    step "example against the demo LAN: skipped (needs root)"
    exit 0
fi
step "example against the demo LAN"
lan_up=yes
bounded bash "$root/tests/interop/lan.sh" up "$lan_state" $$ >"$work/lan.log" 2>&1 ||
    { cat "$work/lan.log"; fail "the demo LAN did not come up"; }
client=$(timeout -k 5 "$RUN_TIMEOUT_S" bash "$root/tests/interop/lan.sh" status "$lan_state" | sed -n 's/^client\.netns=//p')
[ -n "$client" ] || fail "lan.sh status names no client namespace"
rc=0
output=$(timeout -k 5 "$RUN_TIMEOUT_S" ip netns exec "$client" "${runner[@]}" \
    "$work/example-cmake/first_server" "$EXAMPLE_WAIT_S") || rc=$?
echo "$output" | sed 's/^/   /'
[ "$rc" = 0 ] || fail "the example ended with $rc on the demo LAN"
grep -q "^server added: kvx interop " <<<"$output" || fail "the example reported no server of the demo LAN"
grep -q "^root of kvx interop .*: [0-9]* of [0-9]* children$" <<<"$output" || fail "the example browsed no root"
# The C++ API's example and the Python one: every server, with its top containers' entry counts.
check_listing() { # NAME OUTPUT
    echo "$2" | sed 's/^/   /'
    for server in minidlna gerbera rygel; do
        grep -q "^kvx interop $server" <<<"$2" || fail "$1 did not list $server"
    done
    grep -qE "^  .+: [0-9]+ entries$" <<<"$2" || fail "$1 printed no container with its entry count"
}
step "list_servers (C++ API) against the demo LAN"
output=$(timeout -k 5 "$RUN_TIMEOUT_S" ip netns exec "$client" "${runner[@]}" "$work/example-cmake/list_servers" 4) ||
    fail "list_servers ended with $?"
check_listing list_servers "$output"
if [ -n "$python_site" ]; then
    step "list_servers.py (Python module) against the demo LAN"
    output=$(timeout -k 5 "$RUN_TIMEOUT_S" ip netns exec "$client" env "PYTHONPATH=$prefix/$python_site" \
        PYTHONDONTWRITEBYTECODE=1 "$python" "$root/examples/list_servers.py" 4) || fail "list_servers.py ended with $?"
    check_listing list_servers.py "$output"
fi
timeout -k 5 "$RUN_TIMEOUT_S" bash "$root/tests/interop/lan.sh" down "$lan_state" >/dev/null
lan_up=no
step "install checks passed"
