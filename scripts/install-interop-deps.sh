#!/usr/bin/env bash
# Installs the Debian packages that the interop suite (tests/interop) needs: the three media
# servers it runs, dbus for rygel's private session bus, nftables for the packet-drop check,
# GStreamer's command-line tool to make the sample media, curl to probe descriptions.
#
# Their maintainer scripts would start minidlna (and gerbera) as system services in the root
# network namespace. A temporary /usr/sbin/policy-rc.d that refuses every start (exit 101)
# is in place for the duration of the install, and whatever was there before is put back.
# Afterwards any minidlna, gerbera or rygel process that runs in the root network namespace is
# stopped by its pid. Idempotent; quick when everything is installed.
set -euo pipefail

packages=(minidlna gerbera rygel dbus-daemon nftables gstreamer1.0-tools gstreamer1.0-plugins-base
          gstreamer1.0-plugins-good iproute2 curl)
server_names=(minidlnad minidlna gerbera rygel)
policy=/usr/sbin/policy-rc.d

if [ "$(id -u)" -ne 0 ]; then
    echo "install-interop-deps: needs root" >&2
    exit 1
fi

missing() {
    local p
    for p in "${packages[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || echo "$p"
    done
}

backup_dir=""
restore_policy() {
    if [ -n "$backup_dir" ]; then
        if [ -e "$backup_dir/policy-rc.d" ]; then
            mv -f "$backup_dir/policy-rc.d" "$policy"
        else
            rm -f "$policy"
        fi
        rmdir "$backup_dir" 2>/dev/null || true
        backup_dir=""
    fi
}

install_missing() {
    backup_dir=$(mktemp -d /tmp/kvx-policy-rc.XXXXXX)
    trap restore_policy EXIT
    trap 'restore_policy; exit 130' INT TERM HUP
    if [ -e "$policy" ]; then cp -a "$policy" "$backup_dir/policy-rc.d"; fi
    printf '#!/bin/sh\n# Temporary: no service starts while the interop packages install.\nexit 101\n' >"$policy.kvx-new"
    chmod 755 "$policy.kvx-new"
    mv -f "$policy.kvx-new" "$policy"

    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "$@" >/dev/null
    restore_policy
    trap - EXIT INT TERM HUP
}

# Stops, by pid, every media-server process that runs in the root network namespace: the suite
# runs its servers only inside namespaces of its own. The root namespace is pid 1's; where pid 1
# cannot be looked at (a sandbox), it is this script's own.
stop_root_namespace_servers() {
    local root_ns pid comm ns name
    root_ns=$(readlink /proc/1/ns/net 2>/dev/null) || root_ns=$(readlink /proc/self/ns/net) || return 0
    for dir in /proc/[0-9]*; do
        pid=${dir#/proc/}
        comm=$(cat "$dir/comm" 2>/dev/null) || continue
        for name in "${server_names[@]}"; do
            [ "$comm" = "$name" ] || continue
            ns=$(readlink "$dir/ns/net" 2>/dev/null) || continue
            if [ "$ns" = "$root_ns" ]; then
                echo "install-interop-deps: stopping $comm (pid $pid) in the root network namespace" >&2
                kill -TERM "$pid" 2>/dev/null || true
                for _ in 1 2 3 4 5 6 7 8 9 10; do
                    kill -0 "$pid" 2>/dev/null || break
                    # A zombie waits only for its parent to reap it.
                    [ "$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null)" = Z ] && break
                    sleep 0.3
                done
                kill -KILL "$pid" 2>/dev/null || true
            fi
        done
    done
}

mapfile -t todo < <(missing)
if [ ${#todo[@]} -gt 0 ]; then
    install_missing "${todo[@]}"
fi
stop_root_namespace_servers
