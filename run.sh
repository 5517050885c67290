#!/usr/bin/env bash
# Installs what is missing, builds the launcher for the demo update server, starts that
# server (nginx over TLS on loopback, a CA minted for the demo) and runs the launcher from a
# demo install folder, demo/run/install. The first run installs the demo application; a
# second run finds nothing to update and starts it at once.
#   ./run.sh              on your desktop
#   ./run.sh --xvfb       on a machine without a display: a virtual one, with a screenshot;
#                         what is still up after 60 s (DEMO_XVFB_SECONDS) is shown here,
#                         its picture and its texts, each box is answered with Escape (OK,
#                         or No to a question), and a launcher still running is ended
#   ./run.sh --port 9443  the demo server on another loopback port (default 8443)
#   ./run.sh --help       this text
# Further arguments go to the launcher: ./run.sh --channel beta follows the demo's beta
# channel, ./run.sh --rollback goes back to the version before.
# The build runs as many compilers as there are cores; CMAKE_BUILD_PARALLEL_LEVEL=4 ./run.sh
# runs four.
set -euo pipefail
cd "$(dirname "$0")"
root=$(pwd)
port=${DEMO_PORT:-8443}
run="$root/demo/run"
# Debian puts nginx in /usr/sbin, which only root has on its PATH.
PATH=$PATH:/usr/sbin:/sbin
# How long a run on the virtual display may wait for a box nobody can answer.
xvfb_seconds=${DEMO_XVFB_SECONDS:-60}

usage() { sed -n '2,/^set -euo/{/^set -euo/d; s/^# \{0,1\}//; p}' "$root/run.sh"; }
xvfb=""
while [ $# -gt 0 ]; do
    case $1 in
    --xvfb) xvfb=1; shift ;;
    --port) [ $# -ge 2 ] || { echo "--port needs a port number, for example --port 9443" >&2; exit 2; }
            port=$2; shift 2 ;;
    --port=*) port=${1#--port=}; shift ;;
    -h | --help) usage; exit 0 ;;
    *) break ;;
    esac
done
if ! [[ $port =~ ^[0-9]{1,5}$ ]] || [ "$port" -lt 1 ] || [ "$port" -gt 65535 ]; then
    echo "Not a port number: $port (one from 1 to 65535, for example --port 9443)" >&2
    exit 2
fi

# A desktop program needs a display: say so before spending minutes on a build.
if [ -z "$xvfb" ] && [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "No display found: the launcher is a desktop program with a window and a tray icon."
    echo "Run it on a virtual display instead:  ./run.sh --xvfb"
    exit 1
fi

# The demo server an earlier run left behind (the id it recorded, while that is still its
# nginx: a crashed run's id may be another process's by now).
server_left() {
    server_pid=$(cat "$run/nginx.pid" 2>/dev/null) &&
        grep -qaF "$run/nginx.conf" "/proc/$server_pid/cmdline" 2>/dev/null
}
stop_server() {
    server_left || return 0
    kill "$server_pid" 2>/dev/null || return 0
    for _ in $(seq 100); do kill -0 "$server_pid" 2>/dev/null || return 0; sleep 0.05; done
}
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
port_taken() {
    local other=$((port + 1))
    while [ $other -lt 65535 ] && listening $other; do other=$((other + 1)); done
    echo "Port $port is taken by another program, so the demo server cannot listen there." >&2
    echo "Run the demo on another port:  ./run.sh --port $other${xvfb:+ --xvfb}" >&2
    exit 1
}
# Said before the build: a port another program holds.
if listening "$port" && ! { server_left && grep -q "listen 127.0.0.1:$port ssl;" "$run/nginx.conf"; }; then
    port_taken
fi

# (The bus and the accessibility registry read a box's texts under --xvfb.)
tools/install-deps.sh dbus-daemon at-spi2-core python3-dbus
# The demo publisher's key, minted once like the demo's CA: the demo launcher trusts only
# releases signed with it.
mkdir -p "$run/install"
[ -f "$run/minisign.key" ] || minisign -G -W -p "$run/minisign.pub" -s "$run/minisign.key" </dev/null >/dev/null
key=$(sed -n 2p "$run/minisign.pub")
cmake -S . -B build-demo -G Ninja -DQUILLMOTH_TESTS=OFF -DQUILLMOTH_BENCH=OFF \
      -DQUILLMOTH_UPDATE_HOST=localhost -DQUILLMOTH_UPDATE_PORT="$port" -DQUILLMOTH_TRUSTED_KEYS="$key" >/dev/null
cmake --build build-demo --target quillmoth-launcher quillmoth-publish
[ -f "$run/pki/ca.pem" ] || bash tests/support/mint-pki.sh "$run/pki" >/dev/null

# Publishing, as a publisher does it: every release folder is served, the newest one gets
# a manifest written by the publisher tool, signed with minisign and verified. Each release
# also carries a few MB of generated assets, served slowly enough to watch the bars move.
docroot="$run/docroot"
rm -rf "$docroot" "$run/releases"; mkdir -p "$docroot" "$run/releases"
cp -r demo/releases/v*/ "$run/releases/"
for release in "$run"/releases/v*/; do
    # Text of random bytes: its compressed copy is still megabytes.
    head -c 2359296 /dev/urandom | base64 -w 76 > "$release/assets.bin"
    cp -r "$release" "$docroot/"
done
latest=$(ls -d demo/releases/v*/ | sed 's|.*/v\([0-9]*\)/|\1|' | sort -n | tail -1)
build-demo/quillmoth-publish manifest --folder "$run/releases/v$latest" --url-prefix "/v$latest/" \
    --version-code "$latest" --whats-new "demo/releases/v$latest.whats-new.txt" --run-command quillmoth \
    --param --greeting --param "Hello from the launcher" --output "$docroot/version.xml" \
    --copy-to "$docroot"
minisign -S -s "$run/minisign.key" -m "$docroot/version.xml" </dev/null >/dev/null
build-demo/quillmoth-publish verify --manifest "$docroot/version.xml" --key "$run/minisign.pub" --docroot "$docroot"
# The beta channel: its newest release, published beside the stable one under
# channels/beta/, bound to its channel.
beta=$(ls -d demo/channels/beta/v*/ | sed 's|.*/v\([0-9]*\)/|\1|' | sort -n | tail -1)
mkdir -p "$docroot/channels/beta" "$run/releases/beta"
cp -r "demo/channels/beta/v$beta" "$run/releases/beta/"
build-demo/quillmoth-publish manifest --folder "$run/releases/beta/v$beta" --url-prefix "/beta-v$beta/" \
    --version-code "$beta" --whats-new "demo/channels/beta/v$beta.whats-new.txt" --run-command quillmoth \
    --param --greeting --param "Hello from the beta channel" --channel beta \
    --output "$docroot/channels/beta/version.xml" --copy-to "$docroot" >/dev/null
minisign -S -s "$run/minisign.key" -m "$docroot/channels/beta/version.xml" </dev/null >/dev/null

# Started by root, nginx's workers would drop to a user who cannot enter a private home:
# they stay root's. (Anyone else's nginx runs as its user anyway.)
user=""
[ "$(id -u)" != 0 ] || user="user $(id -un) $(id -gn);"
sed -e "s|@RUN@|$run|g" -e "s|@PORT@|$port|g" -e "s|@DOCROOT@|$docroot|g" -e "s|@USER@|$user|g" \
    demo/nginx.conf.in > "$run/nginx.conf"

xvfb_pid="" trayer_pid="" launcher="" bus_pid="" answered=""
cleanup() {
    stop_server
    [ -n "$launcher" ] && kill "$launcher" 2>/dev/null || true
    # The session bus (the accessibility bus it started ends when it has gone).
    [ -n "$bus_pid" ] && kill "$bus_pid" 2>/dev/null || true
    # The tray host and the demo application's message go before their display, which
    # would otherwise report them broken. The application says which process it is.
    if [ -n "$xvfb_pid" ]; then
        local app
        app=$(cat "$run/install/quillmoth-ran.pid" 2>/dev/null) &&
            grep -qa xmessage "/proc/$app/cmdline" 2>/dev/null && kill "$app" 2>/dev/null || true
    fi
    [ -n "$trayer_pid" ] && kill "$trayer_pid" 2>/dev/null && wait "$trayer_pid" 2>/dev/null || true
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
}
trap cleanup EXIT
stop_server
if ! nginx -c "$run/nginx.conf" -g 'daemon on;' 2>"$run/nginx-start.log"; then
    # Taken during the build, or held by a program that does not listen on it.
    grep -q 'Address already in use' "$run/nginx-start.log" && port_taken
    cat "$run/nginx-start.log" >&2
    echo "The demo server (nginx) did not start; the lines above say why." >&2
    exit 1
fi
echo "Demo update server: https://localhost:$port/version.xml (docroot demo/run/docroot)"

if [ -n "$xvfb" ]; then
    n=99; while [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
    Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 & xvfb_pid=$!
    export DISPLAY=":$n"
    for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
    LC_ALL=C trayer --edge top --align right --widthtype request --height 32 >/dev/null 2>&1 & trayer_pid=$!
    # A private runtime folder, as a desktop session has one.
    export XDG_RUNTIME_DIR="$run/runtime"
    mkdir -p "$XDG_RUNTIME_DIR"; chmod 700 "$XDG_RUNTIME_DIR"
    # And a session bus of its own, through which a box's texts are read as assistive
    # technology reads them.
    { read -r DBUS_SESSION_BUS_ADDRESS; read -r bus_pid; } < <(dbus-daemon --session --fork --print-address=1 --print-pid=1) || true
    export DBUS_SESSION_BUS_ADDRESS QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
fi

# The launcher runs from its own folder; a copy of the executable is all it needs.
cp build-demo/quillmoth-launcher "$run/install/quillmoth-launcher"
echo "Starting the launcher in demo/run/install ..."
export SSL_CERT_FILE="$run/pki/ca.pem"
rm -f "$run/install/quillmoth-ran.txt" "$run/install/quillmoth-ran.pid" "$run/screenshot.png"
touch "$run/started-at"
"$run/install/quillmoth-launcher" "$@" &
launcher=$!
if [ -n "$xvfb" ]; then
    # The picture is taken mid-download: the window is up and the assets are arriving.
    w=""
    for _ in $(seq 200); do
        kill -0 $launcher 2>/dev/null || break
        w=$(xdotool search --onlyvisible --name '^Quillmoth by Brindlewick$' 2>/dev/null | head -1 || true)
        [ -n "$w" ] && [ -s "$run/install/assets.bin.quillmoth-part" ] && break
        sleep 0.05
    done
    if [ -n "$w" ] && kill -0 $launcher 2>/dev/null; then
        sleep 0.3 # let the bars repaint with what has arrived
        timeout 5 import -window "$w" "$run/screenshot.png" 2>/dev/null && echo "Screenshot: demo/run/screenshot.png"
    fi
    # Nobody sees this display: what is still up after a while is shown here, each box is
    # given the cautious answer (Escape: OK, or No to a question) and the run goes on.
    deadline=$((SECONDS + xvfb_seconds))
    while kill -0 $launcher 2>/dev/null && [ $SECONDS -lt $deadline ]; do sleep 0.2; done
    rm -f "$run"/still-up-*.png
    # The launcher's visible windows, each "id caption" (its tray icon, named after the
    # executable, aside).
    shown() {
        local w
        for w in $(xdotool search --onlyvisible --name . 2>/dev/null || true); do
            [ "$(xprop -id "$w" _NET_WM_PID 2>/dev/null)" = "_NET_WM_PID(CARDINAL) = $launcher" ] || continue
            name=$(xdotool getwindowname "$w" 2>/dev/null || true)
            [ "$name" != quillmoth-launcher ] && echo "$w $name"
        done
    }
    for round in 1 2 3; do
        kill -0 $launcher 2>/dev/null || break
        windows=$(shown)
        [ -n "$windows" ] || break
        echo "Still up after $xvfb_seconds s on the virtual display, which nobody sees:"
        n=0
        while read -r w name; do
            n=$((n + 1)); picture="still-up-$round-$n.png"
            timeout 5 import -window "$w" "$run/$picture" 2>/dev/null && echo "  \"$name\": demo/run/$picture"
        done <<<"$windows"
        # What they say, as a screen reader reads it.
        timeout 20 /usr/bin/python3 demo/shown-text.py 2>&1 | sed 's/^/  /' || true
        while read -r w name; do
            if [ "$name" != "Quillmoth by Brindlewick" ]; then
                echo "  \"$name\" answered with Escape (OK, or No to a question)"; answered=1
                xdotool windowfocus --sync "$w" key Escape 2>/dev/null || true
            fi
        done <<<"$windows"
        deadline=$((SECONDS + 15))
        while kill -0 $launcher 2>/dev/null && [ $SECONDS -lt $deadline ]; do sleep 0.2; done
    done
    if kill -0 $launcher 2>/dev/null; then
        echo "The launcher was still running; the demo ended it."
        kill $launcher 2>/dev/null || true
    fi
fi
wait $launcher || true

echo
if [ -f "$run/install/state.xml" ]; then
    echo "Installed: $(grep -o '<versionCode>[^<]*' "$run/install/state.xml" | cut -d'>' -f2)"
fi
log=$(find "$run/install" -maxdepth 1 -name 'log_*.log' -newer "$run/started-at" | head -1)
if [ -n "$log" ]; then
    echo "Activity log of this run ($log):"
    sed 's/\r$//; s/^/  /' "$log"
elif [ -z "$answered" ]; then
    echo "Nothing to update: the launcher started the installed application at once (no log file)."
fi
for _ in $(seq 50); do [ -f "$run/install/quillmoth-ran.txt" ] && break; sleep 0.1; done
[ -f "$run/install/quillmoth-ran.txt" ] && echo "The application said: $(cat "$run/install/quillmoth-ran.txt")"
echo "Run ./run.sh again: nothing to update, the application starts at once."
echo "The demo server also has a beta channel (version $beta): ./run.sh --channel beta follows it,"
echo "./run.sh --rollback goes back to the version before, and ./run.sh --channel stable"
echo "--allow-downgrade returns to stable."
