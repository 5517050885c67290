#!/usr/bin/env bash
# Installs what is missing, builds the launcher for the demo update server, starts that
# server (nginx over TLS on loopback, a CA minted for the demo) and runs the launcher from a
# demo install folder, demo/run/install. The first run installs the demo application; a
# second run finds nothing to update and starts it at once.
#   ./run.sh          on your desktop
#   ./run.sh --xvfb   on a machine without a display: a virtual one, with a screenshot
# Further arguments go to the launcher: ./run.sh --channel beta follows the demo's beta
# channel, ./run.sh --rollback goes back to the version before.
set -euo pipefail
cd "$(dirname "$0")"
root=$(pwd)
port=${DEMO_PORT:-8443}
run="$root/demo/run"

# A desktop program needs a display: say so before spending minutes on a build.
xvfb=""
if [ "${1:-}" = "--xvfb" ]; then
    xvfb=1
    shift
elif [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "No display found: the launcher is a desktop program with a window and a tray icon."
    echo "Run it on a virtual display instead:  ./run.sh --xvfb"
    exit 1
fi

tools/install-deps.sh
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
    head -c 3145728 /dev/zero | tr '\0' 'q' > "$release/assets.bin"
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

sed -e "s|@RUN@|$run|g" -e "s|@PORT@|$port|g" -e "s|@DOCROOT@|$docroot|g" \
    demo/nginx.conf.in > "$run/nginx.conf"

xvfb_pid="" trayer_pid=""
cleanup() {
    [ -s "$run/nginx.pid" ] && kill "$(cat "$run/nginx.pid")" 2>/dev/null || true
    # The tray host and the demo application's message go before their display, which
    # would otherwise report them broken.
    if [ -n "$xvfb_pid" ]; then
        pkill -f 'xmessage -center -timeout 15 Quillmoth version' 2>/dev/null || true
    fi
    [ -n "$trayer_pid" ] && kill "$trayer_pid" 2>/dev/null && wait "$trayer_pid" 2>/dev/null || true
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
}
trap cleanup EXIT
[ -s "$run/nginx.pid" ] && kill "$(cat "$run/nginx.pid")" 2>/dev/null && sleep 0.5 || true
nginx -c "$run/nginx.conf" -g 'daemon on;'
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
fi

# The launcher runs from its own folder; a copy of the executable is all it needs.
cp build-demo/quillmoth-launcher "$run/install/quillmoth-launcher"
echo "Starting the launcher in demo/run/install ..."
export SSL_CERT_FILE="$run/pki/ca.pem"
rm -f "$run/install/quillmoth-ran.txt" "$run/screenshot.png"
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
else
    echo "Nothing to update: the launcher started the installed application at once (no log file)."
fi
for _ in $(seq 50); do [ -f "$run/install/quillmoth-ran.txt" ] && break; sleep 0.1; done
[ -f "$run/install/quillmoth-ran.txt" ] && echo "The application said: $(cat "$run/install/quillmoth-ran.txt")"
echo "Run ./run.sh again: nothing to update, the application starts at once."
echo "The demo server also has a beta channel (version $beta): ./run.sh --channel beta follows it,"
echo "./run.sh --rollback goes back to the version before, and ./run.sh --channel stable"
echo "--allow-downgrade returns to stable."
