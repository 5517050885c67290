#!/usr/bin/env bash
# End-to-end runs of the built launcher: Xvfb with trayer as the tray host, nginx over TLS
# on loopback with a CA minted per run, boxes answered with keys on the real window.
#   e2e.sh setup | cleanup | SCENARIO
# Settings come from the environment CTest gives: E2E_STATE, E2E_LAUNCHER (built for
# localhost with a short watchdog and test hooks), PLAIN_LAUNCHER (default settings), SRC.
# The update server's port is picked free at setup.
set -euo pipefail
state=${E2E_STATE:?}
here=$(cd "$(dirname "$0")" && pwd)
# The machine's proxy settings are not the runs'; the proxy scenario sets its own.
unset https_proxy HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
# Debian puts nginx, apache2 and lighttpd in /usr/sbin, which only root has on its PATH.
PATH=$PATH:/usr/sbin:/sbin

fail() { echo "FAIL: $*" >&2; exit 1; }
# skip REASON: the scenario cannot run here (CTest counts the code as skipped).
skip() { echo "skipped: $*"; exit 77; }
# What the scenarios shared with the Windows runs need to know of the system: the
# application's file name and how long a launcher may take to end after its last answer.
application=quillmoth
launcher_name=quillmoth-launcher
ending_within=20
# stand_in VERSION: the bytes of the application's VERSION, a script that records its start.
stand_in() { sed "s/@VERSION@/$1/" "$here/app-stand-in.sh"; }
# wait_for SECONDS COMMAND...: until the command succeeds.
wait_for() {
    local deadline=$((SECONDS + $1)); shift
    until "$@" >/dev/null 2>&1; do
        [ $SECONDS -lt $deadline ] || return 1
        sleep 0.1
    done
}
# free_port: a loopback port nothing listens on now. It is drawn below the kernel's range
# of ephemeral ports, which every outgoing connection on the machine takes from: one of them
# could take a port from there before the server it is meant for binds it.
free_port() {
    python3 -c '
import random, socket
low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
for _ in range(200):
    port = random.randrange(10000, max(low, 10001))
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", port)); print(port); break
    except OSError:
        pass
    finally:
        s.close()
'
}
# The run's settings; the launchers under test take the update server's port from
# QUILLMOTH_TEST_UPDATE_PORT (a test build's hook), so that two checkouts run side by side.
load() {
    [ -f "$state/env" ] && . "$state/env"
    E2E_PORT=${E2E_PORT:-}; QUILLMOTH_TEST_UPDATE_PORT=$E2E_PORT
    export DISPLAY XDG_RUNTIME_DIR SSL_CERT_FILE E2E_PORT QUILLMOTH_TEST_UPDATE_PORT
}

setup() {
    [ -f "$state/env" ] && { load; cleanup; } # what an interrupted run left behind
    rm -rf "$state"; mkdir -p "$state/docroot" "$state/runtime" "$state/screenshots"
    chmod 700 "$state/runtime"
    bash "$SRC/tests/support/mint-pki.sh" "$state/pki" >/dev/null
    local display=""
    for n in $(seq 90 130); do
        [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] || { display=":$n"; break; }
    done
    Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >"$state/xvfb.log" 2>&1 &
    echo $! > "$state/xvfb.pid"
    wait_for 10 xdpyinfo -display "$display" || fail "Xvfb did not start"
    DISPLAY=$display trayer --edge top --align right --widthtype request --height 32 >"$state/trayer.log" 2>&1 &
    echo $! > "$state/trayer.pid"
    mkdir -p "$state/walk-through-server"
    # A port free when drawn may be taken by the time nginx binds it: then new ones are drawn.
    local attempt
    for attempt in 1 2 3 4 5; do
        configure_servers "$display"
        nginx -c "$state/nginx.conf" -g 'daemon on;' 2>"$state/nginx-start.log" && break
        grep -q 'Address already in use' "$state/nginx-start.log" && [ "$attempt" -lt 5 ] ||
            { cat "$state/nginx-start.log" >&2; fail "nginx did not start"; }
    done
    wait_for 10 test -s "$state/nginx.pid" || fail "nginx wrote no pid"
    # A peer that takes connections and never answers: the launcher built with the default
    # settings waits there for its watchdog instead of failing at once on a host it cannot find.
    python3 -c 'import socket,time; s=socket.socket(); s.bind(("127.0.0.1",0)); s.listen(64); print(s.getsockname()[1], flush=True); time.sleep(86400)' \
        > "$state/silent.port" 2>/dev/null &
    echo $! > "$state/silent.pid"
    wait_for 10 test -s "$state/silent.port" || fail "the silent peer did not start"
}

# configure_servers DISPLAY: the run's ports drawn, nginx's configuration and the run's
# settings written for them, and loaded.
configure_servers() {
    local display=$1
    E2E_PORT=$(free_port)
    free_port > "$state/second.port"
    free_port > "$state/third.port"
    free_port > "$state/fourth.port"
    # The workers run as the user who runs the suite (nginx ignores this unless started by
    # root), so a clone in a folder others cannot enter is served as well.
    sed -e "s|@STATE@|$state|g" -e "s|@PORT@|$E2E_PORT|g" -e "s|@PORT2@|$(cat "$state/second.port")|g" -e "s|@PORT3@|$(cat "$state/third.port")|g" -e "s|@PORT4@|$(cat "$state/fourth.port")|g" -e "s|@PKI@|$state/pki|g" -e "s|@DOCROOT@|$state/docroot|g" \
        -e "s|@USER@|$(id -un) $(id -gn)|g" "$here/nginx.conf.in" > "$state/nginx.conf"
    cat > "$state/env" <<ENV
DISPLAY=$display
XDG_RUNTIME_DIR=$state/runtime
SSL_CERT_FILE=$state/pki/ca.pem
E2E_PORT=$E2E_PORT
ENV
    load
}

# The launcher with the default settings, kept waiting (see setup).
keep_plain_waiting() { export https_proxy="http://127.0.0.1:$(cat "$state/silent.port")"; }

start_nginx() {
    nginx -c "$state/nginx.conf" -g 'daemon on;' || fail "nginx did not start"
    wait_for 10 test -s "$state/nginx.pid" || fail "nginx wrote no pid"
}
# end_recorded FILE TEXT: ends the process whose id FILE holds, if its command line still
# has TEXT (an id an interrupted run left behind may be another process's by now).
end_recorded() {
    local pid
    pid=$(cat "$1" 2>/dev/null) || return 0
    [[ $pid =~ ^[0-9]+$ ]] && grep -qaF -- "$2" "/proc/$pid/cmdline" 2>/dev/null && kill "$pid" 2>/dev/null || true
}
stop_nginx() {
    end_recorded "$state/nginx.pid" "$state/nginx.conf"
    wait_for 10 sh -c "! curl -sk https://127.0.0.1:$E2E_PORT/ >/dev/null" || true
    rm -f "$state/nginx.pid"
}

cleanup() {
    stop_nginx
    end_recorded "$state/trayer.pid" trayer
    end_recorded "$state/xvfb.pid" Xvfb
    end_recorded "$state/silent.pid" socket.socket
}

# The processes a scenario started end with it, by their ids, also when it fails; on_exit
# CMD runs CMD first.
end_started() {
    local pids
    pids=$(jobs -p)
    [ -z "$pids" ] || kill $pids 2>/dev/null || true
}
on_exit() { trap "$1; end_started" EXIT; }

# --- helpers for scenarios -------------------------------------------------------------

# publish VERSION FILES...: the manifest of VERSION listing the named files, each served
# from the docroot (a file name "missing" is listed but not served).
publish() {
    local version=$1; shift
    local dir="$state/docroot/v$version"
    rm -rf "$state/docroot"/*; mkdir -p "$dir" "$state/docroot/slow/v$version"
    stand_in "$version" > "$dir/$application"
    printf 'Quillmoth data of version %s\n' "$version" > "$dir/data.txt"
    printf 'Read me: version %s\n' "$version" > "$dir/readme.txt"
    head -c 786432 /dev/urandom > "$state/docroot/slow/v$version/big.bin"
    {
        echo '<?xml version="1.0" encoding="utf-8"?>'
        echo '<currentVersion>'
        echo "  <versionCode>$version</versionCode>"
        echo '  <date>2026-12-16</date>'
        echo "  <whatsNew>Version $version of Quillmoth</whatsNew>"
        echo "  <runCommand os=\"$TARGET_OS\" platform=\"$TARGET_PLATFORM\">$application<param>--from-launcher</param><param>two words</param></runCommand>"
        echo '  <files>'
        for f in "$@"; do
            case $f in
            "$application") echo "    <file url=\"/v$version/$f\" name=\"$f\" exec=\"true\"/>" ;;
            big.bin) echo "    <file url=\"/slow/v$version/big.bin\" name=\"big.bin\"/>" ;;
            "$launcher_name")
                # The launcher itself, told apart from the running one by a trailing mark.
                { cat "$E2E_LAUNCHER"; echo "launcher of version $version"; } > "$dir/$f"
                echo "    <file url=\"/v$version/$f\" name=\"$f\" exec=\"true\"/>" ;;
            # A file whose name is beyond ASCII, served under a plain one.
            unicode)
                printf 'Données de la version %s\n' "$version" > "$dir/unicode.txt"
                echo "    <file url=\"/v$version/unicode.txt\" name=\"Prüfung データ.txt\"/>" ;;
            *) echo "    <file url=\"/v$version/$f\" name=\"$f\"/>" ;;
            esac
        done
        echo '  </files>'
        echo '</currentVersion>'
    } > "$state/docroot/version.xml"
}

# install_version DIR VERSION: what a complete update to VERSION leaves behind.
install_version() {
    local dir=$1 version=$2
    stand_in "$version" > "$dir/$application"; chmod 755 "$dir/$application"
    printf 'Quillmoth data of version %s\n' "$version" > "$dir/data.txt"
    printf '<?xml version="1.0" encoding="utf-8"?>\r\n<config>\r\n  <versionCode>%s</versionCode>\r\n  <runCommand>%s<param>--from-launcher</param><param>two words</param>\r\n  </runCommand>\r\n</config>\r\n' \
        "$version" "$application" > "$dir/state.xml"
}

new_app_dir() {
    app="$state/apps/$1"; rm -rf "$app"; mkdir -p "$app"
    cp "${2:-$E2E_LAUNCHER}" "$app/$launcher_name"
}

start_launcher() {
    ( cd / && exec "$app/quillmoth-launcher" "$@" ) >"$app/stdout.log" 2>&1 &
    launcher_pid=$!
}
# start_launcher_with VAR=VALUE...: started with these in its environment.
start_launcher_with() {
    ( cd / && exec env "$@" "$app/quillmoth-launcher" ) >"$app/stdout.log" 2>&1 &
    launcher_pid=$!
}
launcher_ended() { ! kill -0 "$launcher_pid" 2>/dev/null; }
expect_ended() { wait_for "${1:-20}" launcher_ended || fail "the launcher did not end"; wait "$launcher_pid" || true; }

visible_window() { xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -1; }
# answer CAPTION KEY: waits for the box and presses KEY on it, as a person would.
answer() {
    wait_for 20 visible_window "$1" || fail "no box \"$1\""
    local w; w=$(visible_window "$1")
    # Typed into the focused box through XTEST: a key sent to the box's own window can lose
    # its release when the box closes on the press, and a key left down repeats for ever.
    xdotool windowfocus --sync "$w"
    xdotool key "$2"
}
# shot CAPTION FILE: a picture of the visible window CAPTION, for the README.
shot() {
    wait_for 20 visible_window "$1" || return 0
    sleep 0.3 # painted
    timeout 5 import -window "$(visible_window "$1")" "$state/screenshots/$2" >/dev/null 2>&1 || true
}
tray_click() {
    local w
    w=$(xdotool search --classname quillmoth-launcher | while read -r id; do
        [ "$(xdotool getwindowname "$id")" = quillmoth-launcher ] && echo "$id"; done | head -1)
    [ -n "$w" ] || return 1
    xdotool mousemove --window "$w" 8 8 click 1
}
expect_started() { # VERSION
    wait_for 10 test -f "$app/started-$1.txt" || fail "version $1 was not started"
    [ "$(cat "$app/started-$1.txt")" = "$(printf '%s\n--from-launcher\ntwo words' "$(cd "$app" && pwd -P)")" ] ||
        fail "version $1 started as: $(cat "$app/started-$1.txt")"
}
expect_same() { cmp -s "$1" "$2" || fail "$1 differs from $2"; }
log_file() { ls "$app"/log_*.log 2>/dev/null | head -1; }
expect_log_line() { grep -qxF -- "$1"$'\r' "$(log_file)" || fail "no log line \"$1\" in $(log_file)"; }
# Nothing of an update's own bookkeeping is left in the folder.
expect_no_leftovers() {
    local left
    left=$(find "$app" \( -name '*.obsolette' -o -name '*.quillmoth-part' -o -name 'quillmoth-update.journal*' \
        -o -name 'state.xml.tmp-*' -o -name 'quillmoth-update.partial*' \) -print)
    [ -z "$left" ] || fail "left over: $left"
}
# expect_version DIR VERSION: the folder holds exactly what a complete update to VERSION left.
expect_version() {
    local want; want=$(mktemp -d)
    install_version "$want" "$2"
    expect_same "$1/$application" "$want/$application"
    expect_same "$1/data.txt" "$want/data.txt"
    expect_same "$1/state.xml" "$want/state.xml"
    rm -rf "$want"
}

# --- scenarios -------------------------------------------------------------------------

scenario_first_install() {
    publish 2 quillmoth data.txt big.bin
    new_app_dir first-install
    : > "$state/nginx-access.log"
    start_launcher
    # No question: the window comes up with the offer and the download starts.
    wait_for 20 visible_window "Quillmoth by Brindlewick" || fail "window not shown"
    wait_for 20 test -s "$app/big.bin.quillmoth-part" # the progress bars are moving: take the picture
    sleep 1.5 # long enough for the speed to show
    timeout 5 import -window "$(visible_window "Quillmoth by Brindlewick")" "$state/screenshots/update.png" || true
    expect_ended 30
    expect_started 2
    expect_same "$app/data.txt" "$state/docroot/v2/data.txt"
    expect_same "$app/big.bin" "$state/docroot/slow/v2/big.bin"
    [ -x "$app/quillmoth" ] || fail "quillmoth is not executable"
    grep -q '<versionCode>2</versionCode>' "$app/state.xml" || fail "state.xml: $(cat "$app/state.xml")"
    expect_log_line "Apparently there were no problems..."
    expect_log_line "Proceed to downloading file: big.bin"
    ! ls "$app"/*.obsolette >/dev/null 2>&1 || fail "a backup copy was left"
    # The three files travelled side by side, the manifest's connection carrying one of
    # them on (no more connections than files), each request naming the launcher's build,
    # its platform, its channel and the installed version (none yet).
    local launcher_version; launcher_version=$("$app/quillmoth-launcher" --version | sed -n '1s/^quillmoth-launcher //p')
    [ "$(grep -c '" 200 ' "$state/nginx-access.log")" = 4 ] || fail "requests: $(cat "$state/nginx-access.log")"
    [ "$(grep -o 'conn=[0-9]*' "$state/nginx-access.log" | sort -u | wc -l)" -le 3 ] ||
        fail "more connections than files: $(cat "$state/nginx-access.log")"
    [ "$(grep -c "ua=\"Quillmoth-Launcher/$launcher_version ($TARGET_OS/$TARGET_PLATFORM; channel stable; version 0)\"" "$state/nginx-access.log")" = 4 ] ||
        fail "User-Agent: $(cat "$state/nginx-access.log")"
}

# start_proxy NAME PORT [CONFIG LINES...]: tinyproxy on loopback, logging every connection.
start_proxy() {
    local name=$1 port=$2; shift 2
    {
        echo "Port $port"; echo "Listen 127.0.0.1"; echo "Timeout 30"; echo "MaxClients 8"
        echo "LogFile \"$state/$name.log\""; echo "LogLevel Connect"; echo "PidFile \"$state/$name.pid\""
        printf '%s\n' "$@"
    } > "$state/$name.conf"
    : > "$state/$name.log"
    tinyproxy -d -c "$state/$name.conf" >/dev/null 2>&1 &
    echo $! > "$state/$name.pid"
    wait_for 10 bash -c "exec 3<>/dev/tcp/127.0.0.1/$port" || fail "$name did not start"
}

# proxy_run NAME ENV...: a first install with the given proxy settings, expected to succeed.
proxy_run() {
    local name=$1; shift
    new_app_dir "proxy-$name"
    : > "$state/nginx-access.log"
    start_launcher_with "$@"
    expect_ended 30
    expect_started 3
}

# The proxy rows: honoured in either letter case, with credentials; bypassed by no_proxy;
# a proxy that refuses or is down fails the check with the installed version started.
scenario_proxy() {
    publish 3 quillmoth data.txt
    local open auth strict down
    open=$(free_port); auth=$(free_port); strict=$(free_port); down=$(free_port)
    start_proxy proxy-open $open "ConnectPort $E2E_PORT"
    start_proxy proxy-auth $auth "ConnectPort $E2E_PORT" "BasicAuth ann s3cr3t"
    start_proxy proxy-strict $strict "ConnectPort 443"
    on_exit 'for p in proxy-open proxy-auth proxy-strict; do kill $(cat "$state/$p.pid") 2>/dev/null || true; done'

    proxy_run lower https_proxy=http://127.0.0.1:$open
    expect_log_line "Requests go through the proxy 127.0.0.1:$open"
    grep -q "CONNECT localhost:$E2E_PORT" "$state/proxy-open.log" || fail "the proxy saw no CONNECT"
    grep -q '"GET /v3/quillmoth HTTP/1.1" 200' "$state/nginx-access.log" || fail "nginx saw no file request"

    : > "$state/proxy-open.log"
    proxy_run upper HTTPS_PROXY=127.0.0.1:$open
    grep -q "CONNECT localhost:$E2E_PORT" "$state/proxy-open.log" || fail "HTTPS_PROXY was not used"

    : > "$state/proxy-open.log"
    proxy_run bypassed https_proxy=http://127.0.0.1:$down no_proxy=example.org,localhost
    ! grep -q "Requests go through the proxy" "$(log_file)" || fail "no_proxy did not bypass the proxy"
    [ "$(grep -c . "$state/nginx-access.log")" -ge 3 ] || fail "nginx saw no direct requests"

    proxy_run credentials "https_proxy=http://ann:s3cr3t@127.0.0.1:$auth"
    grep -q "CONNECT localhost:$E2E_PORT" "$state/proxy-auth.log" || fail "the proxy with credentials saw no CONNECT"
    ! grep -rq s3cr3t "$app"/*.log || fail "the password reached a log"

    local refusal
    for refusal in "strict:$strict:The proxy 127.0.0.1:$strict refused the connection: 403 " \
                   "down:$down:Error on connect to the proxy 127.0.0.1:$down: Connection refused"; do
        IFS=: read -r name port _ <<<"$refusal"
        new_app_dir "proxy-$name"; install_version "$app" 2
        start_launcher_with https_proxy=http://127.0.0.1:$port
        answer "Unable to successfully upgrade" Return
        expect_ended 20
        expect_started 2
        grep -qF "An error occurred during the execution of the version information request: ${refusal#*:*:}" "$(log_file)" ||
            fail "no refusal line in $(log_file): $(cat "$(log_file)")"
    done
}

# publish_big VERSION PATH [pinned]: version VERSION with quillmoth and one 64 MiB file
# served from PATH (under the docroot), its size and digest in the manifest when pinned.
publish_big() {
    local version=$1 path=$2 pin=""
    publish "$version" quillmoth
    mkdir -p "$state/docroot/$(dirname "$path")"
    head -c $((64 << 20)) /dev/urandom > "$state/docroot/$path"
    [ "${3:-}" = pinned ] &&
        pin=" size=\"$((64 << 20))\" sha256=\"$(sha256sum "$state/docroot/$path" | cut -d' ' -f1)\""
    sed -i "s|  </files>|    <file url=\"/$path\" name=\"big.bin\"$pin/>\n  </files>|" "$state/docroot/version.xml"
}
staged_size() { stat -c %s "$app/big.bin.quillmoth-part" 2>/dev/null || echo 0; }
# kill_worker_at BYTES [COMMAND...]: once that much of big.bin has arrived, the command runs
# and nginx's worker dies (the master starts a new one): every connection it had drops.
kill_worker_at() {
    local bytes=$1; shift
    wait_for 30 sh -c "[ \$(stat -c %s '$app/big.bin.quillmoth-part' 2>/dev/null || echo 0) -ge $bytes ]" ||
        fail "big.bin did not reach $bytes bytes"
    [ $# -eq 0 ] || "$@"
    # The newest child is the live worker (one killed before may linger until it is reaped).
    kill -9 "$(pgrep -n -P "$(cat "$state/nginx.pid")")"
}
big_requests() { grep '"GET /[a-z]*/v4/big.bin' "$state/nginx-access.log" || true; }
# resume_start NAME PATH [pinned]: version 3 installed in a new folder, version 4 with big.bin
# from PATH published, the launcher started and the update accepted.
resume_start() {
    publish_big 4 "$2" "${3:-}"
    new_app_dir "$1"; install_version "$app" 3
    : > "$state/nginx-access.log"
    start_launcher
    answer "Quillmoth notification" Return
}
# resume_end PATH: the update completed with big.bin as served from PATH.
resume_end() {
    expect_ended 60
    expect_started 4
    cmp -s "$app/big.bin" "$state/docroot/$1" ||
        fail "big.bin differs from $1: $(big_requests) $(tail -15 "$(log_file)")"
}

# Transfers that drop are taken up where they broke off, within a run and across runs.
scenario_resume() {
    local size=$((64 << 20))
    # A drop at half the file: the rest comes as 206, and nginx sends no byte twice.
    resume_start resume-drop paced/v4/big.bin
    kill_worker_at $((size / 2))
    resume_end paced/v4/big.bin
    local rest; rest=$(big_requests | grep '" 206 ')
    [ -n "$rest" ] || fail "no 206: $(big_requests)"
    local from sent; from=$(sed 's/.*range="bytes=\([0-9]*\)-".*/\1/' <<<"$rest"); sent=$(awk '{print $6}' <<<"$rest")
    [ "$from" -ge $((size / 2)) ] && [ $((from + sent)) -eq $size ] || fail "the rest was bytes $from on, $sent sent"

    # The file changed on the server meanwhile: If-Range fails and the whole new file comes.
    resume_start resume-changed paced/v4/big.bin
    # The worker still sends the old file it opened; the next request finds the new one.
    head -c $size /dev/urandom > "$state/docroot/paced/v4/big.bin.new"
    touch -d '+1 hour' "$state/docroot/paced/v4/big.bin.new"
    kill_worker_at $((size / 4)) mv "$state/docroot/paced/v4/big.bin.new" "$state/docroot/paced/v4/big.bin"
    resume_end paced/v4/big.bin
    big_requests | grep '" 200 ' | grep -q 'range="bytes=' || fail "no whole answer to the Range request: $(big_requests)"

    # A server that ignores Range sends the whole file again.
    resume_start resume-norange norange/v4/big.bin
    kill_worker_at $((size / 4))
    resume_end norange/v4/big.bin

    # Four drops in a row: the file fails, and the update with it.
    resume_start resume-four unhurried/v4/big.bin
    local k
    for k in 1 2 3 4; do kill_worker_at $((k * size / 8)); sleep 0.2; done
    answer "Unable to successfully upgrade" Return
    expect_version "$app" 3
    [ ! -e "$app/big.bin" ] || fail "a failed update left big.bin"
    kill "$launcher_pid" 2>/dev/null || true; wait "$launcher_pid" 2>/dev/null || true

    # A run killed half-way: the next start asks only for the rest of a file whose digest
    # the manifest pins (only the digest proves that two runs' bytes make one file).
    resume_start resume-next-run paced/v4/big.bin pinned
    wait_for 30 sh -c "[ \$(stat -c %s '$app/big.bin.quillmoth-part' 2>/dev/null || echo 0) -ge $((size / 2)) ]" ||
        fail "big.bin did not reach half"
    kill -9 "$launcher_pid"; wait "$launcher_pid" 2>/dev/null || true
    [ -f "$app/quillmoth-update.partial" ] || fail "no record of the partial file"
    : > "$state/nginx-access.log"
    start_launcher
    answer "Quillmoth notification" Return
    resume_end paced/v4/big.bin
    grep -q "File big.bin was partly downloaded before, asking for the rest from byte " "$(log_file)" ||
        fail "no resume line in $(log_file)"
    big_requests | grep -q '" 206 ' || fail "no 206 in the next run: $(big_requests)"
    expect_no_leftovers
    [ ! -e "$app/quillmoth-update.partial" ] || fail "the record outlived the update"
}

# --- other servers --------------------------------------------------------------------

# A world-readable copy of the docroot and the server certificate: apache2 serves no page
# as root, and its workers must read them wherever the suite's own folder is.
share_docroot() {
    shared=$(mktemp -d /tmp/quillmoth-e2e-share.XXXXXX)
    cp -r "$state/docroot" "$shared/docroot"
    cat "$state/pki/localhost.pem" "$state/pki/localhost.key" > "$shared/server.pem"
    cp "$state/pki/localhost.pem" "$state/pki/localhost.key" "$shared/"
    chmod -R a+rX "$shared"
}

# start_server KIND: KIND on a free loopback port (server_port) over TLS, serving the shared
# docroot; stop_server ends it.
start_server() {
    server_port=$(free_port)
    local dir="$shared/$1"; mkdir -p "$dir"
    chmod 777 "$dir" # a server that drops root writes its log there after
    server_dir=$dir
    case $1 in
    apache-keepalive-on | apache-keepalive-off)
        local modules=/usr/lib/apache2/modules keep=On
        [ "$1" = apache-keepalive-off ] && keep=Off
        cat > "$dir/apache2.conf" <<CONF
ServerRoot "$dir"
ServerName localhost
DefaultRuntimeDir "$dir"
PidFile "$dir/server.pid"
ErrorLog "$dir/error.log"
Mutex file:$dir default
LoadModule mpm_event_module $modules/mod_mpm_event.so
LoadModule authz_core_module $modules/mod_authz_core.so
LoadModule socache_shmcb_module $modules/mod_socache_shmcb.so
LoadModule ssl_module $modules/mod_ssl.so
$( [ "$(id -u)" = 0 ] && echo "User nobody" && echo "Group nogroup" )
Listen 127.0.0.1:$server_port
KeepAlive $keep
SSLEngine on
SSLCertificateFile "$shared/localhost.pem"
SSLCertificateKeyFile "$shared/localhost.key"
DocumentRoot "$shared/docroot"
<Directory "$shared/docroot">
    Require all granted
</Directory>
CONF
        /usr/sbin/apache2 -f "$dir/apache2.conf" -k start || fail "apache2 did not start: $(cat "$dir/error.log" 2>/dev/null)"
        ;;
    lighttpd)
        cat > "$dir/lighttpd.conf" <<CONF
server.modules = ("mod_openssl")
server.document-root = "$shared/docroot"
server.bind = "127.0.0.1"
server.port = $server_port
server.pid-file = "$dir/server.pid"
server.errorlog = "$dir/error.log"
$( [ "$(id -u)" = 0 ] && echo 'server.username = "nobody"' && echo 'server.groupname = "nogroup"' )
ssl.engine = "enable"
ssl.pemfile = "$shared/server.pem"
mimetype.assign = (".xml" => "application/xml", "" => "application/octet-stream")
CONF
        lighttpd -f "$dir/lighttpd.conf" || fail "lighttpd did not start: $(cat "$dir/error.log" 2>/dev/null)"
        ;;
    http10)
        # An HTTP/1.0 server with no lengths: each body ends when its connection closes;
        # stunnel terminates TLS in front of it.
        local backend; backend=$(free_port)
        python3 - "$backend" "$shared/docroot" >"$dir/backend.log" 2>&1 <<'PY' &
import os, socket, sys, threading
root = sys.argv[2]
listener = socket.socket(); listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", int(sys.argv[1]))); listener.listen(16)
def serve(c):
    with c:
        head = b""
        while b"\r\n\r\n" not in head:
            got = c.recv(4096)
            if not got: return
            head += got
        path = os.path.normpath(head.split(b" ")[1].decode().split("?")[0]).lstrip("/")
        try:
            body = open(os.path.join(root, path), "rb").read()
            c.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n" + body)
        except OSError:
            c.sendall(b"HTTP/1.0 404 Not Found\r\n\r\n")
while True:
    conn, _ = listener.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
PY
        echo $! > "$dir/backend.pid"
        wait_for 10 bash -c "exec 3<>/dev/tcp/127.0.0.1/$backend" || fail "the HTTP/1.0 server did not start"
        cat > "$dir/stunnel.conf" <<CONF
foreground = no
pid = $dir/server.pid
output = $dir/error.log
[https]
accept = 127.0.0.1:$server_port
connect = 127.0.0.1:$backend
cert = $shared/localhost.pem
key = $shared/localhost.key
CONF
        stunnel4 "$dir/stunnel.conf" || fail "stunnel did not start: $(cat "$dir/error.log" 2>/dev/null)"
        ;;
    esac
    wait_for 10 test -s "$dir/server.pid" || fail "$1 wrote no pid"
    wait_for 10 bash -c "exec 3<>/dev/tcp/127.0.0.1/$server_port" || fail "$1 does not listen"
}
stop_server() {
    kill "$(cat "$server_dir/server.pid")" 2>/dev/null || true
    [ -f "$server_dir/backend.pid" ] && kill "$(cat "$server_dir/backend.pid")" 2>/dev/null || true
    wait_for 10 sh -c "! bash -c 'exec 3<>/dev/tcp/127.0.0.1/$server_port'" 2>/dev/null || true
}

# A fresh install and an update from apache2 (with and without keep-alive), lighttpd, and an
# HTTP/1.0 server without lengths behind a TLS terminator.
other_servers="apache-keepalive-on apache-keepalive-off lighttpd http10"
scenario_other_servers() {
    local kind
    for kind in $other_servers; do
        publish 2 quillmoth data.txt big.bin
        share_docroot
        on_exit 'stop_server; rm -rf "$shared"'
        start_server "$kind"
        new_app_dir "$kind-fresh"
        QUILLMOTH_TEST_UPDATE_PORT=$server_port start_launcher
        expect_ended 40
        expect_started 2
        expect_same "$app/big.bin" "$state/docroot/slow/v2/big.bin"
        expect_log_line "Apparently there were no problems..."
        stop_server; rm -rf "$shared"

        publish 3 quillmoth data.txt big.bin
        share_docroot
        start_server "$kind"
        new_app_dir "$kind-update"; install_version "$app" 2
        QUILLMOTH_TEST_UPDATE_PORT=$server_port start_launcher
        answer "Quillmoth notification" Return
        expect_ended 40
        expect_started 3
        expect_version "$app" 3
        expect_same "$app/big.bin" "$state/docroot/slow/v3/big.bin"
        expect_no_leftovers
        stop_server; rm -rf "$shared"
        on_exit :
    done
}

# pin_files: every file of the manifest gets the size and digest of what the docroot holds
# at its url (a url under /moved/ names the file without that part).
pin_files() {
    local manifest="$state/docroot/version.xml" url path
    for url in $(grep -o 'url="[^"]*"' "$manifest" | cut -d'"' -f2); do
        path="$state/docroot/${url#/moved}"
        [ -f "$path" ] || continue
        sed -i "s|url=\"$url\"|url=\"$url\" size=\"$(stat -c %s "$path")\" sha256=\"$(sha256sum "$path" | cut -d' ' -f1)\"|" "$manifest"
    done
}

# A location that redirects to a second TLS host: followed for files pinned by their digest,
# refused for any other, and the log names where the file came from.
scenario_redirect() {
    publish 2 quillmoth data.txt
    sed -i 's|url="/v2/data.txt"|url="/moved/v2/data.txt"|' "$state/docroot/version.xml"
    pin_files
    new_app_dir redirect-pinned
    start_launcher
    expect_ended 30
    expect_started 2
    expect_same "$app/data.txt" "$state/docroot/v2/data.txt"
    expect_log_line "Redirected to https://127.0.0.1:$(cat "$state/second.port")/v2/data.txt"

    publish 2 quillmoth data.txt
    sed -i 's|url="/v2/data.txt"|url="/moved/v2/data.txt"|' "$state/docroot/version.xml"
    new_app_dir redirect-unpinned; install_version "$app" 1
    start_launcher
    answer "Quillmoth notification" Return
    answer "Unable to successfully upgrade" Return
    expect_ended 30
    expect_started 1
    grep -q "which only content pinned by its digest may come from" "$(log_file)" ||
        fail "no refusal in $(log_file)"
    expect_no_leftovers
}

scenario_update_yes() {
    publish 3 "$application" data.txt
    new_app_dir update-yes; install_version "$app" 2
    start_launcher
    shot "Quillmoth notification" question.png
    answer "Quillmoth notification" Return
    expect_ended "$ending_within"
    expect_started 3
    expect_same "$app/data.txt" "$state/docroot/v3/data.txt"
    expect_same "$app/$application" "$state/docroot/v3/$application"
    grep -q '<versionCode>3</versionCode>' "$app/state.xml" || fail "state.xml not updated"
    expect_log_line "Update is available for you"
    expect_no_leftovers
}

scenario_update_no() {
    publish 3 "$application" data.txt
    new_app_dir update-no; install_version "$app" 2
    cp "$app/state.xml" "$app/state.before"
    start_launcher
    answer "Quillmoth notification" Escape
    expect_ended "$ending_within"
    expect_started 2
    expect_same "$app/state.xml" "$app/state.before"
    grep -q "version 2" "$app/data.txt" || fail "data.txt changed"
    [ -z "$(log_file)" ] || fail "a declined update wrote a log file"
}

scenario_nothing_to_update() {
    publish 2 "$application" data.txt
    new_app_dir up-to-date; install_version "$app" 2
    start_launcher
    local shown=0
    while ! launcher_ended; do
        [ -n "$(visible_window "Quillmoth by Brindlewick")" ] && shown=1
        sleep 0.05
    done
    expect_ended 1
    [ $shown -eq 0 ] || fail "the window was shown"
    expect_started 2
    [ -z "$(log_file)" ] || fail "a run with nothing to update wrote a log file"
}

scenario_server_down() {
    publish 3 "$application" data.txt
    new_app_dir server-down; install_version "$app" 2
    stop_nginx
    start_launcher
    shot "Unable to successfully upgrade" failure.png
    answer "Unable to successfully upgrade" Return
    start_nginx
    expect_ended "$ending_within"
    expect_started 2
    expect_log_line "An error occurred during the execution of the version information request: Error on connect: connection refused"
    # A second run moments later keeps the first run's log beside its own.
    stop_nginx
    rm -f "$app/started-2.txt"
    start_launcher
    answer "Unable to successfully upgrade" Return
    start_nginx
    expect_ended 20
    expect_started 2
    [ "$(ls "$app"/log_*.log | wc -l)" = 2 ] || fail "logs kept: $(ls "$app"/log_*.log)"
}

# A German system: the real executable's box in German (its caption names the window), the
# log in English.
scenario_language() {
    publish 3 "$application" data.txt
    new_app_dir language; install_version "$app" 2
    stop_nginx
    start_launcher_with LANGUAGE=de
    shot "Aktualisierung fehlgeschlagen" failure-de.png
    answer "Aktualisierung fehlgeschlagen" Return
    start_nginx
    expect_ended "$ending_within"
    expect_started 2
    expect_log_line "An error occurred during the execution of the version information request: Error on connect: connection refused"
}

tray_notice() {
    local w
    for w in $(xdotool search --onlyvisible --classname quillmoth-launcher 2>/dev/null); do
        [ "$(xdotool getwindowgeometry --shell "$w" | sed -n 's/^WIDTH=//p')" -gt 100 ] && { echo "$w"; return 0; }
    done
    return 1
}
# With the offline notice in the tray, a start that finds no server starts the installed
# application at once (with a box it would wait for the click), says why in the tray and
# ends once the notice has gone.
scenario_offline_tray() {
    publish 3 "$application" data.txt
    new_app_dir offline-tray; install_version "$app" 2
    stop_nginx
    start_launcher_with QUILLMOTH_OFFLINE_NOTICE=tray
    expect_started 2
    # The notice: beside the tray icon, the one window of the launcher wider than an icon.
    wait_for 10 tray_notice || fail "no tray notice"
    timeout 5 import -window "$(tray_notice)" "$state/screenshots/offline-notice.png" >/dev/null 2>&1 || true
    start_nginx
    expect_ended 30
    expect_log_line "An error occurred during the execution of the version information request: Error on connect: connection refused"
}

# What assistive technology sees, through AT-SPI on a session bus of the scenario's own: the
# window's controls named and described, the bars' values, the failure box as an alert
# named by its caption.
scenario_accessibility() {
    [ -x /usr/libexec/at-spi-bus-launcher ] && /usr/bin/python3 -c 'import pyatspi' 2>/dev/null ||
        skip "AT-SPI is not installed (at-spi2-core, python3-pyatspi)"
    new_app_dir accessibility; install_version "$app" 2
    stop_nginx
    APP=$app HERE=$here dbus-run-session -- bash -c '
        /usr/libexec/at-spi-bus-launcher --launch-immediately & bus=$!
        # The launcher asks for the accessibility bus as it starts: it is there first.
        for i in $(seq 100); do
            dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
                org.freedesktop.DBus.NameHasOwner string:org.a11y.Bus 2>/dev/null | grep -q true && break
            sleep 0.1
        done
        ( cd / && QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 exec "$APP/quillmoth-launcher" ) >"$APP/stdout.log" 2>&1 &
        echo $! > "$APP/launcher.pid"
        code=0
        /usr/bin/python3 "$HERE/atspi-check.py" $! "Quillmoth by Brindlewick" \
            "Unable to successfully upgrade" "Failed to get version information" || code=$?
        kill $bus
        exit $code' >"$state/atspi.log" 2>&1 || fail "AT-SPI: $(cat "$state/atspi.log")"
    launcher_pid=$(cat "$app/launcher.pid")
    answer "Unable to successfully upgrade" Return
    start_nginx
    expect_started 2
    expect_ended 30
}

scenario_package_404() {
    publish 3 quillmoth missing data.txt
    new_app_dir package-404; install_version "$app" 2
    cp "$app/state.xml" "$app/state.before"; cp "$app/quillmoth" "$app/quillmoth.before"
    : > "$state/nginx-access.log"
    start_launcher
    answer "Quillmoth notification" Return
    answer "Unable to successfully upgrade" Return
    wait_for 10 test -n "$(log_file)" || fail "no log file"
    expect_log_line "File request was completed: Not Found"
    expect_log_line "Apparently there were some problems..."
    expect_same "$app/state.xml" "$app/state.before"
    # The first file arrived whole, yet nothing of version 3 is installed.
    expect_version "$app" 2; expect_no_leftovers
    # The 404's unread body ended its connection; the next one resumed the TLS session.
    grep -q '"GET /v3/data.txt HTTP/1.1" 200 .* n=1 resumed=r ' "$state/nginx-access.log" ||
        fail "the new connection did not resume the session: $(cat "$state/nginx-access.log")"
    # Once the box is answered, the installed version starts and the launcher ends.
    expect_ended "$ending_within"
    expect_started 2
    [ ! -e "$app/started-3.txt" ] || fail "version 3 was started"
}

# The launcher's own file in a package: replaced while it runs, and the new one is in place.
scenario_self_update() {
    publish 3 quillmoth quillmoth-launcher data.txt
    new_app_dir self-update; install_version "$app" 2
    start_launcher
    answer "Quillmoth notification" Return
    expect_ended 20
    expect_started 3
    expect_same "$app/quillmoth-launcher" "$state/docroot/v3/quillmoth-launcher"
    expect_version "$app" 3; expect_no_leftovers
    # Killed at each step of its own replacement: the launcher is always there to start
    # again, and that start repairs the folder to one whole version.
    local step
    for step in "backup quillmoth-launcher" "switched quillmoth-launcher"; do
        new_app_dir "self-kill-${step%% *}"; install_version "$app" 2
        start_launcher_with "QUILLMOTH_KILL_AT=$step"
        answer "Quillmoth notification" Return
        wait_for 30 launcher_ended || fail "$step: the launcher was not killed"
        wait "$launcher_pid" || true
        [ -x "$app/quillmoth-launcher" ] || fail "$step: no launcher left in the folder"
        rm -f "$app"/started-*.txt
        start_launcher
        answer "Quillmoth notification" Escape
        expect_ended "$ending_within"
        expect_version "$app" 2; expect_no_leftovers
        expect_same "$app/quillmoth-launcher" "$E2E_LAUNCHER"
    done
}

# A second start of the same launcher while the first downloads hands over at once and
# touches nothing: the first update ends whole.
scenario_second_start_during_update() {
    publish 3 quillmoth data.txt big.bin
    new_app_dir second-start; install_version "$app" 2
    start_launcher; local first=$launcher_pid
    answer "Quillmoth notification" Return
    wait_for 10 test -e "$app/big.bin.quillmoth-part" || fail "the download did not start"
    start_launcher again
    expect_ended 10
    launcher_pid=$first; expect_ended 30
    expect_started 3; expect_version "$app" 3; expect_no_leftovers
    expect_same "$app/big.bin" "$state/docroot/slow/v3/big.bin"
}

# Two launchers on one folder (a copy under another name, so the guard does not join them):
# one updates while the other waits for the folder, then finds the version installed.
scenario_two_launchers_one_folder() {
    publish 3 quillmoth data.txt big.bin
    new_app_dir two-launchers
    cp "$app/$launcher_name" "$app/quillmoth-other"
    start_launcher; local first=$launcher_pid
    wait_for 10 test -e "$app/big.bin.quillmoth-part" || fail "the download did not start"
    ( cd / && exec "$app/quillmoth-other" ) >"$app/other.log" 2>&1 &
    local second=$!
    launcher_pid=$first; expect_ended 30
    launcher_pid=$second; expect_ended 30
    expect_started 3; expect_version "$app" 3; expect_no_leftovers
    expect_same "$app/big.bin" "$state/docroot/slow/v3/big.bin"
}

# A damaged single-instance lock does not silence the launcher: it is taken over.
scenario_damaged_lock() {
    publish 2 quillmoth data.txt
    new_app_dir damaged-lock; install_version "$app" 2
    printf 'garbage\n\001' > "$XDG_RUNTIME_DIR/quillmoth-$launcher_name.lock"
    start_launcher
    expect_ended "$ending_within"
    expect_started 2
}

# A folder whose name is not valid text: the launcher says so and touches nothing, neither
# in its folder nor beside it.
scenario_non_utf8_folder() {
    local parent="$state/apps/non-utf8"; rm -rf "$parent"; mkdir -p "$parent/other"
    app="$parent/"$'\xff'"folder"; mkdir "$app"
    cp "$E2E_LAUNCHER" "$app/$launcher_name"
    install_version "$app" 2
    printf x > "$parent/other/x.quillmoth-part"; printf y > "$parent/other/y.obsolette"; printf z > "$parent/other/y"
    printf p > "$app/a.quillmoth-part"
    start_launcher
    answer "Quillmoth launcher" Return
    expect_ended 10
    [ "$(cat "$parent/other/x.quillmoth-part" "$parent/other/y.obsolette" "$parent/other/y")" = xyz ] ||
        fail "files beside the folder were touched"
    [ -e "$app/a.quillmoth-part" ] || fail "files in the folder were touched"
    [ -z "$(ls "$app"/log_*.log 2>/dev/null)" ] && [ ! -e "$app/started-2.txt" ] || fail "it acted in the folder"
}

# A full disk and a server that is down: the log cannot be saved, and the installed
# application starts all the same.
scenario_full_disk_server_down() {
    [ "$(id -u)" = 0 ] || skip "mounting a tmpfs needs root"
    app="$state/apps/full-disk"; rm -rf "$app"; mkdir -p "$app"
    # Room for the launcher (a sanitizer build is several times larger) and little more.
    local size=$(( $(stat -c %s "$E2E_LAUNCHER") / 1048576 + 16 ))
    mount -t tmpfs -o size=${size}m tmpfs "$app" || skip "no tmpfs could be mounted"
    cp "$E2E_LAUNCHER" "$app/$launcher_name"; install_version "$app" 2
    dd if=/dev/zero of="$app/filler" bs=1M 2>/dev/null || true
    stop_nginx
    start_launcher
    answer "Unable to successfully upgrade" Return
    start_nginx
    expect_ended "$ending_within"
    expect_started_any=$(ls "$app"/started-2.txt 2>/dev/null || true)
    umount -l "$app" 2>/dev/null || true
    [ -n "$expect_started_any" ] || fail "the installed application was not started"
}

# A three-file update from version 2 to 3 killed with SIGKILL at one step after another.
# Each folder is then started again with the server down: the start repairs it to exactly
# version 2 or exactly version 3, and starts that.
# The steps of that update, in order; from the tenth on, version 3 is recorded.
kill_steps=("staged quillmoth" "staged readme.txt" "files synced" "journal written" "backup quillmoth"
    "switched quillmoth" "backup data.txt" "switched readme.txt" "folders synced" "state written"
    "backup removed quillmoth" "backup removed data.txt" "journal removed")
scenario_kill_points() {
    publish 3 quillmoth data.txt readme.txt
    local steps=("${kill_steps[@]}")
    local committed=10 i status
    for i in "${!steps[@]}"; do
        new_app_dir "kill-$i"; install_version "$app" 2
        start_launcher_with "QUILLMOTH_KILL_AT=${steps[$i]}"
        answer "Quillmoth notification" Return
        wait_for 30 launcher_ended || fail "${steps[$i]}: the launcher was not killed"
        status=0; wait "$launcher_pid" || status=$?
        [ "$status" -eq 137 ] || fail "${steps[$i]}: the launcher ended with $status, not by SIGKILL"
    done
    stop_nginx
    for i in "${!steps[@]}"; do
        app="$state/apps/kill-$i"
        rm -f "$app"/log_*.log
        start_launcher
        answer "Unable to successfully upgrade" Return
        expect_ended 20
        local version=2; [ "$i" -ge "$committed" ] && version=3
        expect_started "$version"
        expect_version "$app" "$version"
        if [ "$version" = 3 ]; then expect_same "$app/readme.txt" "$state/docroot/v3/readme.txt"
        else [ ! -e "$app/readme.txt" ] || fail "${steps[$i]}: readme.txt of version 3 was left"; fi
        expect_no_leftovers
        [ "${steps[$i]}" = "journal removed" ] || grep -q "interrupted" "$(log_file)" ||
            fail "${steps[$i]}: the repair left no log line"
        echo "killed at ${steps[$i]}: version $version after the repair"
    done
    start_nginx
}

# The order of flushes of a real update, read from the system calls it made: every new file
# and its folder reach the disk before the state file is replaced, and the state file
# before the old copies go.
scenario_flush_order() {
    publish 3 quillmoth data.txt readme.txt
    new_app_dir flush-order; install_version "$app" 2
    # LeakSanitizer cannot run under ptrace: a sanitizer build checks this run for leaks no more.
    ( cd / && ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0" exec strace -f -y -qq -o "$app/../flush-order.strace" \
        -e trace=fsync,fdatasync,syncfs,rename,renameat,renameat2,unlink,unlinkat "$app/quillmoth-launcher" ) \
        >"$app/stdout.log" 2>&1 &
    launcher_pid=$!
    answer "Quillmoth notification" Return
    expect_ended 20
    expect_started 3
    python3 - "$app" "$app/../flush-order.strace" <<'PY' || fail "flushes out of order (see $app/../flush-order.strace)"
import re, sys
app, trace = sys.argv[1], open(sys.argv[2]).read().splitlines()
# A call relative to a folder's descriptor ("19</app>, \"name\"") reads as one on the full path.
trace = [re.sub(r'\d+<(/[^>]*)>, "([^"/][^"]*)"', r'"\1/\2"', line) for line in trace]
def first(pattern):
    for i, line in enumerate(trace):
        if re.search(pattern, line):
            return i
    sys.exit("no call matching " + pattern)
def last(pattern):
    found = [i for i, line in enumerate(trace) if re.search(pattern, line)]
    if not found:
        sys.exit("no call matching " + pattern)
    return found[-1]
q = re.escape(app)
state_replaced = first(r'rename\w*\(.*"' + q + r'/state\.xml\.tmp-[^"]*",.*"' + q + r'/state\.xml"')
# The received files are flushed together, before the first of them takes its place.
synced = first(r'syncfs\(\d+<' + q + r'>\)')
for name in ("quillmoth", "data.txt", "readme.txt"):
    switched = first(r'rename\w*\(.*"' + q + '/' + re.escape(name) + r'\.quillmoth-part",')
    assert synced < switched < state_replaced, name
def folder_synced_after(i):
    return min(j for j, l in enumerate(trace) if j > i and re.search(r'fsync\(\d+<' + q + r'>\)', l))
last_switch = last(r'\.quillmoth-part", ')
assert last_switch < folder_synced_after(last_switch) < state_replaced, "folder"
state_synced = last(r'fsync\(\d+<' + q + r'/state\.xml\.tmp-')
assert state_synced < state_replaced, "state file"
folder_after_state = folder_synced_after(state_replaced)
# A backup leaves its place (removed, or moved into the copy of the previous version kept
# for going back) only once the new state is recorded and on disk.
backup_gone = first(r'(unlink\w*|rename\w*)\(.*\.obsolette".* = 0$')  # (a removal that found nothing is none)
assert state_replaced < folder_after_state < backup_gone, "backups"
PY
    expect_version "$app" 3; expect_no_leftovers
}

# publish_release VERSION FOLDER [URL PREFIX [OPTION...]]: version.xml for the release
# folder, written by the publisher tool.
publish_release() {
    local version=$1 folder=$2 prefix=${3:-/v$1/}; shift 2; [ $# -gt 0 ] && shift
    printf 'Version %s of Quillmoth\n' "$version" > "$state/whats-new.txt"
    "$PUBLISH" manifest --folder "$folder" --url-prefix "$prefix" --version-code "$version" --date 2026-12-16 \
        --whats-new "$state/whats-new.txt" --run-command quillmoth --param --from-launcher --param "two words" \
        --os "$TARGET_OS" --platform "$TARGET_PLATFORM" --output "$state/docroot/version.xml" "$@" >/dev/null ||
        fail "quillmoth-publish manifest failed"
}
sign_manifest() { # [MANIFEST]
    minisign -S -s "$E2E_KEYS/release.key" -m "${1:-$state/docroot/version.xml}" </dev/null >/dev/null || fail "minisign -S failed"
}

# "Publish your first release" (docs/publishing.md), run as a newcomer would: its sh blocks,
# in order, taken from that page itself, in a folder of their own. What stands in for the
# newcomer: the host is this machine's (localhost, at the port of the run's third server),
# the key's password is typed in, the release folders are made as the text says, the
# docroot is copied to the server's folder, and `--update` installs. Versions 1 and 2
# must install from what the steps made.
scenario_walk_through() {
    local work="$state/walk-through" srv="$state/walk-through-server" port
    port=$(cat "$state/third.port")
    rm -rf "$work" "${srv:?}"/*; mkdir -p "$work"
    awk '/^## Publish your first release/{on=1; next} /^## /{on=0} on' "$SRC/docs/publishing.md" |
        awk '/^ *```sh$/{inside=1; n++; next} /^ *```$/{inside=0; next}
             inside{sub(/^   /, ""); print > (dir "/step-" n ".sh")}' dir="$work"
    local steps; steps=$(ls "$work"/step-*.sh | wc -l)
    [ "$steps" = 9 ] || fail "the walk-through has $steps sh blocks, not the 9 this test knows"
    # Step 2 builds for the host the text names; here it is this machine's, and the build
    # goes into the walk-through's folder.
    sed -i -e "s|./build.sh --host updates.example.org|\"$SRC/build.sh\" --out build-release --host localhost --port $port|" \
        "$work/step-2.sh"
    grep -q -- "--port $port" "$work/step-2.sh" || fail "step 2 no longer builds with ./build.sh --host updates.example.org"
    run_step() { # N [INPUT]
        ( cd "$work" && printf '%b' "${2:-}" | bash -euo pipefail "step-$1.sh" ) >"$work/step-$1.log" 2>&1 ||
            fail "step $1 failed: $(tail -5 "$work/step-$1.log")"
    }
    serve() { # the docroot onto the server, the manifest and its signature last
        ( cd "$work/docroot" && find . -type f ! -name 'version.xml*' -exec cp --parents {} "$srv/" \; &&
            cp version.xml version.xml.minisig "$srv/" )
    }
    release() { # VERSION: release/vVERSION as step 3 and 9 describe, with a file in a folder
        local dir="$work/release/v$1"; mkdir -p "$dir/assets"
        sed "s/@VERSION@/$1/" "$here/app-stand-in.sh" > "$dir/quillmoth"; chmod 755 "$dir/quillmoth"
        printf 'Quillmoth data of version %s\n' "$1" > "$dir/data.txt"
        printf 'an asset\n' > "$dir/assets/logo.txt"
    }
    run_step 1 'walk\nwalk\n' # the key
    run_step 2                  # the launcher
    # The launcher and the publisher tool built together agree on the product, without a
    # word about it in the manifest's step, and verify checks the launcher itself.
    local product; product=$(sed -n 's/^Product: //p' < <("$work/build-release/linux/quillmoth-launcher" --version))
    [ -n "$product" ] && [ "$product" != quillmoth ] || fail "step 2 builds for the product \"$product\""
    release 1
    run_step 3                  # the manifest
    grep -q "<product>$product</product>" "$work/docroot/version.xml" || fail "the manifest is not for $product"
    run_step 4 'walk\n'         # its signature
    run_step 5                  # verify
    grep -q "^Launcher .*, product $product, platform $TARGET_OS/$TARGET_PLATFORM, update server https://localhost:$port/version.xml, trusts " "$work/step-5.log" ||
        fail "verify did not check the launcher: $(cat "$work/step-5.log")"
    serve
    app="$work/app"; mkdir -p "$app"; cp "$work/build-release/linux/quillmoth-launcher" "$app/"
    "$app/quillmoth-launcher" --update >"$work/update-1.log" 2>&1 || fail "version 1 did not install: $(cat "$work/update-1.log")"
    grep -qx "installed 1" "$work/update-1.log" || fail "version 1: $(cat "$work/update-1.log")"
    expect_same "$app/quillmoth" "$work/release/v1/quillmoth"
    expect_same "$app/assets/logo.txt" "$work/release/v1/assets/logo.txt"
    release 2; printf 'Quillmoth data of version 2, changed\n' > "$work/release/v2/data.txt"
    run_step 6 'walk\n' # version 2's manifest and signature
    run_step 5
    serve
    "$app/quillmoth-launcher" --update >"$work/update-2.log" 2>&1 || fail "version 2 did not install: $(cat "$work/update-2.log")"
    grep -qx "installed 2" "$work/update-2.log" || fail "version 2: $(cat "$work/update-2.log")"
    expect_same "$app/data.txt" "$work/release/v2/data.txt"
    expect_no_leftovers
    # A new key: the launcher, built with the first key only, learns it from the statement
    # and installs version 3 signed with it.
    release 3
    run_step 7 'walk\nwalk\n' # the new key
    run_step 8 'walk\n'       # the statement, signed with the key the launcher trusts
    [ -f "$work/docroot/keys/1.txt" ] && [ -f "$work/docroot/keys/1.txt.minisig" ] ||
        fail "no key statement: $(cat "$work/step-8.log")"
    run_step 9 'walk\n'       # version 3, signed with the new key, and verified
    grep -qx "Key statements the launcher takes: keys/1.txt (trusts .*)" "$work/step-9.log" ||
        fail "verify did not follow the key statement: $(cat "$work/step-9.log")"
    serve
    "$app/quillmoth-launcher" --update >"$work/update-3.log" 2>&1 || fail "version 3 did not install: $(cat "$work/update-3.log")"
    grep -qx "installed 3" "$work/update-3.log" || fail "version 3: $(cat "$work/update-3.log")"
    expect_same "$app/quillmoth" "$work/release/v3/quillmoth"
    expect_no_leftovers
}

# A signed manifest that cannot be replayed, frozen or moved to another product: the tool
# writes its product, expiry and sequence; a launcher with keys keeps the highest sequence
# it accepted, and refuses an older manifest, an expired one and another product's, each
# with one line and the installed version started. A kill while the sequence is kept
# leaves the old value or the new one.
scenario_trust_over_time() {
    local rel="$state/release" docroot="$state/docroot"
    rm -rf "$rel" "$docroot"/*; mkdir -p "$rel"
    install_version "$rel" 4; rm "$rel/state.xml"
    cp -r "$rel" "$docroot/v4"
    publish_release 4 "$rel" /v4/ --sequence 100; sign_manifest
    "$PUBLISH" verify --manifest "$docroot/version.xml" --key "$E2E_KEYS/release.pub" --docroot "$docroot" >"$state/verify.txt" ||
        fail "verify refused it: $(cat "$state/verify.txt")"
    grep -q "^Product quillmoth, sequence 100, expires .* (30.0 days left)$" "$state/verify.txt" ||
        fail "verify did not report the binding: $(cat "$state/verify.txt")"
    # The launcher that trusts the key passes; one that trusts none is named as such.
    "$PUBLISH" verify --manifest "$docroot/version.xml" --key "$E2E_KEYS/release.pub" --docroot "$docroot" \
        --launcher "$SIGNED_LAUNCHER" >"$state/verify.txt" || fail "verify --launcher refused it: $(cat "$state/verify.txt")"
    "$PUBLISH" verify --manifest "$docroot/version.xml" --key "$E2E_KEYS/release.pub" --docroot "$docroot" \
        --launcher "$E2E_LAUNCHER" >"$state/verify.txt" || fail "verify --launcher refused it: $(cat "$state/verify.txt")"
    grep -q "no trusted key (it takes manifests unsigned)$" "$state/verify.txt" || fail "verify --launcher: $(cat "$state/verify.txt")"
    # A manifest where the launcher does not ask for it: verify names where it asks.
    mkdir -p "$docroot/elsewhere"; cp "$docroot/version.xml" "$docroot/version.xml.minisig" "$docroot/elsewhere/"
    ! "$PUBLISH" verify --manifest "$docroot/elsewhere/version.xml" --key "$E2E_KEYS/release.pub" --docroot "$docroot" \
        --launcher "$SIGNED_LAUNCHER" >"$state/verify.txt" || fail "verify --launcher passed a manifest the launcher does not ask for"
    grep -qxE "REFUSED: the launcher asks for https://localhost:[0-9]+/version\.xml on the channel stable, and the manifest is at /elsewhere/version\.xml of the docroot" \
        "$state/verify.txt" || fail "verify --launcher: $(cat "$state/verify.txt")"
    rm -r "$docroot/elsewhere"
    cp "$docroot/version.xml" "$state/seq100.xml"; cp "$docroot/version.xml.minisig" "$state/seq100.xml.minisig"

    # Accepted: installed, and its sequence kept.
    new_app_dir trust "$SIGNED_LAUNCHER"; install_version "$app" 2
    silent_run 0 --update; [ "$out" = "installed 4" ] || fail "--update: $out / $err"
    [ "$(cat "$app/quillmoth-update.sequence")" = 100 ] || fail "sequence kept: $(cat "$app/quillmoth-update.sequence")"

    # refused_run NAME LINE: a window run of the signed launcher on version 2 refuses the
    # manifest served now with LINE, starts version 2 and keeps the sequence it had.
    refused_run() {
        new_app_dir "$1" "$SIGNED_LAUNCHER"; install_version "$app" 2; echo 101 > "$app/quillmoth-update.sequence"
        start_launcher
        answer "Unable to successfully upgrade" Return
        expect_ended 20
        expect_started 2
        expect_log_line "$2"
        expect_version "$app" 2
        [ "$(cat "$app/quillmoth-update.sequence")" = 101 ] || fail "$1: the sequence changed"
    }
    # Replayed: a folder that accepted sequence 101 is served the older one.
    refused_run trust-replayed "The version information is older than the one accepted before (100 < 101)"
    # Frozen: the same manifest past its expiry.
    publish_release 4 "$rel" /v4/ --sequence 102
    sed -i 's|<expires>[^<]*</expires>|<expires>2026-01-01T00:00:00Z</expires>|' "$docroot/version.xml"; sign_manifest
    refused_run trust-expired "The version information expired on 2026-01-01T00:00:00Z"
    # Another product's, signed with the same key.
    publish_release 4 "$rel" /v4/ --sequence 103 --product lanternfly; sign_manifest
    refused_run trust-other-product "The version information is for another product (lanternfly); this launcher is built for quillmoth"
    # ... which verify, shown the launcher, refuses in the same words; the launcher's own
    # product passes.
    ! "$PUBLISH" verify --manifest "$docroot/version.xml" --key "$E2E_KEYS/release.pub" --docroot "$docroot" \
        --launcher "$SIGNED_LAUNCHER" >"$state/verify.txt" || fail "verify --launcher passed another product's manifest"
    grep -qx "REFUSED: The version information is for another product (lanternfly); this launcher is built for quillmoth" "$state/verify.txt" ||
        fail "verify --launcher: $(cat "$state/verify.txt")"
    "$PUBLISH" verify --manifest "$docroot/version.xml" --key "$E2E_KEYS/release.pub" --docroot "$docroot" \
        --launcher "$SIGNED_LAUNCHER" --product lanternfly >"$state/verify.txt" && fail "verify took --product over the launcher's"
    grep -qx "The launcher is built for quillmoth, not --product lanternfly" "$state/verify.txt" || fail "verify --product: $(cat "$state/verify.txt")"

    # Kills while a higher sequence is kept, on an installed version 4: the old value or the
    # new one, and the next run keeps the new one.
    publish_release 4 "$rel" /v4/ --previous "$state/seq100.xml"; sign_manifest
    grep -q "<sequence>101</sequence>" "$docroot/version.xml" || fail "--previous did not give 101"
    local step want
    for step in "sequence staged" "sequence kept"; do
        new_app_dir trust-kill "$SIGNED_LAUNCHER"; install_version "$app" 4; echo 100 > "$app/quillmoth-update.sequence"
        QUILLMOTH_KILL_AT=$step silent_run 137 --update
        want=100; [ "$step" = "sequence kept" ] && want=101
        [ "$(cat "$app/quillmoth-update.sequence")" = "$want" ] || fail "$step: the sequence is $(cat "$app/quillmoth-update.sequence")"
        silent_run 0 --update; [ "$out" = "up to date: 4" ] || fail "after $step: $out / $err"
        [ "$(cat "$app/quillmoth-update.sequence")" = 101 ] || fail "after $step: not kept"
        [ -z "$(find "$app" -name '*.tmp-*')" ] || fail "after $step: left over: $(find "$app" -name '*.tmp-*')"
    done
}

# The publisher's count of launchers, from the server's own log in nginx's combined format:
# folders on several versions and channels ask, and report counts each by its User-Agent.
# On loopback every launcher has one address, so an install is one User-Agent here.
scenario_report() {
    local log="$state/nginx-combined.log" from
    publish 3 quillmoth data.txt
    mkdir -p "$state/docroot/channels/beta"; cp "$state/docroot/version.xml" "$state/docroot/channels/beta/"
    from=$(($(stat -c %s "$log") + 1))
    new_app_dir report-1; install_version "$app" 1
    silent_run 3 --check; silent_run 3 --check
    new_app_dir report-2; install_version "$app" 2; silent_run 3 --check
    new_app_dir report-beta; install_version "$app" 2; silent_run 3 --check --channel beta
    new_app_dir report-fresh; silent_run 3 --check
    logged() { [ "$(tail -c "+$from" "$log" | grep -c 'version.xml HTTP')" = 5 ]; }
    wait_for 10 logged || fail "nginx logged: $(tail -c "+$from" "$log")"
    # Beside the launchers, what else a server's log holds: another client, and a line of
    # another format.
    curl -s --cacert "$state/pki/ca.pem" "https://localhost:$E2E_PORT/version.xml" >/dev/null
    echo 'not a line of the combined format' >> "$log"
    tail -c "+$from" "$log" > "$state/report-access.log"
    "$PUBLISH" report --access-log "$state/report-access.log" >"$state/report.txt" || fail "report failed: $(cat "$state/report.txt")"
    local version; version=$("$app/quillmoth-launcher" --version | sed -n '1s/^quillmoth-launcher //p')
    row() { grep -qxE -- "$1" "$state/report.txt" || fail "no row \"$1\" in: $(cat "$state/report.txt")"; }
    row "A log holds requests, not persons or machines\. .*"
    row "5 requests for version\.xml by launchers, from about 4 installs"
    row "  0 \(not installed yet\) +1 +1"
    row "  1 +1 +2"
    row "  2 +2 +2"
    row "  Quillmoth-Launcher/${version//+/\\+} +4 +5"
    row "  stable +3 +4"
    row "  beta +1 +1"
    row "Left out: [0-9]+ other requests \(other files, other clients\), 1 lines not in nginx's combined format"
    # Launchers built without keys name no key statement, and the report shows none.
    ! grep -q "Key statement" "$state/report.txt" || fail "a key statement table without keys: $(cat "$state/report.txt")"
}

# A release as a publisher makes one: the tool writes the manifest, minisign signs it, the
# tool verifies it, and a launcher that trusts the key installs it. What is changed after
# signing is refused.
scenario_publish_round_trip() {
    local rel="$state/release" docroot="$state/docroot"
    rm -rf "$rel" "$docroot"/*; mkdir -p "$rel"
    sed "s/@VERSION@/4/" "$here/app-stand-in.sh" > "$rel/quillmoth"; chmod 755 "$rel/quillmoth"
    printf 'Quillmoth data of version 4\n' > "$rel/data.txt"
    # Real releases have folders: the launcher makes the ones the installed version lacks.
    mkdir -p "$rel/assets/icons"; printf 'an icon\n' > "$rel/assets/icons/app.png"
    cp -r "$rel" "$docroot/v4"
    publish_release 4 "$rel"
    minisign -S -s "$E2E_KEYS/release.key" -m "$docroot/version.xml" </dev/null >/dev/null || fail "minisign -S failed"
    verify() { "$PUBLISH" verify --manifest "$docroot/version.xml" --key "$E2E_KEYS/release.pub" --docroot "$docroot"; }
    verify >"$state/verify.txt" || fail "verify refused a good release: $(cat "$state/verify.txt")"
    minisign -V -p "$E2E_KEYS/release.pub" -m "$docroot/version.xml" >/dev/null || fail "minisign -V refused it"

    new_app_dir round-trip "$SIGNED_LAUNCHER"; install_version "$app" 2
    start_launcher
    answer "Quillmoth notification" Return
    expect_ended 20
    expect_started 4
    expect_same "$app/quillmoth" "$rel/quillmoth"; expect_same "$app/data.txt" "$rel/data.txt"
    expect_same "$app/assets/icons/app.png" "$rel/assets/icons/app.png"
    [ ! -e "$app/quillmoth-update.staging" ] || fail "the record of staged files was left"
    expect_log_line "The manifest signature is valid"
    expect_no_leftovers

    # A package file changed after signing: verify names it, the launcher installs nothing.
    echo "changed on the server" >> "$docroot/v4/data.txt"
    ! verify >"$state/verify.txt" || fail "verify accepted a changed file"
    grep -q "MISMATCH  /v4/data.txt" "$state/verify.txt" || fail "verify did not name the file: $(cat "$state/verify.txt")"
    new_app_dir round-trip-file "$SIGNED_LAUNCHER"; install_version "$app" 2
    start_launcher
    answer "Quillmoth notification" Return
    answer "Unable to successfully upgrade" Return
    wait_for 10 test -n "$(log_file)" || fail "no log file"
    expect_log_line "Apparently there were some problems..."
    expect_ended "$ending_within"
    expect_started 2
    expect_version "$app" 2; expect_no_leftovers
    [ ! -e "$app/assets" ] || fail "the failed update left the folders it made"

    # The manifest changed after signing: refused before anything is read of it.
    sed -i 's/--from-launcher/--from-elsewhere/' "$docroot/version.xml"
    ! minisign -V -p "$E2E_KEYS/release.pub" -m "$docroot/version.xml" >/dev/null 2>&1 || fail "minisign accepted it"
    new_app_dir round-trip-manifest "$SIGNED_LAUNCHER"; install_version "$app" 2
    start_launcher
    answer "Unable to successfully upgrade" Return
    expect_ended 20
    expect_started 2
    expect_log_line "The manifest signature was refused: the signature does not match the manifest"
    expect_version "$app" 2

    # Names a Windows launcher could not create are refused for a Windows release, with the
    # reason, and pass for this system.
    local win="$state/windows-release"; rm -rf "$win"; mkdir -p "$win/sub"
    echo run > "$win/quillmoth"; echo a > "$win/sub/Aux.txt"; echo b > "$win/Read.me"; echo c > "$win/read.me"
    windows_manifest() { # OS
        "$PUBLISH" manifest --folder "$win" --url-prefix /w/ --version-code 1 --whats-new "$state/whats-new.txt" \
            --run-command quillmoth --os "$1" --platform i386 --output "$state/windows.xml"
    }
    ! windows_manifest Win32 >"$state/windows.txt" 2>&1 || fail "a Windows release with such names was written"
    grep -qx "Refused: sub/Aux.txt (the name Aux belongs to a device on Windows)" "$state/windows.txt" &&
        grep -qx "Refused: read.me (another file's name differs only in letter case, which Windows does not tell apart)" "$state/windows.txt" ||
        fail "the refusals: $(cat "$state/windows.txt")"
    windows_manifest Linux >"$state/windows.txt" 2>&1 || fail "refused for Linux: $(cat "$state/windows.txt")"
    # A line break in a name would let it pass for two names wherever names are listed one
    # a line: refused for every system.
    echo d > "$win/x"$'\n'"data.txt"
    ! windows_manifest Linux >"$state/windows.txt" 2>&1 || fail "a release with a line break in a name was written"
    grep -qxF 'Refused: x\x0adata.txt (the name holds the control character \x0a)' "$state/windows.txt" ||
        fail "the refusal of a line break: $(cat "$state/windows.txt")"
}

# Channels and staged rollouts, with manifests the tool writes and signs: a switch to beta
# and back, an older version installed only when allowed, beta's manifest refused on
# stable, and a rollout held at 0 %, raised to 50 % (the folders whose number is below it
# update) and to 100 %, while a fresh install always takes the latest version.
scenario_channels_and_rollouts() {
    local docroot="$state/docroot" rel4="$state/release4" rel5="$state/release5"
    local beta="$state/docroot/channels/beta/version.xml"
    rm -rf "$docroot"/* "$rel4" "$rel5"; mkdir -p "$rel4" "$rel5" "$docroot/channels/beta"
    install_version "$rel4" 4; rm "$rel4/state.xml"; cp -r "$rel4" "$docroot/v4"
    install_version "$rel5" 5; rm "$rel5/state.xml"; cp -r "$rel5" "$docroot/v5"
    publish_release 4 "$rel4" /v4/ --sequence 10; sign_manifest
    publish_release 5 "$rel5" /v5/ --sequence 10 --channel beta --output "$beta"; sign_manifest "$beta"

    new_app_dir channels "$SIGNED_LAUNCHER"; install_version "$app" 4
    silent_run 0 --check; [ "$out" = "up to date: 4" ] || fail "--check on stable: $out"
    silent_run 3 --check --channel beta
    [[ $out == "update available: 4 -> 5, 2 files, "*", channel beta" ]] || fail "--check on beta: $out"
    silent_run 0 --update; [ "$out" = "installed 5" ] || fail "--update on beta: $out / $err"
    grep -qx "channel=beta" "$app/quillmoth-update.settings" || fail "the channel was not kept"
    expect_version "$app" 5
    # Back to stable: its version is older, and is installed only when allowed.
    silent_run 0 --update --channel stable
    [ "$out" = "Version 4 on the channel stable is older than the installed version 5; it is installed only with --allow-downgrade" ] ||
        fail "back to stable: $out / $err"
    expect_version "$app" 5
    silent_run 0 --update --allow-downgrade; [ "$out" = "installed 4" ] || fail "--allow-downgrade: $out / $err"
    expect_version "$app" 4; expect_no_leftovers
    # Beta's signed manifest served as stable's is refused.
    cp "$beta" "$docroot/version.xml"; cp "$beta.minisig" "$docroot/version.xml.minisig"
    silent_run 1 --check
    [ "$err" = "The version information is for the channel beta, this folder follows stable" ] || fail "bound: $err"

    # A rollout of version 5 on stable.
    publish_release 5 "$rel5" /v5/ --sequence 20 --rollout 0; sign_manifest
    local n
    for n in 10 30 60 90; do
        new_app_dir "rollout-$n" "$SIGNED_LAUNCHER"; install_version "$app" 4
        echo "bucket=$n" > "$app/quillmoth-update.settings"
        silent_run 0 --update
        [ "$out" = "Version 5 is halted (rolled out to 0 % of installs); this one stays on version 4" ] || fail "rollout 0, $n: $out"
        expect_version "$app" 4
    done
    new_app_dir rollout-fresh "$SIGNED_LAUNCHER"
    silent_run 0 --update; [ "$out" = "installed 5" ] || fail "a fresh install during a halted rollout: $out"
    "$PUBLISH" rollout --manifest "$docroot/version.xml" 50 >"$state/rollout.txt" || fail "rollout 50: $(cat "$state/rollout.txt")"
    grep -q "set to 50 %, sequence raised to 21. Sign it again" "$state/rollout.txt" || fail "rollout said: $(cat "$state/rollout.txt")"
    sign_manifest
    for n in 10 30 60 90; do
        app="$state/apps/rollout-$n"
        if [ "$n" -lt 50 ]; then
            silent_run 0 --update; [ "$out" = "installed 5" ] || fail "rollout 50, $n: $out"
        else
            silent_run 0 --check
            [ "$out" = "Version 5 is being rolled out to 50 % of installs; this one is not among them yet" ] || fail "rollout 50, $n: $out"
        fi
    done
    "$PUBLISH" rollout --manifest "$docroot/version.xml" 100 >/dev/null; sign_manifest
    for n in 60 90; do
        app="$state/apps/rollout-$n"
        silent_run 0 --update; [ "$out" = "installed 5" ] || fail "rollout 100, $n: $out"
        grep -qx "bucket=$n" "$app/quillmoth-update.settings" || fail "the number changed"
    done
}

# A bad release taken back: version 4 is withdrawn in version 3's manifest with the
# publisher tool; installs on 4 go back to 3 through the update transaction, one on the
# window is asked why, a fresh install gets 3, and a manifest that offers 4 while naming it
# withdrawn is refused.
scenario_withdrawn() {
    local docroot="$state/docroot" rel3="$state/release3" rel4="$state/release4"
    rm -rf "$docroot"/* "$rel3" "$rel4"; mkdir -p "$rel3" "$rel4"
    install_version "$rel3" 3; rm "$rel3/state.xml"; cp -r "$rel3" "$docroot/v3"
    install_version "$rel4" 4; rm "$rel4/state.xml"; cp -r "$rel4" "$docroot/v4"
    publish_release 4 "$rel4" /v4/ --sequence 10; sign_manifest
    cp "$docroot/version.xml" "$state/v4.xml"
    new_app_dir withdrawn-silent "$SIGNED_LAUNCHER"; install_version "$app" 4
    echo 10 > "$app/quillmoth-update.sequence"
    new_app_dir withdrawn-window "$SIGNED_LAUNCHER"; install_version "$app" 4

    publish_release 3 "$rel3" /v3/ --previous "$state/v4.xml"
    "$PUBLISH" withdraw --manifest "$docroot/version.xml" 4 >"$state/withdraw.txt" || fail "withdraw: $(cat "$state/withdraw.txt")"
    grep -qx "Version 4 withdrawn in $docroot/version.xml, sequence raised to 12. Sign it again: minisign -Sm $docroot/version.xml" "$state/withdraw.txt" ||
        fail "withdraw said: $(cat "$state/withdraw.txt")"
    sign_manifest
    "$PUBLISH" verify --manifest "$docroot/version.xml" --key "$E2E_KEYS/release.pub" --docroot "$docroot" >"$state/verify.txt" ||
        fail "verify refused it: $(cat "$state/verify.txt")"
    grep -qx "Withdrawn: 4 (installs on them go to version 3)" "$state/verify.txt" || fail "verify: $(cat "$state/verify.txt")"
    ! "$PUBLISH" withdraw --manifest "$docroot/version.xml" 3 >"$state/withdraw.txt" || fail "withdraw took the offered version"

    app="$state/apps/withdrawn-silent"
    silent_run 0 --update; [ "$out" = "installed 3" ] || fail "back from 4: $out / $err"
    expect_version "$app" 3; expect_no_leftovers
    expect_log_line "Version 4 was withdrawn by its publisher; going back to version 3"
    silent_run 0 --update; [ "$out" = "up to date: 3" ] || fail "after going back: $out / $err"

    app="$state/apps/withdrawn-window"
    start_launcher
    answer "Quillmoth notification" Return
    expect_ended 30
    expect_started 3
    expect_version "$app" 3
    expect_log_line "Version 4 was withdrawn by its publisher; going back to version 3"

    new_app_dir withdrawn-fresh "$SIGNED_LAUNCHER"
    silent_run 0 --update; [ "$out" = "installed 3" ] || fail "a fresh install: $out / $err"
    expect_version "$app" 3

    # Version 4 offered by a manifest that also withdraws it: nobody takes it.
    sed -i 's|<sequence>10</sequence>|<sequence>13</sequence><withdrawn><version>4</version></withdrawn>|' "$state/v4.xml"
    cp "$state/v4.xml" "$docroot/version.xml"; sign_manifest
    new_app_dir withdrawn-offered "$SIGNED_LAUNCHER"
    silent_run 1 --update
    [ "$err" = "The version information offers version 4, which its publisher withdrew" ] || fail "offered withdrawn: $out / $err"
    [ ! -e "$app/state.xml" ] || fail "a withdrawn version was installed"
}

# A key rotated twice while an install slept: the publisher tool writes and signs the chain
# (the build's key admits bridge1; bridge1 admits bridge2 and revokes the build's key), the
# manifest is signed with bridge2, and the install, whose launcher trusts only the build's
# key, follows both statements and installs. A statement then signed with the revoked key
# is refused, and the tool refuses one that revokes the key that signs it.
scenario_key_rotation() {
    local docroot="$state/docroot" rel="$state/release5" keys="$state/rotation" k
    rm -rf "$docroot"/* "$rel" "$keys"; mkdir -p "$rel" "$keys"
    for k in bridge1 bridge2 thief; do
        minisign -G -W -p "$keys/$k.pub" -s "$keys/$k.key" </dev/null >/dev/null || fail "minisign -G failed"
    done
    # The id in a .pub file's first line, in 16 digits: minisign writes it without its
    # leading zeros, the launcher and the tool with them.
    key_id() { local id; id=$(sed -n '1s/.* //p' "$1"); while [ ${#id} -lt 16 ]; do id=0$id; done; echo "$id"; }
    local release_id bridge1_id bridge2_id
    release_id=$(key_id "$E2E_KEYS/release.pub"); bridge1_id=$(key_id "$keys/bridge1.pub"); bridge2_id=$(key_id "$keys/bridge2.pub")
    install_version "$rel" 5; rm "$rel/state.xml"; cp -r "$rel" "$docroot/v5"

    "$PUBLISH" keys --docroot "$docroot" --trust "$keys/bridge1.pub" --sign-with "$E2E_KEYS/release.key" </dev/null >"$state/keys.txt" 2>&1 ||
        fail "keys 1: $(cat "$state/keys.txt")"
    grep -qx "Wrote $docroot/keys/1.txt: sequence 1, trusts $bridge1_id" "$state/keys.txt" || fail "keys 1 said: $(cat "$state/keys.txt")"
    grep -qx "Signed $docroot/keys/1.txt with key $release_id" "$state/keys.txt" || fail "keys 1 said: $(cat "$state/keys.txt")"
    "$PUBLISH" keys --docroot "$docroot" --trust "$keys/bridge2.pub" --revoke "$release_id" --sign-with "$keys/bridge1.key" </dev/null >"$state/keys.txt" 2>&1 ||
        fail "keys 2: $(cat "$state/keys.txt")"
    grep -qx "Wrote $docroot/keys/2.txt: sequence 2, trusts $bridge2_id, revokes $release_id" "$state/keys.txt" || fail "keys 2 said: $(cat "$state/keys.txt")"
    [ "$(head -3 "$docroot/keys/2.txt")" = "$(printf 'quillmoth-keys 1\nproduct quillmoth\nsequence 2')" ] || fail "keys/2.txt: $(cat "$docroot/keys/2.txt")"
    # A statement cannot revoke the key that signs it: the tool writes none.
    ! "$PUBLISH" keys --docroot "$docroot" --revoke "$bridge2_id" --sign-with "$keys/bridge2.key" </dev/null >"$state/keys.txt" 2>&1 ||
        fail "keys took a statement revoking its signer"
    grep -q "^The statement revokes the key that signs it ($bridge2_id)" "$state/keys.txt" || fail "keys said: $(cat "$state/keys.txt")"
    [ ! -e "$docroot/keys/3.txt" ] && [ ! -e "$docroot/keys/3.txt.minisig" ] || fail "keys left a refused statement"

    publish_release 5 "$rel" /v5/ --sequence 30
    minisign -S -s "$keys/bridge2.key" -m "$docroot/version.xml" </dev/null >/dev/null || fail "minisign -S failed"
    # verify, shown the launcher, follows the chain as the launcher does.
    "$PUBLISH" verify --manifest "$docroot/version.xml" --key "$keys/bridge2.pub" --docroot "$docroot" \
        --launcher "$SIGNED_LAUNCHER" >"$state/verify.txt" || fail "verify --launcher refused the chain: $(cat "$state/verify.txt")"
    grep -qx "Key statements the launcher takes: keys/1.txt (trusts $bridge1_id), keys/2.txt (trusts $bridge2_id, revokes $release_id)" \
        "$state/verify.txt" || fail "verify --launcher: $(cat "$state/verify.txt")"
    local combined="$state/nginx-combined.log" from middle to
    from=$(($(stat -c %s "$combined") + 1))
    new_app_dir rotation "$SIGNED_LAUNCHER"; install_version "$app" 4
    silent_run 0 --update; [ "$out" = "installed 5" ] || fail "through the chain: $out / $err"
    expect_version "$app" 5
    expect_log_line "The manifest is signed with key $bridge2_id, which this launcher does not trust yet: asking for the publisher's key statements from keys/1.txt on"
    expect_log_line "The key statement keys/1.txt is accepted: it trusts $bridge1_id and revokes none"
    expect_log_line "The key statement keys/2.txt is accepted: it trusts $bridge2_id and revokes $release_id"
    [ "$(grep -c '^statement ' "$app/quillmoth-update.keys")" = 2 ] || fail "the chain was not kept: $(cat "$app/quillmoth-update.keys")"
    # Kept: the next check asks for no statement.
    local asked; asked=$(grep -c '"GET /keys/' "$state/nginx-access.log" || true)
    silent_run 0 --check; [ "$out" = "up to date: 5" ] || fail "after the chain: $out / $err"
    [ "$(grep -c '"GET /keys/' "$state/nginx-access.log" || true)" = "$asked" ] || fail "the kept chain was asked for again"
    # Its User-Agent named no statement before the chain and the last one after it. A
    # second install checks, which keeps nothing: it is still behind the chain.
    manifest_asks() { tail -c "+$from" "$combined" | grep -c '"GET /version.xml HTTP' || true; }
    wait_for 10 test "$(manifest_asks)" = 2 || fail "nginx logged: $(tail -c "+$from" "$combined")"
    tail -c "+$from" "$combined" | grep '"GET /version.xml HTTP' | head -1 | grep -q '; keys 0)"$' ||
        fail "the first request: $(tail -c "+$from" "$combined")"
    tail -c "+$from" "$combined" | grep '"GET /version.xml HTTP' | tail -1 | grep -q '; keys 2)"$' ||
        fail "after the chain: $(tail -c "+$from" "$combined")"
    middle=$(($(stat -c %s "$combined") + 1))
    new_app_dir rotation-behind "$SIGNED_LAUNCHER"; install_version "$app" 4
    silent_run 3 --check
    wait_for 10 test "$(manifest_asks)" = 3 || fail "nginx logged: $(tail -c "+$from" "$combined")"
    to=$(stat -c %s "$combined")
    # On loopback every install has one address; as machines of their own, the first
    # install's lines come from 10.0.0.1 and the second's from 10.0.0.2.
    { head -c "$to" "$combined" | tail -c "+$from" | head -c "$((middle - from))" | sed 's/^[^ ]*/10.0.0.1/'
      head -c "$to" "$combined" | tail -c "+$middle" | sed 's/^[^ ]*/10.0.0.2/'; } >"$state/rotation-access.log"
    "$PUBLISH" report --access-log "$state/rotation-access.log" --keys "$docroot/keys" >"$state/report.txt" ||
        fail "report failed: $(cat "$state/report.txt")"
    row() { grep -qxE -- "$1" "$state/report.txt" || fail "no row \"$1\" in: $(cat "$state/report.txt")"; }
    row "  0 \(none yet\) +1 +2"
    row "  2 +1 +1"
    row "Key statements in $docroot/keys: 2, the last keys/2.txt\. .*"
    row "  keys/1\.txt: 1 installs, going by the keys built into their launcher; yet to trust $bridge1_id, $bridge2_id; yet to revoke $release_id"
    row "  keys/2\.txt: 0 installs, going by the keys built into their launcher and $bridge1_id; yet to trust $bridge2_id; yet to revoke $release_id"

    # Whoever holds the revoked key signs a statement admitting theirs, and a manifest with it.
    "$PUBLISH" keys --docroot "$docroot" --trust "$keys/thief.pub" --sign-with "$E2E_KEYS/release.key" </dev/null >"$state/keys.txt" 2>&1 ||
        fail "keys 3: $(cat "$state/keys.txt")"
    publish_release 5 "$rel" /v5/ --sequence 31
    minisign -S -s "$keys/thief.key" -m "$docroot/version.xml" </dev/null >/dev/null || fail "minisign -S failed"
    silent_run 1 --check
    [ "$err" = "The key statement keys/3.txt was refused: the signature was made with key $release_id, which is revoked" ] ||
        fail "the revoked key's statement: $out / $err"
    ! "$PUBLISH" verify --manifest "$docroot/version.xml" --key "$keys/thief.pub" --docroot "$docroot" \
        --launcher "$SIGNED_LAUNCHER" >"$state/verify.txt" || fail "verify --launcher passed the thief's manifest"
    grep -qx "REFUSED: the launcher refuses the key statement keys/3.txt: it is signed with key $release_id, which is revoked" "$state/verify.txt" &&
        grep -qx "REFUSED: the launcher does not trust the key $(key_id "$keys/thief.pub") (it trusts $bridge1_id, $bridge2_id)" "$state/verify.txt" ||
        fail "verify --launcher: $(cat "$state/verify.txt")"
    new_app_dir rotation-fresh "$SIGNED_LAUNCHER"
    silent_run 1 --update
    [ "$err" = "The key statement keys/3.txt was refused: the signature was made with key $release_id, which is revoked" ] ||
        fail "a fresh install: $out / $err"
    [ ! -e "$app/state.xml" ] || fail "a fresh install took the thief's manifest"
}

# Going back: an update keeps the files it replaced; --rollback restores them and state.xml
# byte for byte, removes what the update added, keeps nothing behind it, and the version
# left is not offered again while a higher one is. Killed at every step of its switch, a
# check with the server down then leaves one whole version, and a rollback not yet
# recorded can be done again.
scenario_rollback() {
    # publish_three: version 3 adds readme.txt and plugins/new.txt, in a folder of its own.
    publish_three() {
        publish 3 quillmoth data.txt readme.txt plugins/new.txt
        mkdir -p "$state/docroot/v3/plugins"; echo "plugin of 3" > "$state/docroot/v3/plugins/new.txt"
    }
    publish_three
    new_app_dir rollback; install_version "$app" 2
    silent_run 0 --update; [ "$out" = "installed 3" ] || fail "--update: $out / $err"
    [ -f "$app/quillmoth-update.previous/state.xml" ] || fail "nothing kept"
    silent_run 0 --rollback; [ "$out" = "rolled back 3 -> 2" ] || fail "--rollback: $out / $err"
    expect_version "$app" 2; expect_no_leftovers
    [ ! -e "$app/readme.txt" ] && [ ! -e "$app/plugins" ] && [ ! -e "$app/quillmoth-update.previous" ] ||
        fail "left after going back: $(ls -A "$app")"
    cat "$app"/log_*.log | grep -qxF "Went back from version 3 to version 2"$'\r' || fail "no line of going back"
    silent_run 1 --rollback; [ "$err" = "There is no previous version to go back to" ] || fail "second --rollback: $err"
    silent_run 0 --check
    [ "$out" = "Version 3 was gone back from on this folder; it is not offered again" ] || fail "3 offered again: $out"
    publish 4 quillmoth data.txt
    silent_run 3 --check; [[ $out == "update available: 2 -> 4, "* ]] || fail "4 not offered: $out"

    # A kept copy that is not what the update kept is not gone back to, and the version
    # installed stays offered.
    publish_three
    new_app_dir rollback-damaged; install_version "$app" 2
    silent_run 0 --update
    printf 'Quillmoth data' > "$app/quillmoth-update.previous/data.txt"
    silent_run 1 --rollback
    [ "$err" = "The kept copy of version 2 cannot be gone back to: data.txt has 14 bytes, 28 were kept" ] ||
        fail "a truncated kept copy: $err"
    expect_same "$app/data.txt" "$state/docroot/v3/data.txt"; [ -e "$app/plugins/new.txt" ] || fail "3's files went"
    ! grep -q skipped "$app/quillmoth-update.settings" 2>/dev/null || fail "3 was marked gone back from"

    # A folder of version 3 moved elsewhere and linked in its place: going back removes
    # nothing through the link.
    new_app_dir rollback-link; install_version "$app" 2
    silent_run 0 --update
    local elsewhere="$state/elsewhere"; rm -rf "$elsewhere"; mkdir -p "$elsewhere"
    mv "$app/plugins" "$elsewhere/plugins"; ln -s "$elsewhere/plugins" "$app/plugins"
    silent_run 0 --rollback; [ "$out" = "rolled back 3 -> 2" ] || fail "--rollback beside a link: $out / $err"
    expect_version "$app" 2
    [ -f "$elsewhere/plugins/new.txt" ] || fail "going back removed a file through a link"

    # Killed at every step, the removal of what version 3 added included: recorded, the
    # repair finishes it.
    local steps=("staged data.txt" "staged quillmoth" "files synced" "journal written" "backup data.txt"
        "switched data.txt" "backup quillmoth" "switched quillmoth" "folders synced" "state written"
        "backup removed quillmoth" "removed readme.txt" "removed plugins" "journal removed")
    local i
    for i in "${!steps[@]}"; do
        new_app_dir "rollback-kill-$i"; install_version "$app" 2
        silent_run 0 --update
        QUILLMOTH_KILL_AT=${steps[$i]} silent_run 137 --rollback
    done
    stop_nginx
    for i in "${!steps[@]}"; do
        app="$state/apps/rollback-kill-$i"
        silent_run 1 --check
        expect_no_leftovers
        if [ "$i" -ge 10 ]; then # recorded: the rollback is completed
            expect_version "$app" 2
            [ ! -e "$app/quillmoth-update.previous" ] || fail "${steps[$i]}: the kept copy stayed"
            [ ! -e "$app/readme.txt" ] && [ ! -e "$app/plugins" ] || fail "${steps[$i]}: 3's additions stayed: $(ls -A "$app")"
        else # undone: version 3 whole, and going back works
            expect_same "$app/quillmoth" "$state/docroot/v3/quillmoth"
            expect_same "$app/data.txt" "$state/docroot/v3/data.txt"
            grep -q '<versionCode>3</versionCode>' "$app/state.xml" || fail "${steps[$i]}: state.xml is not 3's"
            silent_run 0 --rollback; [ "$out" = "rolled back 3 -> 2" ] || fail "${steps[$i]}: again: $out / $err"
            expect_version "$app" 2
        fi
    done
    start_nginx

    # A new version whose program cannot be started: the window goes back at once and
    # starts the version it replaced.
    publish 3 quillmoth data.txt
    sed -i "s|>$application<param>|>$application-missing<param>|" "$state/docroot/version.xml"
    new_app_dir rollback-unstartable; install_version "$app" 2
    start_launcher
    answer "Quillmoth notification" Return
    expect_ended 30
    expect_started 2
    expect_version "$app" 2; expect_no_leftovers
    cat "$app"/log_*.log | grep -q "^Version 3 could not be started (.*); going back to version 2"$'\r'"$" ||
        fail "no line of going back: $(cat "$app"/log_*.log)"
}

# Mirrors for every pinned file, and for the manifest: a file missing on the update host
# comes from a mirror, a mirror serving wrong bytes is passed over for the next, every
# source failing fails the update whole, and the manifest comes from a manifest mirror
# when the update host refuses connections.
scenario_mirrors() {
    local rel="$state/release" docroot="$state/docroot" port2
    port2=$(cat "$state/second.port")
    rm -rf "$rel" "$docroot"/* "$state/mirror" "$state/mirror-bad"; mkdir -p "$rel" "$state/mirror" "$state/mirror-bad/v4"
    install_version "$rel" 4; rm "$rel/state.xml"
    cp -r "$rel" "$docroot/v4"; rm "$docroot/v4/data.txt"
    cp -r "$rel" "$state/mirror/v4"
    printf 'Quillmoth data of version 5\n' > "$state/mirror-bad/v4/data.txt" # the size, not the bytes
    publish_release 4 "$rel" /v4/ --mirror "https://127.0.0.1:$port2/mirror-bad" --mirror "https://127.0.0.1:$port2/mirror/"
    sign_manifest
    # verify names what each source has wrong.
    ! "$PUBLISH" verify --manifest "$docroot/version.xml" --key "$E2E_KEYS/release.pub" --docroot "$docroot" \
        --probe-mirrors >"$state/verify.txt" || fail "verify accepted a release missing a file"
    grep -q "^  MISMATCH  /v4/data.txt: missing from the docroot$" "$state/verify.txt" &&
        grep -q "^  ok        https://127.0.0.1:$port2/mirror/v4/data.txt$" "$state/verify.txt" &&
        grep -q "^  MISMATCH  https://127.0.0.1:$port2/mirror-bad/v4/data.txt: sha256 " "$state/verify.txt" &&
        grep -q "^  MISMATCH  https://127.0.0.1:$port2/mirror-bad/v4/quillmoth: " "$state/verify.txt" ||
        fail "verify's report: $(cat "$state/verify.txt")"

    new_app_dir mirrors "$SIGNED_LAUNCHER"; install_version "$app" 2
    silent_run 0 --update; [ "$out" = "installed 4" ] || fail "--update: $out / $err"
    expect_same "$app/data.txt" "$rel/data.txt"; expect_no_leftovers
    [ "$(grep -c "^File data.txt: trying the mirror 127.0.0.1"$'\r'"$" "$(log_file)")" = 2 ] ||
        fail "the mirrors tried: $(grep mirror "$(log_file)")"

    # Every source fails: the folder is exactly as it was.
    mv "$state/mirror/v4/data.txt" "$state/data.txt.aside"
    new_app_dir mirrors-all-fail "$SIGNED_LAUNCHER"; install_version "$app" 2
    silent_run 1 --update
    [ "$err" = "The server answered the request for data.txt: 404 Not Found" ] || fail "--update: $err"
    expect_version "$app" 2; expect_no_leftovers
    mv "$state/data.txt.aside" "$state/mirror/v4/data.txt"

    # The update host refuses connections: the manifest and its signature come from a
    # manifest mirror, and every file from the file mirrors.
    cp "$docroot/version.xml" "$docroot/version.xml.minisig" "$state/mirror/"
    new_app_dir mirrors-manifest "$SIGNED_LAUNCHER"; install_version "$app" 2
    QUILLMOTH_TEST_UPDATE_PORT=$(free_port) QUILLMOTH_TEST_MANIFEST_MIRRORS="https://127.0.0.1:$port2/mirror" \
        silent_run 0 --update
    [ "$out" = "installed 4" ] || fail "--update from the manifest mirror: $out / $err"
    expect_log_line "Trying the manifest mirror 127.0.0.1"
    expect_same "$app/quillmoth" "$rel/quillmoth"; expect_same "$app/data.txt" "$rel/data.txt"
}

# Changed files with a block index are built from the blocks of their installed copy: only
# the changed ranges cross the network (nginx's log counts the bytes), whatever moved where,
# and every kind of trouble with the index or the server falls back to the whole file.
scenario_block_updates() {
    local rel="$state/release" docroot="$state/docroot" mib=1048576
    rm -rf "$rel" "$docroot"/*; mkdir -p "$rel"
    install_version "$rel" 6; rm "$rel/state.xml"
    head -c $((8 * mib)) /dev/urandom > "$state/big5.bin"

    # blocks_publish PREFIX: version 6 with the release's big.bin, its index beside it, laid
    # out in the docroot by the tool.
    blocks_publish() {
        rm -rf "$docroot"/*
        publish_release 6 "$rel" "$1" --copy-to "$docroot"
        cmp -s "$rel/big.bin.blocks" "$docroot$1big.bin.blocks" && [ -x "$docroot$1quillmoth" ] ||
            fail "--copy-to did not lay out the release: $(ls -lR "$docroot")"
        grep -q ' blocks="'"$1"'big.bin.blocks"' "$docroot/version.xml" && grep -q ' blocksSha256="[0-9a-f]\{64\}"' "$docroot/version.xml" ||
            fail "no index in the manifest"
    }
    # blocks_run NAME [OLD COPY]: version 5 with that big.bin installed takes version 6;
    # `sent` is what nginx sent of big.bin and its index.
    blocks_run() {
        new_app_dir "blocks-$1"; install_version "$app" 5; cp "${2:-$state/big5.bin}" "$app/big.bin"
        : > "$state/nginx-access.log"
        silent_run 0 --update; [ "$out" = "installed 6" ] || fail "$1: $out / $err"
        expect_same "$app/big.bin" "$rel/big.bin"; expect_version "$app" 6; expect_no_leftovers
        sent=$(awk '$3 ~ /big\.bin/ { s += $6 } END { print s + 0 }' "$state/nginx-access.log")
        index=$(stat -c %s "$rel/big.bin.blocks")
    }
    reused_line() { grep -o "File big.bin: [0-9.]* MB reused from the installed copy, [0-9.]* MB to download" "$(log_file)" ||
        fail "no reuse line in $(log_file)"; }

    # 64 KiB changed in the middle: about that much is fetched, in one range.
    { head -c $((4 * mib)) "$state/big5.bin"; head -c 65536 /dev/urandom; tail -c +$((4 * mib + 65537)) "$state/big5.bin"; } > "$rel/big.bin"
    blocks_publish /v6/; blocks_run middle
    [ "$sent" -le $((65536 + 4096 + index)) ] || fail "middle: nginx sent $sent bytes"
    [ "$(reused_line)" = "File big.bin: 8.3 MB reused from the installed copy, 0.1 MB to download" ] || fail "middle: $(reused_line)"
    grep -q 'range="bytes=4194304-42' "$state/nginx-access.log" || fail "middle: no such range: $(grep big.bin "$state/nginx-access.log")"
    local middle=$sent

    # Killed while the file is built: the next run repairs the folder and builds it again.
    new_app_dir blocks-killed; install_version "$app" 5; cp "$state/big5.bin" "$app/big.bin"
    QUILLMOTH_KILL_AT="staged big.bin" silent_run 137 --update
    silent_run 0 --update; [ "$out" = "installed 6" ] || fail "after the kill: $out / $err"
    expect_same "$app/big.bin" "$rel/big.bin"; expect_version "$app" 6; expect_no_leftovers
    grep -q "MB reused from the installed copy" "$(log_file)" || fail "after the kill: not built from blocks"

    # An old copy damaged in two places: those blocks are fetched too, and the file matches.
    cp "$state/big5.bin" "$state/damaged.bin"
    printf 'damage' | dd of="$state/damaged.bin" bs=1 seek=100000 conv=notrunc 2>/dev/null
    printf 'damage' | dd of="$state/damaged.bin" bs=1 seek=7000000 conv=notrunc 2>/dev/null
    blocks_run damaged "$state/damaged.bin"
    [ "$sent" -gt "$middle" ] && [ "$sent" -le $((middle + 4 * 2048)) ] || fail "damaged: nginx sent $sent bytes, $middle undamaged"

    # Sixteen changes of 4 KiB scattered through the file: sixteen ranges, those after the one
    # being written asked for ahead on connections of their own.
    cp "$state/big5.bin" "$rel/big.bin"
    local k
    for k in $(seq 0 15); do
        head -c 4096 /dev/urandom | dd of="$rel/big.bin" bs=4096 seek=$((k * 128 + 7)) conv=notrunc 2>/dev/null
    done
    blocks_publish /v6/; blocks_run scattered
    local ranges connections
    ranges=$(grep -c 'GET /v6/big.bin HTTP.* range="bytes=' "$state/nginx-access.log" || true)
    connections=$(grep 'GET /v6/big.bin HTTP.* range="bytes=' "$state/nginx-access.log" | grep -o 'conn=[0-9]*' | sort -u | wc -l)
    [ "$ranges" = 16 ] && [ "$connections" -gt 1 ] ||
        fail "scattered: $ranges ranges on $connections connections: $(grep big.bin "$state/nginx-access.log")"
    [ "$sent" -le $((16 * (4096 + 2048) + index + 16 * 1024)) ] || fail "scattered: nginx sent $sent bytes"

    # 4 KiB inserted at the start: every later byte moved, and is found where it went.
    { head -c 4096 /dev/urandom; cat "$state/big5.bin"; } > "$rel/big.bin"
    blocks_publish /v6/; blocks_run inserted
    [ "$sent" -le $((2 * 4096 + index)) ] || fail "inserted: nginx sent $sent bytes"

    # Every byte changed: nothing to reuse, the file is downloaded whole (one request).
    head -c $((8 * mib)) /dev/urandom > "$rel/big.bin"
    blocks_publish /v6/; blocks_run all-changed
    [ "$(reused_line)" = "File big.bin: 0.0 MB reused from the installed copy, 8.4 MB to download" ] || fail "all changed: $(reused_line)"
    [ "$(grep -c '"GET /v6/big.bin HTTP' "$state/nginx-access.log")" = 1 ] || fail "all changed: $(grep big.bin "$state/nginx-access.log")"

    # Trouble, each time with the whole file downloaded instead, and the line saying why.
    { head -c $((4 * mib)) "$state/big5.bin"; head -c 65536 /dev/urandom; tail -c +$((4 * mib + 65537)) "$state/big5.bin"; } > "$rel/big.bin"
    # A server that ignores Range.
    blocks_publish /norange/v6/; blocks_run no-ranges
    expect_log_line "File big.bin: the server does not answer requests for byte ranges; downloading the whole file"
    # An index that is not there.
    blocks_publish /v6/; rm "$docroot/v6/big.bin.blocks"; blocks_run index-404
    expect_log_line "File big.bin: the server answered 404 Not Found for its block index; downloading the whole file"
    # An index that is not the one the manifest pins.
    blocks_publish /v6/; printf 'x' >> "$docroot/v6/big.bin.blocks"; blocks_run index-pin
    expect_log_line "File big.bin: its block index does not match its pin; downloading the whole file"
    # A pinned index of another file (the old copy): what it builds fails the file's digest.
    blocks_publish /v6/
    sign_manifest
    "$PUBLISH" verify --manifest "$docroot/version.xml" --key "$E2E_KEYS/release.pub" --docroot "$docroot" >"$state/verify.txt" ||
        fail "verify refused a good release: $(cat "$state/verify.txt")"
    grep -qx "  ok        /v6/big.bin.blocks" "$state/verify.txt" || fail "verify did not check the index: $(cat "$state/verify.txt")"
    rm -rf "$state/big5-folder"; mkdir -p "$state/big5-folder"; cp "$state/big5.bin" "$state/big5-folder/big.bin"
    "$PUBLISH" manifest --folder "$state/big5-folder" --url-prefix /x/ --run-command big.bin --version-code 1 \
        --whats-new "$state/whats-new.txt" --output "$state/other.xml" >/dev/null || fail "indexing the old copy"
    cp "$state/big5-folder/big.bin.blocks" "$docroot/v6/big.bin.blocks"
    sed -i "s/blocksSha256=\"[0-9a-f]*\"/blocksSha256=\"$(sha256sum "$docroot/v6/big.bin.blocks" | cut -d' ' -f1)\"/" "$docroot/version.xml"
    blocks_run index-of-another-file
    expect_log_line "File big.bin: the file built from blocks does not match the manifest; downloading the whole file"
    # verify names an index that does not describe its file.
    sign_manifest
    ! "$PUBLISH" verify --manifest "$docroot/version.xml" --key "$E2E_KEYS/release.pub" --docroot "$docroot" >"$state/verify.txt" ||
        fail "verify accepted an index of another file"
    grep -qx "  MISMATCH  /v6/big.bin.blocks: it does not describe /v6/big.bin" "$state/verify.txt" ||
        fail "verify did not name the index: $(cat "$state/verify.txt")"
}

# Compressed copies and patches against nginx: a fresh install downloads the compressed
# copy, an update from the release before its patch alone (and --check counts those bytes);
# a patch that is not what its pin says and a compressed copy that inflates past the file's
# pin each fall to the next way and install the right bytes; a kill while a patch is being
# applied, then a check with the server down, leaves exactly the old version.
scenario_file_forms() {
    local docroot="$state/docroot" v1="$state/forms-v1" v2="$state/forms-v2" patch
    rm -rf "$docroot"/* "$docroot/.quillmoth-releases" "$v1" "$v2"; mkdir -p "$v1" "$v2"
    install_version "$v1" 1; rm "$v1/state.xml"; install_version "$v2" 2; rm "$v2/state.xml"
    seq 1 30000 | sed 's/$/ entry of the library/' > "$v1/app.so"
    sed '5000s/.*/a changed entry/; 25000s/.*/another changed entry/' "$v1/app.so" > "$v2/app.so"
    # What nginx was asked for of app.so, in the order of the paths (a request the launcher
    # dropped may be logged after the next one).
    requests() { grep -o '"GET /v[12]/app\.so[^ ]*' "$state/nginx-access.log" | cut -c6- | sort | tr '\n' ' ' || true; }

    publish_release 1 "$v1" /v1/ --copy-to "$docroot"
    [ -s "$docroot/v1/app.so.zst" ] && grep -q '<compressed [^>]*url="/v1/app.so.zst"' "$docroot/version.xml" ||
        fail "no compressed copy published: $(cat "$docroot/version.xml")"
    new_app_dir forms-fresh; : > "$state/nginx-access.log"
    silent_run 0 --update; [ "$out" = "installed 1" ] || fail "fresh install: $out / $err"
    expect_same "$app/app.so" "$v1/app.so"; expect_no_leftovers
    [ "$(requests)" = "/v1/app.so.zst " ] || fail "fresh install asked for: $(requests)"

    # Version 2 is patched from version 1, laid out in the docroot before it.
    publish_release 2 "$v2" /v2/ --copy-to "$docroot"
    patch="$docroot/v2/app.so.$(sha256sum "$v1/app.so" | cut -d' ' -f1).patch"
    [ -s "$patch" ] || fail "no patch from version 1: $(ls "$docroot/v2")"
    cp "$patch" "$state/good.patch"
    new_app_dir forms-patched; install_version "$app" 1; cp "$v1/app.so" "$app/"
    silent_run 3 --check
    local size=$(( $(stat -c %s "$patch") + $(stat -c %s "$v2/quillmoth") + $(stat -c %s "$v2/data.txt") ))
    [ "$out" = "update available: 1 -> 2, 3 files, $size bytes" ] || fail "--check: $out, $size bytes expected"
    : > "$state/nginx-access.log"
    silent_run 0 --update; [ "$out" = "installed 2" ] || fail "patched update: $out / $err"
    expect_same "$app/app.so" "$v2/app.so"; expect_version "$app" 2; expect_no_leftovers
    [ "$(requests)" = "/v2/${patch##*/} " ] || fail "the patched update asked for: $(requests)"

    # A patch that is not its pinned bytes: the compressed copy instead.
    printf 'x' >> "$patch"
    new_app_dir forms-bad-patch; install_version "$app" 1; cp "$v1/app.so" "$app/"
    silent_run 0 --update; [ "$out" = "installed 2" ] || fail "bad patch: $out / $err"
    expect_same "$app/app.so" "$v2/app.so"; expect_no_leftovers
    expect_log_line "File app.so: its patch does not match its pin; downloading it compressed"
    cp "$state/good.patch" "$patch"

    # A compressed copy pinned as it is, that inflates past the file's pin: the file whole.
    head -c $((8 << 20)) /dev/zero | zstd -q -19 > "$docroot/v2/app.so.zst"
    sed -i "s|<compressed [^>]*/>|<compressed url=\"/v2/app.so.zst\" size=\"$(stat -c %s "$docroot/v2/app.so.zst")\" sha256=\"$(sha256sum "$docroot/v2/app.so.zst" | cut -d' ' -f1)\"/>|" "$docroot/version.xml"
    new_app_dir forms-bomb; : > "$state/nginx-access.log"
    silent_run 0 --update; [ "$out" = "installed 2" ] || fail "bomb: $out / $err"
    expect_same "$app/app.so" "$v2/app.so"; expect_no_leftovers
    expect_log_line "File app.so: its compressed copy inflates past the $(stat -c %s "$v2/app.so") bytes the manifest pins; downloading it whole"
    [ "$(requests)" = "/v2/app.so /v2/app.so.zst " ] || fail "the bomb's fall back asked for: $(requests)"

    # Killed once the patch's output is being staged; the next start, with the server down,
    # repairs the folder to version 1 exactly.
    new_app_dir forms-killed; install_version "$app" 1; cp "$v1/app.so" "$app/"
    local before; before=$(folder_listing)
    QUILLMOTH_KILL_AT="staged app.so" silent_run 137 --update
    stop_nginx
    silent_run 1 --check
    start_nginx
    # (The log and the record of the manifest's sequence the killed run accepted are new.)
    local kept=' ./(log_|quillmoth-update\.sequence)'
    [ "$(folder_listing | grep -Ev "$kept")" = "$(grep -Ev "$kept" <<<"$before")" ] ||
        fail "after the kill: $(folder_listing)"
    expect_version "$app" 1; expect_no_leftovers
}

# An update that changes one file of 501, and moves and renames two others, transfers that one
# file: nginx's access log shows it.
scenario_skip_unchanged() {
    local rel="$state/release" docroot="$state/docroot"
    rm -rf "$rel" "$docroot"/*; mkdir -p "$rel"
    sed "s/@VERSION@/5/" "$here/app-stand-in.sh" > "$rel/quillmoth"; chmod 755 "$rel/quillmoth"
    for i in $(seq 500); do printf 'file %s of version 5\n' "$i" > "$rel/f$i.txt"; done
    new_app_dir skip-unchanged; install_version "$app" 5; rm "$app/data.txt"
    cp "$rel"/* "$app/"
    printf 'file 250 of version 6\n' > "$rel/f250.txt"
    # A file moved into a folder and one renamed: copied from the folder, not downloaded.
    mkdir "$rel/moved"; mv "$rel/f1.txt" "$rel/moved/f1.txt"; mv "$rel/f2.txt" "$rel/renamed.txt"
    cp -r "$rel" "$docroot/v6"
    publish_release 6 "$rel"
    : > "$state/nginx-access.log"
    start_launcher
    answer "Quillmoth notification" Return
    expect_ended 30
    expect_started 5
    grep -q '<versionCode>6</versionCode>' "$app/state.xml" || fail "state.xml not updated"
    expect_same "$app/f250.txt" "$rel/f250.txt"
    local files; files=$(grep -c 'GET /v6/' "$state/nginx-access.log" || true)
    [ "$files" = 1 ] && grep -q 'GET /v6/f250.txt ' "$state/nginx-access.log" ||
        fail "expected one file request, nginx saw $files: $(grep 'GET /v6/' "$state/nginx-access.log" | head -3)"
    expect_log_line "File f3.txt is unchanged, not downloaded"
    expect_log_line "File moved/f1.txt is copied from f1.txt in the folder, not downloaded"
    expect_log_line "File renamed.txt is copied from f2.txt in the folder, not downloaded"
    expect_same "$app/moved/f1.txt" "$rel/moved/f1.txt"
    expect_same "$app/renamed.txt" "$rel/renamed.txt"
    expect_no_leftovers
}

# --help and --version print and end at once, touching neither the folder nor the network
# nor the running launcher.
scenario_cli() {
    keep_plain_waiting
    new_app_dir cli-first "$PLAIN_LAUNCHER"
    start_launcher; local first=$launcher_pid
    wait_for 10 sh -c "[ \"\$(head -1 $XDG_RUNTIME_DIR/quillmoth-quillmoth-launcher.lock)\" = $first ]" ||
        fail "first instance not up"
    new_app_dir cli
    local out
    out=$(cd / && "$app/quillmoth-launcher" --version) || fail "--version failed"
    # The project's version, and the commit it was built from when there is one.
    printf '%s\n' "$out" | grep -qxE "quillmoth-launcher [0-9]+\.[0-9]+(\+[0-9a-f]{12}(\.dirty)?)?" || fail "--version printed: $out"
    printf '%s\n' "$out" | grep -qx "Update server: https://localhost:$E2E_PORT/version.xml" || fail "--version printed: $out"
    out=$(cd / && DISPLAY= "$app/quillmoth-launcher" --help) || fail "--help failed"
    printf '%s\n' "$out" | grep -q "^Usage: quillmoth-launcher" || fail "--help printed: $out"
    [ "$(ls -A "$app")" = quillmoth-launcher ] || fail "files appeared: $(ls -A "$app")"
    [ -z "$(visible_window "Quillmoth by Brindlewick")" ] || fail "the running launcher showed its window"
    kill -0 "$first" || fail "the running launcher ended"
    kill "$first"
}

# silent_run EXPECTED_EXIT ARGS...: the launcher in $app without any display, its stdout in
# $out and its stderr in $err.
silent_run() {
    local want=$1 code=0; shift
    ( cd / && exec env -u DISPLAY -u QT_QPA_PLATFORM -u WAYLAND_DISPLAY "$app/$launcher_name" "$@" ) \
        >"$state/silent-run.out" 2>"$state/silent-run.err" </dev/null || code=$?
    out=$(cat "$state/silent-run.out"); err=$(cat "$state/silent-run.err")
    [ "$code" = "$want" ] || fail "$* exited $code, not $want (stdout: $out; stderr: $err)"
}
# folder_listing: every file of $app with its digest, the stand-in's records and the manifest
# kept from the last check (a cache for the next one, not part of the install) left out.
folder_listing() {
    (cd "$app" && find . -type f ! -name 'started-*' ! -name quillmoth-update.manifest -print0 | sort -z | xargs -0 sha256sum)
}

# Several files at once against nginx: the log of a 50-file update reads line for line as
# the log of one file after another; a third file that answers 404 ends the update at once
# with the folder as it was; a kill while several files are being staged, then a start with
# the server down, leaves exactly the old version.
scenario_side_by_side() {
    local names=() i log1 log6
    for i in $(seq 1 48); do names+=("f$i.txt"); done
    publish 3 quillmoth data.txt "${names[@]}"
    for i in $(seq 1 48); do printf 'file %s of version 3\n' "$i" > "$state/docroot/v3/f$i.txt"; done
    pin_files
    for i in 1 6; do
        new_app_dir "side-by-side-$i"; install_version "$app" 2
        : > "$state/nginx-access.log"
        QUILLMOTH_CONNECTIONS=$i silent_run 0 --update
        [ "$out" = "installed 3" ] || fail "--update with $i connections: $out / $err"
        expect_version "$app" 3; expect_no_leftovers
        [ "$(cat "$app/f48.txt")" = "file 48 of version 3" ] || fail "f48.txt with $i connections"
        # From the decision on: what comes before it is the same check either way.
        sed -n '/Update is available for you/,$p' "$(log_file)" > "$state/side-by-side-$i.log"
    done
    cmp -s "$state/side-by-side-1.log" "$state/side-by-side-6.log" ||
        fail "the logs differ: $(diff "$state/side-by-side-1.log" "$state/side-by-side-6.log" | head -20)"
    # Six at once used more than one connection, and no more than six beside the manifest's.
    local connections; connections=$(grep -o 'conn=[0-9]*' "$state/nginx-access.log" | sort -u | wc -l)

    # The third file answers 404 while big.bin (768 KiB at 256 KiB/s) is still coming.
    publish 3 quillmoth data.txt missing big.bin readme.txt
    new_app_dir side-by-side-404; install_version "$app" 2
    : > "$state/nginx-access.log"
    QUILLMOTH_CONNECTIONS=6 silent_run 1 --update
    [ "$err" = "The server answered the request for missing: 404 Not Found" ] || fail "404: $err"
    expect_version "$app" 2; expect_no_leftovers
    [ ! -e "$app/readme.txt" ] && [ ! -e "$app/big.bin" ] || fail "a new file was left"
    grep -qx "The transfer of big.bin was cancelled: missing failed"$'\r' "$(log_file)" ||
        fail "no word of big.bin's transfer: $(cat "$(log_file)")"
    # big.bin did not come whole: nginx logged it cut short, not its 786432 bytes.
    ! grep -q '/slow/v3/big.bin HTTP/1.1" 200 786' "$state/nginx-access.log" ||
        fail "big.bin was downloaded whole: $(grep big.bin "$state/nginx-access.log")"

    # Killed while files are staged side by side; the next start, with the server down,
    # finds exactly the old version.
    publish 3 quillmoth data.txt big.bin readme.txt "${names[@]:0:8}"
    for i in $(seq 1 8); do printf 'file %s of version 3\n' "$i" > "$state/docroot/v3/f$i.txt"; done
    for step in "staged readme.txt" "staged f8.txt" "files synced"; do
        new_app_dir "side-by-side-kill-${step// /-}"; install_version "$app" 2
        QUILLMOTH_CONNECTIONS=6 QUILLMOTH_KILL_AT="$step" silent_run 137 --update
    done
    stop_nginx
    for step in "staged readme.txt" "staged f8.txt" "files synced"; do
        app="$state/apps/side-by-side-kill-${step// /-}"
        silent_run 1 --check
        expect_version "$app" 2; expect_no_leftovers
        [ ! -e "$app/f1.txt" ] && [ ! -e "$app/big.bin" ] || fail "$step: a new file was left"
    done
    start_nginx
    [ "$connections" -gt 1 ] && [ "$connections" -le 8 ] || fail "connections of the 6-connection runs: $connections"
}

# Over HTTP/2 where the server offers it: a 50-file update travels on one connection, its log
# the same line for line as a run of one file after another over HTTP/1.1; a third file that
# answers 404 still ends the update at once. A server without HTTP/2 is spoken to in
# HTTP/1.1 (the other scenarios).
scenario_http2() {
    local names=() i h2_port requests
    h2_port=$(cat "$state/fourth.port")
    for i in $(seq 1 48); do names+=("f$i.txt"); done
    publish 3 quillmoth data.txt "${names[@]}"
    for i in $(seq 1 48); do printf 'file %s of version 3\n' "$i" > "$state/docroot/v3/f$i.txt"; done
    pin_files
    for i in 1 6; do
        new_app_dir "http2-$i"; install_version "$app" 2
        : > "$state/nginx-access.log"
        QUILLMOTH_TEST_UPDATE_PORT=$h2_port QUILLMOTH_CONNECTIONS=$i silent_run 0 --update
        [ "$out" = "installed 3" ] || fail "--update with $i connections: $out / $err"
        expect_version "$app" 3; expect_no_leftovers
        [ "$(cat "$app/f48.txt")" = "file 48 of version 3" ] || fail "f48.txt with $i connections"
        sed -n '/Update is available for you/,$p' "$(log_file)" > "$state/http2-$i.log"
        cp "$state/nginx-access.log" "$state/http2-$i.access"
    done
    cmp -s "$state/http2-1.log" "$state/http2-6.log" ||
        fail "the logs differ: $(diff "$state/http2-1.log" "$state/http2-6.log" | head -20)"
    # One at a time keeps to HTTP/1.1; six at once put the manifest and all 50 files on one
    # HTTP/2 connection.
    ! grep -q 'HTTP/2.0"' "$state/http2-1.access" || fail "HTTP/2 with one connection: $(head -3 "$state/http2-1.access")"
    requests=$(grep -c '"GET /v3/' "$state/http2-6.access")
    [ "$requests" = 50 ] && [ "$(grep '"GET /v3/' "$state/http2-6.access" | grep -c 'HTTP/2.0"')" = 50 ] ||
        fail "the files did not all come over HTTP/2: $(cat "$state/http2-6.access")"
    [ "$(grep -o 'conn=[0-9]*' "$state/http2-6.access" | sort -u | wc -l)" = 1 ] ||
        fail "more than one connection: $(cat "$state/http2-6.access")"

    # The third file answers 404 while big.bin (768 KiB at 256 KiB/s) is still coming.
    publish 3 quillmoth data.txt missing big.bin readme.txt
    new_app_dir http2-404; install_version "$app" 2
    : > "$state/nginx-access.log"
    QUILLMOTH_TEST_UPDATE_PORT=$h2_port QUILLMOTH_CONNECTIONS=6 silent_run 1 --update
    [ "$err" = "The server answered the request for missing: 404 Not Found" ] || fail "404: $err"
    expect_version "$app" 2; expect_no_leftovers
    [ ! -e "$app/readme.txt" ] && [ ! -e "$app/big.bin" ] || fail "a new file was left"
    grep -q '"GET /v3/missing HTTP/2.0" 404' "$state/nginx-access.log" || fail "no 404 over HTTP/2: $(cat "$state/nginx-access.log")"
    ! grep -q '/slow/v3/big.bin HTTP/2.0" 200 786' "$state/nginx-access.log" ||
        fail "big.bin was downloaded whole: $(grep big.bin "$state/nginx-access.log")"
}

# --check and --update with no display at all: their lines and exit codes, the folder
# untouched by a check and by a failed update, nothing started.
scenario_silent() {
    # Up to date.
    publish 2 quillmoth data.txt
    new_app_dir silent-up-to-date; install_version "$app" 2
    silent_run 0 --check; [ "$out" = "up to date: 2" ] && [ -z "$err" ] || fail "--check: $out / $err"
    silent_run 0 --update; [ "$out" = "up to date: 2" ] || fail "--update: $out / $err"
    [ -z "$(log_file)" ] || fail "an up-to-date run wrote a log file"
    # Without a window, no widget library is loaded (the dynamic loader's own account).
    if [ "$(uname)" = Linux ]; then
        rm -f "$state"/loader.*
        LD_DEBUG=files LD_DEBUG_OUTPUT="$state/loader" silent_run 0 --check
        grep -q "libQt6Core" "$state"/loader.* || fail "the loader's account is empty"
        ! grep -q "libQt6Widgets\|libQt6Gui" "$state"/loader.* || fail "--check loaded the widget libraries"
    fi

    # An update available: the check changes nothing; the update installs it whole, writes
    # its log and starts nothing.
    publish 3 quillmoth data.txt
    new_app_dir silent-update; install_version "$app" 2
    local before; before=$(folder_listing)
    silent_run 3 --check
    [ "$out" = "update available: 2 -> 3, 2 files, size unknown" ] || fail "--check: $out"
    pin_files
    silent_run 3 --check
    local size=$(( $(stat -c %s "$state/docroot/v3/quillmoth") + $(stat -c %s "$state/docroot/v3/data.txt") ))
    [ "$out" = "update available: 2 -> 3, 2 files, $size bytes" ] || fail "--check, pinned: $out"
    [ "$(folder_listing)" = "$before" ] || fail "--check changed the folder"
    [ -s "$app/quillmoth-update.manifest" ] || fail "--check kept no manifest for the next one"
    silent_run 0 --update; [ "$out" = "installed 3" ] || fail "--update: $out / $err"
    expect_version "$app" 3; expect_no_leftovers
    expect_log_line "Apparently there were no problems..."
    [ -z "$(ls "$app"/started-*.txt 2>/dev/null)" ] || fail "--update started the application"
    silent_run 0 --check; [ "$out" = "up to date: 3" ] || fail "--check after: $out"

    # A fresh folder.
    new_app_dir silent-fresh
    silent_run 3 --check; printf '%s\n' "$out" | grep -q "^update available: not installed -> 3, 2 files, " || fail "--check: $out"
    silent_run 0 --update; [ "$out" = "installed 3" ] || fail "--update: $out / $err"
    expect_version "$app" 3

    # The server down: one line on stderr, in the log's words; nothing changed.
    new_app_dir silent-down; install_version "$app" 2
    before=$(folder_listing)
    stop_nginx
    silent_run 1 --check
    [ "$err" = "An error occurred during the execution of the version information request: Error on connect: connection refused" ] ||
        fail "--check, server down: $err"
    [ -z "$out" ] && [ "$(folder_listing)" = "$before" ] || fail "--check, server down: $out"
    silent_run 1 --update; [ "$(printf '%s\n' "$err" | wc -l)" = 1 ] || fail "--update, server down: $err"
    start_nginx

    # A failure on file 2 of 3: the folder is exactly as it was.
    publish 3 quillmoth missing data.txt
    silent_run 1 --update
    [ "$err" = "The server answered the request for missing: 404 Not Found" ] || fail "--update, 404: $err"
    expect_version "$app" 2; expect_no_leftovers

    # A refused signature in a keyed build.
    publish 3 quillmoth data.txt
    new_app_dir silent-signed "$SIGNED_LAUNCHER"; install_version "$app" 2
    silent_run 1 --check
    printf '%s\n' "$err" | grep -q "^The manifest signature was refused: " || fail "--check, unsigned: $err"
    silent_run 1 --update; expect_version "$app" 2

    # Usage errors change nothing.
    silent_run 2 --check --update
    silent_run 2 --update --frobnicate
    silent_run 2 --no-wait
    expect_version "$app" 2
}

# Conditional checks against the release host that `quillmoth-publish nginx` describes, and
# a caching tier in front of it. The origin's nginx includes the printed server block as it
# is (nginx -t accepts it); a second nginx, the edge, caches what the origin lets it.
#   cc_servers: both started on free ports (origin_port, busy_port beside it; edge_port and
#   stale_port), new ones drawn when one is taken meanwhile; they end with the scenario.
cc_conf() { # NAME BODY: an nginx configuration of its own under $cc, logging what a check cost
    cat > "$cc/$1.conf" <<CONF
worker_processes 1;
user $(id -un) $(id -gn);
pid $cc/$1.pid;
error_log $cc/$1-error.log warn;
events { worker_connections 64; }
http {
    log_format cc '"\$request" \$status \$body_bytes_sent \$bytes_sent inm="\$http_if_none_match" '
                  'encoding="\$sent_http_content_encoding" cache="\$upstream_cache_status"';
    access_log $cc/$1-access.log cc;
    client_body_temp_path $cc/$1-tmp-body;
    proxy_temp_path $cc/$1-tmp-proxy;
    fastcgi_temp_path $cc/$1-tmp-fastcgi;
    uwsgi_temp_path $cc/$1-tmp-uwsgi;
    scgi_temp_path $cc/$1-tmp-scgi;
    default_type application/octet-stream;
$2
}
CONF
}
cc_servers() {
    local attempt tls="ssl_certificate $state/pki/localhost.pem; ssl_certificate_key $state/pki/localhost.key;"
    for attempt in 1 2 3 4 5; do
        origin_port=$(free_port) busy_port=$(free_port) edge_port=$(free_port) stale_port=$(free_port)
        "$PUBLISH" nginx --docroot "$docroot" --server-name localhost --listen "127.0.0.1:$origin_port" \
            --certificate "$state/pki/localhost.pem" --certificate-key "$state/pki/localhost.key" \
            > "$cc/release-host.conf" || fail "quillmoth-publish nginx failed"
        # A server that is busy: asked again after an hour.
        cc_conf origin "    include $cc/release-host.conf;
    server {
        listen 127.0.0.1:$busy_port ssl; server_name localhost; $tls
        location / { add_header Retry-After 3600 always; return 503; }
    }"
        # The edge keeps the manifest and asks the origin whether it changed at every
        # request, as a CDN honouring no-cache does: nginx itself keeps nothing marked
        # no-cache, so the edge reads its lifetime from a shim between the two instead, which
        # marks what the origin sends as expired at once (X-Accel-Expires, which only nginx
        # reads). The stale edge keeps what it got for an
        # hour whatever the origin says, as a misconfigured cache would.
        local origin="proxy_http_version 1.1; proxy_set_header Host localhost;
            proxy_ssl_verify on; proxy_ssl_trusted_certificate $state/pki/ca.pem; proxy_ssl_name localhost;
            proxy_pass https://127.0.0.1:$origin_port;"
        cc_conf edge "    proxy_cache_path $cc/edge-cache levels=1 keys_zone=edge:1m;
    proxy_cache_path $cc/stale-cache levels=1 keys_zone=stale:1m;
    server {
        listen 127.0.0.1:$edge_port ssl; server_name localhost; $tls
        location / {
            proxy_pass http://unix:$cc/shim.sock; proxy_http_version 1.1; proxy_set_header Host localhost;
            proxy_cache edge; proxy_cache_revalidate on; proxy_ignore_headers Cache-Control Expires;
        }
    }
    server {
        listen unix:$cc/shim.sock; access_log off;
        location / { $origin add_header X-Accel-Expires @1; }
    }
    server {
        listen 127.0.0.1:$stale_port ssl; server_name localhost; $tls
        location / { $origin proxy_cache stale; proxy_ignore_headers Cache-Control Expires; proxy_cache_valid 200 1h; }
    }"
        nginx -t -c "$cc/origin.conf" >"$cc/origin-test.log" 2>&1 || fail "nginx -t refused the printed server block: $(cat "$cc/origin-test.log")"
        if nginx -c "$cc/origin.conf" -g 'daemon on;' 2>"$cc/start.log"; then
            nginx -c "$cc/edge.conf" -g 'daemon on;' 2>"$cc/start.log" && break
            end_recorded "$cc/origin.pid" "$cc/origin.conf"
        fi
        grep -q 'Address already in use' "$cc/start.log" && [ "$attempt" -lt 5 ] ||
            fail "nginx did not start: $(cat "$cc/start.log")"
        wait_for 10 sh -c "! test -e '$cc/origin.pid'" || true
    done
    wait_for 10 test -s "$cc/origin.pid" && wait_for 10 test -s "$cc/edge.pid" || fail "nginx wrote no pid"
}
# last_request LOG PATH: the last line of LOG for a GET of PATH.
last_request() { grep "^\"GET $2 HTTP" "$cc/$1-access.log" | tail -1; }
# field LINE N: the Nth of status, body bytes, all bytes sent.
field() { awk -v n="$2" '{print $(n + 3)}' <<<"$1"; }

# A second --check asks whether the manifest changed and gets a 304 of a few hundred bytes,
# printing what the first printed; the first gets version.xml.gz (gzip_static), smaller than
# the manifest. A busy server's Retry-After is said. Through a caching edge a 304 reaches
# the launcher and a new release as soon as it is published; an edge serving an older
# manifest than the launcher accepted is refused by its sequence.
scenario_conditional_checks() {
    local cc="$state/conditional" docroot="$state/docroot" rel="$state/release" i line
    rm -rf "$cc" "$rel" "${docroot:?}"/*; mkdir -p "$cc" "$rel"
    install_version "$rel" 4; rm "$rel/state.xml"
    for i in $(seq 40); do printf 'asset %s of version 4\n' "$i" > "$rel/asset-$i.txt"; done
    publish_release 4 "$rel" /v4/ --copy-to "$docroot" --sequence 10
    sign_manifest
    gzip -dc "$docroot/version.xml.gz" | cmp -s - "$docroot/version.xml" || fail "version.xml.gz is not the manifest compressed"
    verify() { "$PUBLISH" verify --manifest "$docroot/version.xml" --key "$E2E_KEYS/release.pub" --docroot "$docroot"; }
    verify >"$cc/verify.txt" || fail "verify: $(cat "$cc/verify.txt")"
    grep -qx "Compressed copy: $docroot/version.xml.gz inflates to the manifest" "$cc/verify.txt" || fail "verify: $(cat "$cc/verify.txt")"
    # A .gz that is another manifest's is refused, with why; a rollout writes it again.
    cp "$docroot/version.xml.gz" "$cc/good.gz"
    sed 's/<versionCode>4</<versionCode>5</' "$docroot/version.xml" | gzip -9n > "$docroot/version.xml.gz"
    ! verify >"$cc/verify.txt" || fail "verify accepted another manifest's .gz"
    grep -q "^REFUSED: $docroot/version.xml.gz is not the manifest compressed (it inflates to [0-9]* other bytes; " "$cc/verify.txt" ||
        fail "verify: $(cat "$cc/verify.txt")"
    mv "$cc/good.gz" "$docroot/version.xml.gz"
    cp "$docroot/version.xml" "$cc/rollout.xml"
    "$PUBLISH" rollout --manifest "$cc/rollout.xml" 50 >/dev/null || fail "rollout failed"
    gzip -dc "$cc/rollout.xml.gz" | cmp -s - "$cc/rollout.xml" || fail "rollout did not write the .gz again"
    # Validators an hour old, so that the next release's differ whatever its size.
    touch -d '-1 hour' "$docroot"/version.xml*

    cc_servers
    on_exit "end_recorded '$cc/edge.pid' '$cc/edge.conf'; end_recorded '$cc/origin.pid' '$cc/origin.conf'"
    # The printed block as any HTTP client meets it.
    local etag code
    etag=$(curl -sf --cacert "$state/pki/ca.pem" -D - -o /dev/null "https://localhost:$origin_port/version.xml" | tr -d '\r' |
        sed -n 's/^[Ee][Tt][Aa][Gg]: //p')
    [ -n "$etag" ] || fail "the release host sent no ETag"
    code=$(curl -s --cacert "$state/pki/ca.pem" -o /dev/null -w '%{http_code}' -H "If-None-Match: $etag" "https://localhost:$origin_port/version.xml")
    [ "$code" = 304 ] || fail "a conditional request got $code"
    curl -sf --cacert "$state/pki/ca.pem" -D - -o /dev/null "https://localhost:$origin_port/version.xml" | grep -qix $'cache-control: no-cache\r' ||
        fail "the manifest is not served no-cache"
    curl -sf --cacert "$state/pki/ca.pem" -D - -o /dev/null "https://localhost:$origin_port/v4/data.txt" |
        grep -qix $'cache-control: public, max-age=31536000, immutable\r' || fail "a release's file is not served immutable"

    # Two checks: the second costs a 304.
    new_app_dir conditional "$SIGNED_LAUNCHER"; install_version "$app" 2
    local first manifest_size; manifest_size=$(stat -c %s "$docroot/version.xml")
    QUILLMOTH_TEST_UPDATE_PORT=$origin_port silent_run 3 --check; first=$out
    printf '%s\n' "$first" | grep -q "^update available: 2 -> 4, 42 files, " && [ -z "$err" ] || fail "--check: $out / $err"
    line=$(last_request origin /version.xml)
    [ "$(field "$line" 1)" = 200 ] && [[ $line == *'encoding="gzip"'* ]] && [ "$(field "$line" 2)" -lt "$((manifest_size / 2))" ] ||
        fail "the manifest did not come compressed ($manifest_size bytes): $line"
    [ -s "$app/quillmoth-update.manifest" ] || fail "the check kept no manifest"
    QUILLMOTH_TEST_UPDATE_PORT=$origin_port silent_run 3 --check
    [ "$out" = "$first" ] && [ -z "$err" ] || fail "the second --check: $out / $err"
    line=$(last_request origin /version.xml)
    [ "$(field "$line" 1)" = 304 ] && [ "$(field "$line" 2)" = 0 ] && [ "$(field "$line" 3)" -lt 600 ] ||
        fail "the second check was not a small 304: $line"
    [ "$(grep -c '"GET /version.xml.minisig ' "$cc/origin-access.log")" = 1 ] || fail "the signature was asked again after a 304"

    # Busy for an hour: no wait, the reason and when to ask again.
    QUILLMOTH_TEST_UPDATE_PORT=$busy_port silent_run 1 --check
    [[ $err =~ ^The\ server\ answered\ 503\ Service\ Temporarily\ Unavailable\ for\ /version\.xml\;\ ask\ again\ after\ [0-9]{4}-[0-9]{2}-[0-9]{2}\ [0-9]{2}:[0-9]{2}:[0-9]{2}\ UTC\ \(in\ 3[56][0-9]{2}\ s\)$ ]] &&
        [ -z "$out" ] || fail "--check against a busy server: $out / $err"

    # Through the edge: it asks the origin each time, and the launcher's 304 comes from its
    # revalidated copy.
    new_app_dir conditional-edge "$SIGNED_LAUNCHER"; install_version "$app" 2
    local asked; asked=$(grep -c '"GET /version.xml ' "$cc/origin-access.log")
    QUILLMOTH_TEST_UPDATE_PORT=$edge_port silent_run 3 --check; [ "$out" = "$first" ] || fail "--check through the edge: $out / $err"
    QUILLMOTH_TEST_UPDATE_PORT=$edge_port silent_run 3 --check; [ "$out" = "$first" ] || fail "--check through the edge: $out / $err"
    line=$(last_request edge /version.xml)
    [ "$(field "$line" 1)" = 304 ] && [ "$(field "$line" 3)" -lt 600 ] && [[ $line == *'cache="REVALIDATED"'* ]] ||
        fail "the edge did not answer 304 from its revalidated copy: $line"
    line=$(last_request origin /version.xml)
    [ "$(field "$line" 1)" = 304 ] && [ "$(field "$line" 3)" -lt 600 ] || fail "the origin did not answer the edge 304: $line"
    [ "$(grep -c '"GET /version.xml ' "$cc/origin-access.log")" = $((asked + 2)) ] || fail "the edge did not ask the origin each time"
    # The stale edge keeps version 4's manifest from now on.
    QUILLMOTH_TEST_UPDATE_PORT=$stale_port silent_run 3 --check; [ "$out" = "$first" ] || fail "--check through the stale edge: $out / $err"

    # Version 5 is published: it reaches the launcher through the edge at the next run.
    local rel5="$state/release5"; rm -rf "$rel5"; cp -r "$rel" "$rel5"
    install_version "$rel5" 5; rm "$rel5/state.xml"
    publish_release 5 "$rel5" /v5/ --copy-to "$docroot" --sequence 11
    sign_manifest
    QUILLMOTH_TEST_UPDATE_PORT=$edge_port silent_run 3 --check
    printf '%s\n' "$out" | grep -q "^update available: 2 -> 5, 42 files, " || fail "--check after version 5: $out / $err"
    QUILLMOTH_TEST_UPDATE_PORT=$edge_port silent_run 0 --update; [ "$out" = "installed 5" ] || fail "--update through the edge: $out / $err"
    # The stale edge still serves version 4's manifest (sequence 10) from its cache: refused
    # by the folder that installed sequence 11, and said so.
    asked=$(grep -c '"GET /version.xml ' "$cc/origin-access.log")
    QUILLMOTH_TEST_UPDATE_PORT=$stale_port silent_run 1 --check
    [ "$err" = "The version information is older than the one accepted before (10 < 11)" ] && [ -z "$out" ] ||
        fail "--check through the stale edge: $out / $err"
    [[ $(last_request edge /version.xml) == *'cache="HIT"'* ]] || fail "the stale edge did not serve its copy: $(last_request edge /version.xml)"
    [ "$(grep -c '"GET /version.xml ' "$cc/origin-access.log")" = "$asked" ] || fail "the stale edge asked the origin"
    expect_version "$app" 5
}

# Scheduled runs back off after a failure: the next one ends at once without asking the
# server, saying until when, while a person's run asks at once; once the wait is over the
# next scheduled run asks again and doubles the wait; a run that succeeds ends the hold.
scenario_backoff() {
    publish 3 "$application" data.txt
    new_app_dir backoff; install_version "$app" 2
    local record="$app/quillmoth-update.backoff" failed next asked
    manifest_requests() { grep -c '"GET /version.xml ' "$state/nginx-access.log" || true; }
    field_of() { sed -n "s/^$1=//p" "$record"; }
    mv "$state/docroot/version.xml" "$state/version.xml.aside" # the server answers 404

    silent_run 1 --check --scheduled
    [ -z "$out" ] && [ -n "$err" ] || fail "the failed scheduled check: $out / $err"
    [ "$(field_of failures)" = 1 ] || fail "the record after one failure: $(cat "$record")"
    failed=$(date -u -d "$(field_of failed)" +%s) next=$(date -u -d "$(field_of next)" +%s)
    [ $((next - failed)) = 900 ] || fail "the first wait is not 15 minutes: $(cat "$record")"

    asked=$(manifest_requests)
    silent_run 1 --update --scheduled --random-delay 24h
    [[ $err =~ ^1\ scheduled\ run\ failed\ in\ a\ row\;\ scheduled\ runs\ ask\ the\ server\ again\ after\ [0-9]{4}-[0-9]{2}-[0-9]{2}\ [0-9]{2}:[0-9]{2}:[0-9]{2}\ UTC\ \(in\ (8[0-9]{2}|900)\ s\)$ ]] &&
        [ -z "$out" ] || fail "the scheduled run held back: $out / $err"
    [ "$(manifest_requests)" = "$asked" ] || fail "a held-back run asked the server"
    [ "$(field_of failures)" = 1 ] || fail "a held-back run counted as a failure: $(cat "$record")"
    # A person's run asks at once; its failure does not add to the wait.
    silent_run 1 --check
    [ "$(manifest_requests)" = $((asked + 1)) ] || fail "a person's run was held back"
    [ "$(field_of failures)" = 1 ] || fail "a person's failed run counted: $(cat "$record")"

    # The wait is over: the next scheduled run asks, fails again, and waits twice as long.
    sed -i 's/^next=.*/next=2000-01-01T00:00:00Z/' "$record"
    silent_run 1 --check --scheduled
    [ "$(manifest_requests)" = $((asked + 2)) ] || fail "the scheduled run after the wait did not ask"
    failed=$(date -u -d "$(field_of failed)" +%s) next=$(date -u -d "$(field_of next)" +%s)
    [ "$(field_of failures)" = 2 ] && [ $((next - failed)) = 1800 ] || fail "the record after two failures: $(cat "$record")"

    # The server is back: a person's check succeeds and ends the hold.
    mv "$state/version.xml.aside" "$state/docroot/version.xml"
    silent_run 3 --check
    [ ! -e "$record" ] || fail "a successful check left the record: $(cat "$record")"
    silent_run 3 --check --scheduled
    [ "$(manifest_requests)" = $((asked + 4)) ] || fail "the scheduled run after a success did not ask"
    silent_run 0 --update --scheduled
    [ "$out" = "installed 3" ] && [ ! -e "$record" ] || fail "--update --scheduled: $out / $err"
}

# The same kills during a silent update; a silent check with the server down then repairs
# each folder to one whole version, and starts nothing.
scenario_silent_kill_points() {
    publish 3 quillmoth data.txt readme.txt
    local i version
    for i in "${!kill_steps[@]}"; do
        new_app_dir "silent-kill-$i"; install_version "$app" 2
        QUILLMOTH_KILL_AT=${kill_steps[$i]} silent_run 137 --update
    done
    stop_nginx
    for i in "${!kill_steps[@]}"; do
        app="$state/apps/silent-kill-$i"
        silent_run 1 --check
        version=2; [ "$i" -ge 10 ] && version=3
        expect_version "$app" "$version"; expect_no_leftovers
        [ -z "$(ls "$app"/started-*.txt 2>/dev/null)" ] || fail "${kill_steps[$i]}: something was started"
    done
    start_nginx
}

# Two updaters on one folder, a window and a silent run, either way round: one waits for the
# other (or, told not to wait, fails at once), and exactly one whole version is installed.
scenario_silent_beside_window() {
    publish 3 quillmoth data.txt big.bin
    new_app_dir silent-beside; install_version "$app" 2
    start_launcher; local window=$launcher_pid
    answer "Quillmoth notification" Return
    wait_for 10 test -e "$app/big.bin.quillmoth-part" || fail "the download did not start"
    silent_run 1 --update --no-wait
    [ "$err" = "another launcher is updating this folder" ] || fail "--no-wait: $err"
    silent_run 0 --update
    [ "$out" = "up to date: 3" ] || fail "--update after the window: $out / $err"
    launcher_pid=$window; expect_ended 30
    expect_started 3; expect_version "$app" 3; expect_no_leftovers
    expect_same "$app/big.bin" "$state/docroot/slow/v3/big.bin"

    # The other way round: a window started during a silent update waits, then finds the
    # version installed and starts it.
    publish 4 quillmoth data.txt big.bin
    ( cd / && exec env -u DISPLAY "$app/$launcher_name" --update ) >"$state/silent-run.out" 2>"$state/silent-run.err" &
    local silent=$!
    wait_for 10 test -e "$app/big.bin.quillmoth-part" || fail "the silent download did not start"
    rm -f "$app"/started-*.txt
    start_launcher
    wait "$silent" || fail "--update failed: $(cat "$state/silent-run.err")"
    [ "$(cat "$state/silent-run.out")" = "installed 4" ] || fail "--update: $(cat "$state/silent-run.out")"
    expect_ended 30
    expect_started 4; expect_version "$app" 4; expect_no_leftovers
    expect_same "$app/big.bin" "$state/docroot/slow/v4/big.bin"

    # The window's question open while a silent update installs the version it offers:
    # answered Yes afterwards, the window finds that version installed, changes nothing (the
    # copy kept of version 4 included) and starts it.
    publish 5 quillmoth data.txt
    rm -f "$app"/started-*.txt
    start_launcher; window=$launcher_pid
    wait_for 20 visible_window "Quillmoth notification" || fail "no question"
    silent_run 0 --update; [ "$out" = "installed 5" ] || fail "--update under the question: $out / $err"
    local listing; listing=$(folder_listing | grep -v ' \./log_')
    answer "Quillmoth notification" Return
    launcher_pid=$window; expect_ended 30
    expect_started 5; expect_version "$app" 5; expect_no_leftovers
    [ "$(folder_listing | grep -v ' \./log_')" = "$listing" ] || fail "the window changed the folder after the silent update"
}

# A folder its user cannot write: one clear box, the installed application started, and
# the launcher gone, with nothing written.
scenario_unwritable_folder() {
    # Outside the build folder: the user "nobody" must be able to reach it, and a clone may
    # sit in a folder only its owner can enter.
    local base; base=$(mktemp -d /tmp/quillmoth-e2e-unwritable.XXXXXX); chmod 755 "$base"
    app="$base/app"; mkdir "$app"; cp "$E2E_LAUNCHER" "$app/$launcher_name"; install_version "$app" 2
    chmod -R a+rX "$app"; chmod 555 "$app"
    local started="$base/started"; mkdir -m 1777 "$started"
    # Root writes everywhere, so it runs the launcher as "nobody"; any other user cannot
    # write the folder as it is.
    local as=()
    [ "$(id -u)" != 0 ] || as=(runuser -u nobody --)
    start_as_nobody() {
        ( cd / && exec "${as[@]}" env -u XDG_RUNTIME_DIR HOME=/nonexistent STARTED_DIR="$started" \
            SSL_CERT_FILE="$base/ca.pem" DISPLAY="$DISPLAY" "$app/quillmoth-launcher" ) >"$base/unwritable.log" 2>&1 &
        launcher_pid=$!
    }
    cp "$state/pki/ca.pem" "$base/ca.pem"; chmod 644 "$base/ca.pem"
    # Nothing to write (up to date): no box, the application simply starts.
    publish 2 quillmoth data.txt
    start_as_nobody
    expect_ended 20
    wait_for 10 test -f "$started/started-2.txt" || fail "the installed application was not started"
    rm -f "$started/started-2.txt"
    # An update to write: one clear box, the installed application started, nothing written.
    publish 3 quillmoth data.txt
    start_as_nobody
    answer "Quillmoth launcher" Return
    expect_ended 20
    wait_for 10 test -f "$started/started-2.txt" || fail "the installed application was not started"
    [ "$(ls -A "$app" | sort | tr '\n' ' ')" = "data.txt quillmoth quillmoth-launcher state.xml " ] ||
        fail "files appeared: $(ls -A "$app")"
    [ "$(visible_window "Unable to successfully upgrade")" = "" ] || fail "a cascade of boxes"
    chmod 755 "$app"; rm -rf "$base"
}

# The README's two commands where nothing needs building: --help says what each takes, and
# the demo on a port another program holds (the silent peer's) says so with a free port to
# use instead, before it installs or builds anything.
scenario_demo_commands() {
    local stubs="$state/stubs" tool out code
    rm -rf "$stubs"; mkdir -p "$stubs"
    for tool in cmake ninja dpkg-query apt-get sudo; do
        printf '#!/bin/sh\necho "%s $*" >> "%s/called"\nexit 1\n' "$tool" "$stubs" > "$stubs/$tool"
        chmod +x "$stubs/$tool"
    done
    for tool in run.sh test.sh; do
        out=$(cd / && PATH="$stubs:$PATH" "$SRC/$tool" --help) || fail "$tool --help failed: $out"
        grep -qF -- "./$tool --help" <<<"$out" && grep -qF CMAKE_BUILD_PARALLEL_LEVEL <<<"$out" ||
            fail "$tool --help says: $out"
    done
    local taken other
    taken=$(cat "$state/silent.port")
    code=0; out=$(PATH="$stubs:$PATH" "$SRC/run.sh" --xvfb --port "$taken" 2>&1) || code=$?
    [ "$code" = 1 ] || fail "on a taken port run.sh exited $code: $out"
    grep -qxF "Port $taken is taken by another program, so the demo server cannot listen there." <<<"$out" ||
        fail "no word of the taken port: $out"
    other=$(sed -n 's/^Run the demo on another port:  \.\/run\.sh --port \([0-9]*\) --xvfb$/\1/p' <<<"$out")
    [ -n "$other" ] && [ "$other" != "$taken" ] || fail "no other port offered: $out"
    ! (exec 3<>"/dev/tcp/127.0.0.1/$other") 2>/dev/null || fail "the port offered, $other, is taken"
    for tool in 0 70000 8443x; do
        code=0; out=$(PATH="$stubs:$PATH" "$SRC/run.sh" --xvfb --port "$tool" 2>&1) || code=$?
        [ "$code" = 2 ] && grep -qF "Not a port number: $tool" <<<"$out" || fail "--port $tool: exit $code, $out"
    done
    [ ! -e "$stubs/called" ] || fail "it installed or built: $(cat "$stubs/called")"
}

# Installed as a user installs it: a per-user prefix, stripped, a valid desktop entry. The
# launcher runs through its bin/ link and installs the application in its own folder.
scenario_install() {
    local prefix="$state/home/.local"; rm -rf "$state/home"
    cmake --install "$BUILD_DIR" --component e2e-install --prefix "$prefix" --strip >/dev/null || fail "install failed"
    local entry="$prefix/share/applications/quillmoth-launcher.desktop"
    desktop-file-validate "$entry" || fail "desktop-file-validate refused the entry"
    # Everything installed is in the install manifest, so an uninstall by it leaves nothing.
    for f in "$prefix/bin/quillmoth-launcher" "$entry"; do
        grep -qxF "$f" "$BUILD_DIR/install_manifest_e2e-install.txt" || fail "$f is not in the install manifest"
    done
    grep -qx "Exec=$prefix/share/quillmoth/quillmoth-launcher" "$entry" || fail "Exec: $(grep Exec "$entry")"
    file -L "$prefix/bin/quillmoth-launcher" | grep -q ", stripped" || fail "not stripped"
    [ -f "$prefix/share/icons/hicolor/48x48/apps/quillmoth-launcher.png" ] &&
        [ -f "$prefix/share/icons/hicolor/scalable/apps/quillmoth-launcher.svg" ] || fail "icons missing"
    publish 3 quillmoth data.txt
    app="$prefix/share/quillmoth"
    ( cd / && exec "$prefix/bin/quillmoth-launcher" ) >"$state/install.log" 2>&1 &
    launcher_pid=$!
    expect_ended 30
    expect_started 3
    expect_version "$app" 3
}

# The self-contained Linux package, installed and run where the machine's Qt is gone: it
# updates over TLS, shows its window and starts the application, and its uninstaller
# leaves nothing of it behind.
scenario_linux_package() {
    local unshare=(unshare -m)
    [ "$(id -u)" = 0 ] || unshare=(unshare -rm)
    "${unshare[@]}" true 2>/dev/null || { echo "skipped: this user cannot make a mount namespace"; return 0; }
    local pkg="$state/linux-package/quillmoth-launcher.run" home="$state/package-home"
    rm -rf "$home" "$state/linux-package"; mkdir -p "$home"
    bash "$SRC/tools/linux-package.sh" --build "$BUILD_DIR" --component e2e-install --out "$pkg" \
        >/dev/null 2>"$state/package-made.log" || fail "the package was not made: $(cat "$state/package-made.log")"
    publish 3 quillmoth data.txt
    app="$home/.local/share/quillmoth"
    HOME=$home PKG=$pkg APP=$app PLAIN=$PLAIN_LAUNCHER "${unshare[@]}" bash "$here/without-qt.sh" bash -c '
        set -e
        if "$PLAIN" --version >/dev/null 2>&1; then echo "the system Qt is still there"; exit 1; fi
        "$PKG" --quiet >/dev/null
        "$HOME/.local/bin/quillmoth-launcher" --update
        cd / && timeout 60 "$APP/quillmoth-launcher"
    ' >"$state/package.log" 2>&1 || fail "the packaged launcher failed: $(cat "$state/package.log")"
    grep -qx "installed 3" "$state/package.log" || fail "no update: $(cat "$state/package.log")"
    expect_version "$app" 3
    expect_started 3
    grep -qx "Exec=$app/quillmoth-launcher" "$home/.local/share/applications/quillmoth-launcher.desktop" ||
        fail "the desktop entry does not lead to the launcher"
    "$app/quillmoth-uninstall" >/dev/null
    local left; left=$(find "$home" -mindepth 1 ! -type d)
    [ -z "$left" ] || fail "the uninstaller left: $left"
}

scenario_tray_and_close() {
    keep_plain_waiting
    new_app_dir tray "$PLAIN_LAUNCHER"
    start_launcher
    wait_for 10 sh -c "[ \"\$(head -1 $XDG_RUNTIME_DIR/quillmoth-quillmoth-launcher.lock)\" = $launcher_pid ]" ||
        fail "launcher not up"
    [ -z "$(visible_window "Quillmoth by Brindlewick")" ] || fail "the window was shown at start"
    wait_for 10 tray_click || fail "no tray icon"
    wait_for 10 visible_window "Quillmoth by Brindlewick" || fail "tray click showed no window"
    timeout 5 import -window "$(visible_window "Quillmoth by Brindlewick")" "$state/screenshots/tray.png" || true
    python3 "$here/wm-close.py" "$(visible_window "Quillmoth by Brindlewick")"
    wait_for 10 sh -c "! xdotool search --onlyvisible --name '^Quillmoth by Brindlewick\$'" || fail "close did not hide"
    launcher_ended && fail "close ended the launcher"
    tray_click
    wait_for 10 visible_window "Quillmoth by Brindlewick" || fail "tray click did not bring it back"
    kill "$launcher_pid"
}

# The single-instance guard as the scenario sees it on this system: the owner of the guard of file name NAME, whether the instance started as PID holds it
# (holds_lock NAME PID PREVIOUS, PREVIOUS being the owner before it started, which the
# Windows runs compare with), and a copy of $app's launcher started under another name.
holds_lock() { [ "$(lock_owner "$1")" = "$2" ]; }
lock_owner() { head -1 "$XDG_RUNTIME_DIR/quillmoth-$1.lock" 2>/dev/null || true; }
start_copy() {
    mv "$app/$launcher_name" "$app/$1"
    ( cd / && exec "$app/$1" ) >/dev/null 2>&1 &
    launcher_pid=$!
}

scenario_single_instance() {
    keep_plain_waiting
    local beta_name=${launcher_name/launcher/beta}
    new_app_dir guard-first "$PLAIN_LAUNCHER"
    local first=$app owner
    owner=$(lock_owner "$launcher_name")
    start_launcher; local first_pid=$launcher_pid
    wait_for "$ending_within" holds_lock "$launcher_name" "$first_pid" "$owner" || fail "first instance did not take the lock"
    owner=$(lock_owner "$launcher_name")
    [ -z "$(visible_window "Quillmoth by Brindlewick")" ] || fail "the first instance showed its window at start"
    # A second start of the same file name, from another folder, ends by itself...
    new_app_dir guard-second "$PLAIN_LAUNCHER"
    start_launcher some parameters
    expect_ended "$ending_within"
    # ...and the first shows its window.
    wait_for "$ending_within" visible_window "Quillmoth by Brindlewick" || fail "first instance did not show its window"
    # A crashed first instance leaves its channel behind; the next start becomes first.
    kill -9 "$first_pid"; wait "$first_pid" 2>/dev/null || true
    app=$first; start_launcher; local again=$launcher_pid
    wait_for "$ending_within" holds_lock "$launcher_name" "$again" "$owner" || fail "a start after a crash did not become first"
    kill -0 "$again" || fail "a start after a crash ended"
    # A copy under another file name is a launcher of its own.
    owner=$(lock_owner "$beta_name")
    new_app_dir other-name "$PLAIN_LAUNCHER"; start_copy "$beta_name"; local beta=$launcher_pid
    wait_for "$ending_within" holds_lock "$beta_name" "$beta" "$owner" || fail "copy under another name was not first"
    kill -0 "$beta" || fail "copy under another name ended"
    kill "$again" "$beta" 2>/dev/null || true
}

# run ARGUMENT: setup, cleanup or one scenario. (The Windows runs source this file for its
# helpers and call it themselves.)
run() {
    case ${1:?} in
    setup) setup ;;
    cleanup) load; cleanup ;;
    *)
        load
        on_exit :
        "scenario_${1//-/_}"
        echo "scenario $1 passed"
        ;;
    esac
}
[ "${BASH_SOURCE[0]}" != "$0" ] || run "$@"
