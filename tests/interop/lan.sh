#!/usr/bin/env bash
# A small LAN of network namespaces for the interop suite: a switch namespace holding a bridge,
# one namespace per media server (minidlna, gerbera, rygel) and one for the client, each joined
# to the bridge by a veth. Nothing is created in the root network namespace.
#
#   lan.sh up STATE_DIR [OWNER_PID]   build the LAN, make media and configurations, start the
#                                     servers and wait (bounded) until each serves its
#                                     description. With OWNER_PID, a watchdog takes the LAN
#                                     down when that process ends.
#   lan.sh down STATE_DIR             end every process started here (by pid), delete the
#                                     namespaces; safe to run twice
#   lan.sh status STATE_DIR           print key=value lines (namespaces, addresses, pids, UDNs,
#                                     description URLs)
#   lan.sh start SERVER STATE_DIR     (re)start one server and wait for its description
#   lan.sh stop SERVER STATE_DIR [TERM|KILL]
#                                     signal one server by its pid and wait (bounded) until it
#                                     has gone
#
# Addresses: client 10.77.0.1, minidlna .11, gerbera .12, rygel .13 (10.77.0.0/24). Namespace
# names carry a prefix unique to the run (kvxi<pid>-...), so parallel or leftover runs never
# collide. Media are made with GStreamer's gst-launch-1.0 (videotestsrc/audiotestsrc, jpegenc,
# lamemp3enc, avimux), whose plugins rygel needs anyway.
set -euo pipefail

readonly SERVERS=(minidlna gerbera rygel)
readonly SUBNET_PREFIX=10.77.0
readonly CLIENT_ADDRESS=$SUBNET_PREFIX.1
# minidlna's announce interval (its max-age is derived from it) and gerbera's max-age (its
# smallest accepted value; it announces every alive/2-30 s). rygel's max-age is fixed.
readonly MINIDLNA_NOTIFY_INTERVAL=${KVX_MINIDLNA_NOTIFY_INTERVAL:-10}
readonly GERBERA_ALIVE=${KVX_GERBERA_ALIVE:-62}
readonly START_TIMEOUT_S=30        # per server, until its description answers
readonly STOP_TIMEOUT_S=10         # per process, after its signal
readonly WATCHDOG_LIFETIME_S=3600  # a watchdog never outlives this

die() {
    echo "lan.sh: $*" >&2
    exit 1
}

server_address() {
    case "$1" in
        minidlna) echo "$SUBNET_PREFIX.11" ;;
        gerbera) echo "$SUBNET_PREFIX.12" ;;
        rygel) echo "$SUBNET_PREFIX.13" ;;
        *) die "unknown server $1" ;;
    esac
}

server_port() {
    case "$1" in
        minidlna) echo 8200 ;;
        gerbera) echo 49152 ;;
        rygel) echo 8300 ;;
        *) die "unknown server $1" ;;
    esac
}

server_binary() {
    case "$1" in
        minidlna) echo minidlnad ;;
        gerbera) echo gerbera ;;
        rygel) echo rygel ;;
        *) die "unknown server $1" ;;
    esac
}

friendly_name() {
    case "$1" in
        minidlna) echo "kvx interop minidlna" ;;
        gerbera) echo "kvx interop gerbera Küche" ;;
        rygel) echo "kvx interop rygel" ;;
        *) die "unknown server $1" ;;
    esac
}

prefix() { cat "$STATE/prefix"; }
ns() { echo "$(prefix)-$1"; }

# --- processes -------------------------------------------------------------------------------

pid_file() { echo "$STATE/pids/$1.pid"; }

alive_pid() {
    local file
    file=$(pid_file "$1")
    [ -s "$file" ] || return 1
    local pid
    pid=$(cat "$file")
    kill -0 "$pid" 2>/dev/null || return 1
    echo "$pid"
}

# Signals the process recorded under NAME and waits (bounded) until it has gone; escalates to
# SIGKILL when it outlives the wait. Removes the pid file.
end_recorded() {
    local name=$1 signal=${2:-TERM} file pid i
    file=$(pid_file "$name")
    [ -s "$file" ] || { rm -f "$file"; return 0; }
    pid=$(cat "$file")
    if kill -0 "$pid" 2>/dev/null; then
        kill "-$signal" "$pid" 2>/dev/null || true
        for ((i = 0; i < STOP_TIMEOUT_S * 10; i++)); do
            kill -0 "$pid" 2>/dev/null || break
            # A zombie child of ours counts as gone.
            [ "$(ps -o stat= -p "$pid" 2>/dev/null | cut -c1)" = Z ] && break
            sleep 0.1
        done
        if kill -0 "$pid" 2>/dev/null && [ "$(ps -o stat= -p "$pid" 2>/dev/null | cut -c1)" != Z ]; then
            echo "lan.sh: $name (pid $pid) outlived SIG$signal; killing" >&2
            kill -KILL "$pid" 2>/dev/null || true
        fi
    fi
    rm -f "$file"
}

# Starts a command in the background inside namespace NS, output to LOG, and records its pid
# under NAME. `ip netns exec` and `env` exec the command, so the pid is the server's own.
spawn() {
    local name=$1 namespace=$2 log=$3
    shift 3
    ip netns exec "$namespace" "$@" </dev/null >"$log" 2>&1 &
    echo $! >"$(pid_file "$name")"
}

# --- network ---------------------------------------------------------------------------------

netns_exists() { ip netns list 2>/dev/null | awk '{print $1}' | grep -qx "$1"; }

# Adds a host namespace joined to the bridge: its end of the veth is eth0, the switch's end is
# named after the host.
add_host() {
    local host=$1 address=$2 sw namespace
    sw=$(ns switch)
    namespace=$(ns "$host")
    ip netns add "$namespace"
    # IPv4 only: no tentative IPv6 addresses for the servers to trip over while they bind.
    ip netns exec "$namespace" sysctl -q -w net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
    ip -n "$sw" link add "p-$host" type veth peer name eth0 netns "$namespace"
    ip -n "$sw" link set "p-$host" master br0 up
    ip -n "$namespace" link set lo up
    ip -n "$namespace" link set eth0 multicast on up
    ip -n "$namespace" addr add "$address/24" dev eth0
    ip -n "$namespace" route add 224.0.0.0/4 dev eth0
}

build_network() {
    local sw server
    sw=$(ns switch)
    ip netns add "$sw"
    ip -n "$sw" link set lo up
    # No snooping: every port sees every multicast datagram, with or without IGMP reports.
    ip -n "$sw" link add br0 type bridge mcast_snooping 0
    ip -n "$sw" link set br0 up
    add_host client "$CLIENT_ADDRESS"
    for server in "${SERVERS[@]}"; do add_host "$server" "$(server_address "$server")"; done
}

# --- media and configurations ----------------------------------------------------------------

make_media() {
    local media=$STATE/media
    mkdir -p "$media/music" "$media/pictures" "$media/video"
    gst-launch-1.0 -q videotestsrc num-buffers=1 pattern=smpte ! video/x-raw,width=320,height=240 ! jpegenc \
        ! filesink location="$media/pictures/bars.jpg" >/dev/null
    gst-launch-1.0 -q videotestsrc num-buffers=1 pattern=ball ! video/x-raw,width=160,height=120 ! jpegenc \
        ! filesink location="$media/pictures/ball.jpg" >/dev/null
    gst-launch-1.0 -q audiotestsrc num-buffers=40 wave=sine ! taginject 'tags=title=\"Interop\ Tone\",artist=kvx' \
        ! audioconvert ! lamemp3enc ! id3v2mux ! filesink location="$media/music/tone.mp3" >/dev/null
    gst-launch-1.0 -q videotestsrc num-buffers=25 ! video/x-raw,width=160,height=120,framerate=25/1 ! jpegenc \
        ! avimux ! filesink location="$media/video/clip.avi" >/dev/null
}

new_uuid() { cat /proc/sys/kernel/random/uuid; }

configure_minidlna() {
    local dir=$STATE/minidlna
    mkdir -p "$dir/db" "$dir/log"
    new_uuid >"$dir/uuid"
    cat >"$dir/minidlna.conf" <<EOF
port=$(server_port minidlna)
network_interface=eth0
friendly_name=$(friendly_name minidlna)
uuid=$(cat "$dir/uuid")
media_dir=A,$STATE/media/music
media_dir=P,$STATE/media/pictures
media_dir=V,$STATE/media/video
db_dir=$dir/db
log_dir=$dir/log
inotify=no
notify_interval=$MINIDLNA_NOTIFY_INTERVAL
root_container=.
EOF
}

configure_gerbera() {
    local dir=$STATE/gerbera
    mkdir -p "$dir/home"
    new_uuid >"$dir/uuid"
    cat >"$dir/config.xml" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<config version="2" xmlns="http://mediatomb.cc/config/2">
  <server>
    <ui enabled="no"/>
    <name>$(friendly_name gerbera)</name>
    <udn>uuid:$(cat "$dir/uuid")</udn>
    <home>$dir/home</home>
    <webroot>/usr/share/gerbera/web</webroot>
    <port>$(server_port gerbera)</port>
    <interface>eth0</interface>
    <alive>$GERBERA_ALIVE</alive>
    <storage>
      <sqlite3 enabled="yes">
        <database-file>gerbera.db</database-file>
      </sqlite3>
    </storage>
  </server>
  <import hidden-files="no">
    <scripting script-charset="UTF-8">
      <common-script>/usr/share/gerbera/js/common.js</common-script>
      <playlist-script>/usr/share/gerbera/js/playlists.js</playlist-script>
      <virtual-layout type="builtin"/>
    </scripting>
    <autoscan use-inotify="no">
      <directory location="$STATE/media" mode="timed" interval="3600" level="full" recursive="yes" hidden-files="no"/>
    </autoscan>
    <mappings>
      <extension-mimetype ignore-unknown="yes">
        <map from="mp3" to="audio/mpeg"/>
        <map from="jpg" to="image/jpeg"/>
        <map from="avi" to="video/x-msvideo"/>
      </extension-mimetype>
      <mimetype-upnpclass>
        <map from="audio/*" to="object.item.audioItem.musicTrack"/>
        <map from="video/*" to="object.item.videoItem"/>
        <map from="image/*" to="object.item.imageItem"/>
      </mimetype-upnpclass>
      <mimetype-contenttype>
        <treat mimetype="audio/mpeg" as="mp3"/>
        <treat mimetype="image/jpeg" as="jpg"/>
        <treat mimetype="video/x-msvideo" as="avi"/>
      </mimetype-contenttype>
    </mappings>
    <online-content>
      <YouTube enabled="no"/>
    </online-content>
  </import>
</config>
EOF
}

configure_rygel() {
    local dir=$STATE/rygel plugin
    mkdir -p "$dir/config" "$dir/cache" "$dir/data" "$dir/runtime"
    chmod 700 "$dir/runtime"
    {
        cat <<EOF
[general]
ipv6=false
interface=eth0
port=$(server_port rygel)
upnp-enabled=true
enable-transcoding=false
allow-upload=true
allow-deletion=false
media-engine=librygel-media-engine-gst.so
acl-fallback-policy=true

[MediaExport]
enabled=true
title=$(friendly_name rygel)
uris=$STATE/media/music;$STATE/media/pictures;$STATE/media/video
extract-metadata=true
monitor-changes=false
virtual-folders=true
EOF
        for plugin in Tracker3 Tracker LMS Playbin GstLaunch Test MPRIS External Ruih ExampleServerPluginVala \
            ExampleServerPluginC ExampleRendererPluginVala ExampleRendererPluginC; do
            printf '\n[%s]\nenabled=false\n' "$plugin"
        done
    } >"$dir/config/rygel.conf"
}

# --- servers ---------------------------------------------------------------------------------

description_path() {
    case "$1" in
        minidlna) echo /rootDesc.xml ;;
        gerbera) echo /description.xml ;;
        rygel)
            # rygel names its description after the UDN it keeps in its configuration folder.
            local udn
            udn=$(rygel_udn) || return 1
            echo "/${udn#uuid:}.xml"
            ;;
    esac
}

rygel_udn() {
    local file=$STATE/rygel/config/Rygel/MediaExport.xml
    [ -s "$file" ] || return 1
    grep -o '<UDN>uuid:[^<]*</UDN>' "$file" | head -n1 | sed -e 's/<UDN>//' -e 's#</UDN>##'
}

server_udn() {
    case "$1" in
        minidlna | gerbera) echo "uuid:$(cat "$STATE/$1/uuid")" ;;
        rygel) rygel_udn ;;
    esac
}

description_url() {
    local path
    path=$(description_path "$1") || return 1
    echo "http://$(server_address "$1"):$(server_port "$1")$path"
}

# True when the server answers 200 for its description, asked from the client namespace.
description_answers() {
    local url code
    url=$(description_url "$1") || return 1
    code=$(ip netns exec "$(ns client)" curl -s -m 1 -o /dev/null -w '%{http_code}' "$url" 2>/dev/null) || return 1
    [ "$code" = 200 ]
}

start_dbus_for_rygel() {
    local dir=$STATE/rygel
    alive_pid rygel-dbus >/dev/null && return 0
    rm -f "$dir/bus"
    spawn rygel-dbus "$(ns rygel)" "$dir/dbus.log" \
        env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$dir" \
        dbus-daemon --session --nofork --nopidfile --address="unix:path=$dir/bus"
    local i
    for ((i = 0; i < 50; i++)); do
        [ -S "$dir/bus" ] && return 0
        sleep 0.1
    done
    die "rygel's session bus did not come up (see $dir/dbus.log)"
}

launch() {
    local server=$1 dir=$STATE/$1
    case "$server" in
        minidlna)
            spawn minidlna "$(ns minidlna)" "$dir/stdout.log" \
                minidlnad -S -R -f "$dir/minidlna.conf" -P "$dir/minidlna.pid"
            ;;
        gerbera)
            spawn gerbera "$(ns gerbera)" "$dir/stdout.log" \
                env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$dir/home" \
                gerbera -c "$dir/config.xml" -m "$dir/home" -e eth0 -p "$(server_port gerbera)" \
                -l "$dir/gerbera.log"
            ;;
        rygel)
            start_dbus_for_rygel
            spawn rygel "$(ns rygel)" "$dir/stdout.log" \
                env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$dir" XDG_CONFIG_HOME="$dir/config" \
                XDG_CACHE_HOME="$dir/cache" XDG_DATA_HOME="$dir/data" XDG_RUNTIME_DIR="$dir/runtime" \
                DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/bus" \
                rygel
            ;;
    esac
}

# Waits (bounded) until the server serves its description; fails when it exits meanwhile.
wait_ready() {
    local server=$1 i pid
    pid=$(cat "$(pid_file "$server")")
    for ((i = 0; i < START_TIMEOUT_S * 4; i++)); do
        kill -0 "$pid" 2>/dev/null || die "$server (pid $pid) exited at start-up (see $STATE/$server/)"
        description_answers "$server" && return 0
        sleep 0.25
    done
    die "$server did not serve its description within ${START_TIMEOUT_S}s (see $STATE/$server/)"
}

start_server() {
    local server=$1
    alive_pid "$server" >/dev/null || launch "$server"
    wait_ready "$server"
}

stop_server() {
    local server=$1 signal=${2:-TERM}
    case "$signal" in TERM | KILL) ;; *) die "signal must be TERM or KILL" ;; esac
    end_recorded "$server" "$signal"
}

# --- watchdog --------------------------------------------------------------------------------

# Takes the LAN down once OWNER_PID has gone (a test process that died without its teardown).
watchdog() {
    local owner=$1 i
    for ((i = 0; i < WATCHDOG_LIFETIME_S; i++)); do
        kill -0 "$owner" 2>/dev/null || break
        [ -e "$STATE/prefix" ] || return 0
        sleep 1
    done
    KVX_LAN_FROM_WATCHDOG=1 bash "$0" down "$STATE" || true
}

# --- commands --------------------------------------------------------------------------------

cmd_up() {
    local owner=${1:-} server
    [ "$(id -u)" -eq 0 ] || die "needs root"
    if [ -e "$STATE/prefix" ]; then die "$STATE already holds a LAN (run down first)"; fi
    mkdir -p "$STATE/pids"
    # The pid makes the prefix unique among live runs; a leftover of an old run with the same
    # pid gets a random suffix added.
    local prefix=kvxi$$ i
    for ((i = 0; i < 10; i++)); do
        netns_exists "$prefix-switch" || break
        prefix=kvxi$$r$RANDOM
    done
    netns_exists "$prefix-switch" && die "no free namespace prefix"
    echo "$prefix" >"$STATE/prefix"
    # Whatever fails from here on takes down what was built.
    trap 'cmd_down >/dev/null 2>&1 || true' EXIT
    build_network
    make_media
    configure_minidlna
    configure_gerbera
    configure_rygel
    if [ -n "$owner" ]; then
        setsid bash "$0" watch "$STATE" "$owner" </dev/null >/dev/null 2>&1 &
        echo $! >"$(pid_file watchdog)"
    fi
    for server in "${SERVERS[@]}"; do launch "$server"; done
    for server in "${SERVERS[@]}"; do wait_ready "$server"; done
    trap - EXIT
    cmd_status
}

cmd_down() {
    [ -e "$STATE/prefix" ] || return 0
    local server namespace pid
    if [ -z "${KVX_LAN_FROM_WATCHDOG:-}" ]; then end_recorded watchdog; fi
    for server in "${SERVERS[@]}"; do end_recorded "$server"; done
    end_recorded rygel-dbus
    # Children the servers forked themselves (minidlna's scanner) can be left in the server
    # namespaces, which hold nothing else. The client namespace holds the test process that
    # owns the LAN (and this script, when it runs it): whatever runs there is ended by the test.
    for namespace in $(for server in "${SERVERS[@]}"; do ns "$server"; done) $(ns switch); do
        netns_exists "$namespace" || continue
        for pid in $(ip netns pids "$namespace" 2>/dev/null); do
            [ "$pid" = "$$" ] && continue
            echo "lan.sh: ending pid $pid left in $namespace" >&2
            kill -KILL "$pid" 2>/dev/null || true
        done
    done
    for namespace in $(for server in "${SERVERS[@]}"; do ns "$server"; done) $(ns client) $(ns switch); do
        netns_exists "$namespace" && ip netns del "$namespace" 2>/dev/null
    done
    rm -f "$STATE/prefix"
    rm -f "$(pid_file watchdog)"
}

cmd_status() {
    [ -e "$STATE/prefix" ] || { echo "up=no"; return 0; }
    local server pid
    echo "up=yes"
    echo "prefix=$(prefix)"
    echo "client.netns=$(ns client)"
    echo "client.address=$CLIENT_ADDRESS"
    echo "switch.netns=$(ns switch)"
    for server in "${SERVERS[@]}"; do
        pid=$(alive_pid "$server" || true)
        echo "$server.netns=$(ns "$server")"
        echo "$server.address=$(server_address "$server")"
        echo "$server.pid=${pid:-}"
        echo "$server.udn=$(server_udn "$server" || true)"
        echo "$server.description=$(description_url "$server" || true)"
        echo "$server.friendlyName=$(friendly_name "$server")"
    done
}

main() {
    [ $# -ge 2 ] || die "usage: lan.sh up|down|status STATE_DIR | start|stop SERVER STATE_DIR [TERM|KILL]"
    local command=$1
    case "$command" in
        up | down | status | watch)
            STATE=$(realpath -m "$2")
            shift 2
            ;;
        start | stop)
            [ $# -ge 3 ] || die "usage: lan.sh $command SERVER STATE_DIR"
            server_address "$2" >/dev/null
            local server=$2
            STATE=$(realpath -m "$3")
            shift 3
            ;;
        *) die "unknown command $command" ;;
    esac
    case "$command" in
        up) cmd_up "$@" ;;
        down) cmd_down ;;
        status) cmd_status ;;
        watch) watchdog "$@" ;;
        start)
            [ -e "$STATE/prefix" ] || die "no LAN in $STATE"
            start_server "$server"
            ;;
        stop)
            [ -e "$STATE/prefix" ] || die "no LAN in $STATE"
            stop_server "$server" "$@"
            ;;
    esac
}

main "$@"
