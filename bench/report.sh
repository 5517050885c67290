#!/usr/bin/env bash
# The benchmark report: builds a release, starts nginx over TLS on loopback and prints one
# table, every figure next to its peer measured in the same run.
#   bench/report.sh [ROUNDS]      median of ROUNDS runs per figure (default 3)
#   ONLY=wan bench/report.sh ...  the WAN rows instead (bench/wan.sh)
#   ONLY=load bench/report.sh [N [CONCURRENCY]]  a fleet's checks against one nginx (bench/load.sh)
# Goals: manifest reading under +20 % over a bare parse; update time at most 1.10 x curl
# (256 MiB: 1.0 x; 500 small files: 1.5 x one curl process); peak memory for a 512 MiB
# package at most 4 MiB above that for 1 MiB, and flat for hostile input; a staged file never
# past its pinned size.
set -euo pipefail
cd "$(dirname "$0")/.."
# The WAN rows: a link with delay and bandwidth between two network namespaces.
[ "${ONLY:-}" = wan ] && exec bash bench/wan.sh "$@"
# What a fleet's checks cost the release host.
[ "${ONLY:-}" = load ] && exec bash bench/load.sh "$@"
rounds=${1:-3}
# The server's port is compiled into the launcher: a port free now unless one is given.
port=${BENCH_PORT:-$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')}
build=${BENCH_BUILD:-build-bench}
work=$(mktemp -d /tmp/quillmoth-bench.XXXXXX)
chmod 755 "$work" # nginx workers read the docroot as another user
trap 'kill $(cat "$work/nginx.pid" 2>/dev/null) 2>/dev/null || true; [ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT

tools/install-deps.sh time bc
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLMOTH_TESTS=OFF -DQUILLMOTH_BENCH=ON \
      -DQUILLMOTH_UPDATE_HOST=localhost -DQUILLMOTH_UPDATE_PORT="$port" >/dev/null
cmake --build "$build" --target quillmoth-launcher quillmoth-publish bench-signed-launcher bench_manifest bench_sha256 bare_check bare_window >/dev/null

bash tests/support/mint-pki.sh "$work/pki" >/dev/null
mkdir -p "$work/docroot"
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
port2=$(free_port) port3=$(free_port)
sed -e "s|@STATE@|$work|g" -e "s|@PORT@|$port|g" -e "s|@PORT2@|$port2|g" -e "s|@PORT3@|$port3|g" -e "s|@PKI@|$work/pki|g" -e "s|@DOCROOT@|$work/docroot|g" \
    -e "s|@USER@|$(id -un) $(id -gn)|g" tests/e2e/nginx.conf.in > "$work/nginx.conf"
nginx -c "$work/nginx.conf" -g 'daemon on;'
mkdir -m 700 "$work/runtime"
export SSL_CERT_FILE="$work/pki/ca.pem" QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$work/runtime"
export STAMP="$work/started" # the application stand-in writes the time it was started here

setting() { grep -o "$1 \"[^\"]*" "$build/generated/launcher_settings/LauncherSettings.h" | cut -d'"' -f2; }
os=$(setting QUILLMOTH_MANIFEST_OS)
platform=$(setting QUILLMOTH_MANIFEST_PLATFORM)
printf '#!/bin/sh\ndate +%%s.%%N > "$STAMP"\n' > "$work/docroot/app"
url() { echo "https://localhost:$port/$1"; }
fetch() { curl -sf --cacert "$work/pki/ca.pem" -o "$2" "$(url "$1")"; }
now() { date +%s.%N; }
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
ratio() { echo "$1 / $2" | bc -l; }

manifest() { # the version.xml for version 2, with or without the package
    cat <<XML
<?xml version="1.0" encoding="utf-8"?>
<currentVersion><versionCode>2</versionCode><date>today</date><whatsNew>bench</whatsNew>
<product>quillmoth</product><expires>$(date -u -d '+1 day' +%Y-%m-%dT%H:%M:%SZ)</expires><sequence>$(date +%s)</sequence>
<runCommand os="$os" platform="$platform">app</runCommand>
<files>$1</files>
</currentVersion>
XML
}

launcher="$build/quillmoth-launcher"
peakfile="$work/peak"
fresh_install() { # an application folder holding only the launcher
    rm -rf "$work/app"; mkdir -p "$work/app"
    cp "$launcher" "$work/app/"
}

# pinned FILE: the size and sha256 attributes of a docroot file
pinned() {
    echo "size=\"$(stat -c %s "$work/docroot/$1")\" sha256=\"$(sha256sum "$work/docroot/$1" | cut -d' ' -f1)\""
}

# update SIZE_MIB ROUNDS [signed]: prints "launcher_seconds curl_seconds launcher_peak_kib
# curl_peak_kib curl_durable_seconds". The launcher flushes every file to disk before it
# records the version; curl does not, so its time with a flush of what it wrote (sync of
# its three files) is given too. Signed: the manifest pins both files by SHA-256 and is signed, and the
# launcher is the build that trusts the bench key; curl fetches without hashing.
update() {
    head -c $(($1 * 1048576)) /dev/urandom > "$work/docroot/package.bin"
    launcher="$build/quillmoth-launcher"
    if [ -n "${3:-}" ]; then
        launcher="$build/bench-signed/quillmoth-launcher"
        manifest "<file url=\"/app\" name=\"app\" exec=\"true\" $(pinned app)/><file url=\"/package.bin\" name=\"package.bin\" $(pinned package.bin)/>" \
            > "$work/docroot/version.xml"
        minisign -S -s "$build/bench-minisign/release.key" -m "$work/docroot/version.xml" </dev/null >/dev/null
    else
        manifest '<file url="/app" name="app" exec="true"/><file url="/package.bin" name="package.bin"/>' \
            > "$work/docroot/version.xml"
    fi
    local l=() c=() m=() cm=() cd=() t0
    for _ in $(seq "$2"); do
        fresh_install
        sync # the previous round's file is written back before the clock starts, not during
        t0=$(now)
        timeout 300 /usr/bin/time -f %M -o "$work/peak" "$work/app/quillmoth-launcher" >/dev/null 2>&1 || true
        l+=("$(echo "$(now) - $t0" | bc)"); m+=("$(cat "$work/peak")")
        cmp -s "$work/app/package.bin" "$work/docroot/package.bin" || {
            echo "update failed:" >&2; cat "$work/app"/log_* >&2; exit 1; }
        rm -rf "$work/curl"; mkdir -p "$work/curl"
        sync
        t0=$(now)
        fetch version.xml "$work/curl/version.xml"
        fetch app "$work/curl/app"
        /usr/bin/time -f %M -o "$work/peak" curl -sf --cacert "$work/pki/ca.pem" \
            -o "$work/curl/package.bin" "$(url package.bin)"
        c+=("$(echo "$(now) - $t0" | bc)"); cm+=("$(cat "$work/peak")")
        sync "$work/curl/version.xml" "$work/curl/app" "$work/curl/package.bin" "$work/curl"
        cd+=("$(echo "$(now) - $t0" | bc)")
    done
    echo "$(printf '%s\n' "${l[@]}" | median) $(printf '%s\n' "${c[@]}" | median)" \
         "$(printf '%s\n' "${m[@]}" | median) $(printf '%s\n' "${cm[@]}" | median)" \
         "$(printf '%s\n' "${cd[@]}" | median)"
}

# many: an update of 500 files of 16 KiB, by the window and by --update, against one curl
# process fetching the manifest and the 500 files over one connection, and that followed by
# sync (the launcher flushes every file before it records the version). Prints
# "window_seconds update_seconds curl_seconds curl_sync_seconds".
many() {
    mkdir -p "$work/docroot/many"
    local entries="" cfg="$work/curl-many.cfg" i
    : > "$cfg"
    for i in $(seq 500); do
        head -c 16384 /dev/urandom > "$work/docroot/many/f$i.bin"
        entries+="<file url=\"/many/f$i.bin\" name=\"f$i.bin\"/>"
    done
    manifest "<file url=\"/app\" name=\"app\" exec=\"true\"/>$entries" > "$work/docroot/version.xml"
    printf 'url = "%s"\noutput = "%s"\n' "$(url version.xml)" "$work/curl/version.xml" >> "$cfg"
    printf 'url = "%s"\noutput = "%s"\n' "$(url app)" "$work/curl/app" >> "$cfg"
    for i in $(seq 500); do
        printf 'url = "%s"\noutput = "%s"\n' "$(url many/f$i.bin)" "$work/curl/f$i.bin" >> "$cfg"
    done
    local l=() u=() c=() cs=() t0 args
    for _ in $(seq "$rounds"); do
        for args in "" --update; do
            fresh_install
            sync
            t0=$(now)
            timeout 300 "$work/app/quillmoth-launcher" $args >/dev/null 2>&1 || true
            if [ -z "$args" ]; then l+=("$(echo "$(now) - $t0" | bc)"); else u+=("$(echo "$(now) - $t0" | bc)"); fi
            cmp -s "$work/app/f500.bin" "$work/docroot/many/f500.bin" || {
                echo "update failed:" >&2; cat "$work/app"/log_* >&2; exit 1; }
        done
        rm -rf "$work/curl"; mkdir -p "$work/curl"
        sync
        t0=$(now)
        curl -sf --cacert "$work/pki/ca.pem" -K "$cfg"
        c+=("$(echo "$(now) - $t0" | bc)")
        sync
        cs+=("$(echo "$(now) - $t0" | bc)")
    done
    echo "$(printf '%s\n' "${l[@]}" | median) $(printf '%s\n' "${u[@]}" | median)" \
         "$(printf '%s\n' "${c[@]}" | median) $(printf '%s\n' "${cs[@]}" | median)"
}

# peak_of SECONDS: the launcher of $work/app run until it ends or for SECONDS at most (a
# failure box waits for nobody here); prints its peak RSS in KiB.
peak_of() {
    /usr/bin/time -f %M -o "$peakfile" timeout --foreground -s KILL "$1" "$work/app/quillmoth-launcher" \
        >/dev/null 2>&1 || true
    tail -1 "$peakfile"
}

# hostile: peak memory where the input is hostile, each beside the run it should resemble.
# Prints "normal_kib huge_manifest_kib free_disk_kib full_disk_kib" (the last two "-" when
# no small tmpfs can be mounted: that needs root).
hostile() {
    local normal huge free full=- freedisk=-
    manifest '<file url="/app" name="app" exec="true"/>' > "$work/docroot/version.xml"
    fresh_install; cp "$work/docroot/app" "$work/app/app"; chmod +x "$work/app/app"
    printf '<?xml version="1.0" encoding="utf-8"?>\r\n<config>\r\n  <versionCode>2</versionCode>\r\n  <runCommand>app</runCommand>\r\n</config>\r\n' \
        > "$work/app/state.xml"
    normal=$(peak_of 20)
    head -c $((200 << 20)) /dev/zero | tr '\0' ' ' > "$work/docroot/version.xml" # 200 MiB
    huge=$(peak_of 10)
    head -c $((400 << 20)) /dev/urandom > "$work/docroot/package.bin"
    manifest '<file url="/app" name="app" exec="true"/><file url="/package.bin" name="package.bin"/>' \
        > "$work/docroot/version.xml"
    local sudo=""; [ "$(id -u)" = 0 ] || sudo="sudo -n"
    mkdir -p "$work/full"
    if $sudo mount -t tmpfs -o size=64m,mode=0777 tmpfs "$work/full" 2>/dev/null; then
        fresh_install; freedisk=$(peak_of 120)
        rm -rf "$work/full/app"; mkdir -p "$work/full/app"; cp "$launcher" "$work/full/app/"
        local keep=$work; work="$work/full"; full=$(peak_of 10); work=$keep
        $sudo umount "$work/full"
    fi
    echo "$normal $huge $freedisk $full"
}

# bodies: hostile answers from a server that wants to fill the disk or hold the launcher for
# ever (bench/hostile-server.py in nginx's place). One line per case: "case peak_kib
# largest_staged_bytes server_sent_bytes server_seconds".
bodies() {
    local hport=$port pin=$((40 << 20)) case url peak staged log="$work/hostile.log"
    kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
    while curl -sk -o /dev/null "https://127.0.0.1:$hport/" 2>/dev/null; do sleep 0.1; done
    python3 bench/hostile-server.py "$hport" "$work/pki/localhost.pem" "$work/pki/localhost.key" "$work/docroot" "$log" &
    local server=$!
    for _ in $(seq 100); do curl -sk -o /dev/null "https://127.0.0.1:$hport/" 2>/dev/null && break; sleep 0.1; done
    for case in ${CASES:-endless-chunked length-10e12 until-close-plus-1g trickle trickle-manifest endless-signature}; do
        launcher="$build/quillmoth-launcher"
        url=/$case
        manifest "<file url=\"/app\" name=\"app\" exec=\"true\"/><file url=\"$url\" name=\"big.bin\" size=\"$pin\" sha256=\"$(printf '%064d' 0)\"/>" \
            > "$work/docroot/version.xml"
        [ "$case" = trickle-manifest ] && echo trickle > "$work/docroot/version.xml"
        [ "$case" = endless-signature ] && launcher="$build/bench-signed/quillmoth-launcher"
        fresh_install
        : > "$log"; echo 0 > "$work/staged"
        ( while :; do
              s=$(stat -c %s "$work/app/big.bin.quillmoth-part" 2>/dev/null || echo 0)
              [ "$s" -gt "$(cat "$work/staged")" ] && echo "$s" > "$work/staged"
              sleep 0.05
          done ) &
        local watcher=$!
        peak=$(peak_of 80)
        kill "$watcher"; wait "$watcher" 2>/dev/null || true
        staged=$(cat "$work/staged")
        # The answer that was cut: its bytes and how long the server could keep at it.
        local cut="^$url "; [ "$case" = trickle-manifest ] && cut='^/version.xml '
        [ "$case" = endless-signature ] && cut='^/version.xml.minisig '
        local line; line=$(grep "$cut" "$log" | tail -1 || true)
        echo "$case $peak $staged $(sed -n 's/.*sent=\([0-9]*\) seconds=\([0-9.]*\)/\1 \2/p' <<<"$line")"
    done
    kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true
    launcher="$build/quillmoth-launcher"
    nginx -c "$work/nginx.conf" -g 'daemon on;'
}

# big: an update of one 2.5 GiB file, checked byte for byte. Prints its seconds.
big() {
    head -c $((2560 << 20)) /dev/urandom > "$work/docroot/package.bin"
    manifest '<file url="/app" name="app" exec="true"/><file url="/package.bin" name="package.bin"/>' \
        > "$work/docroot/version.xml"
    fresh_install
    local t0; t0=$(now)
    timeout 600 "$work/app/quillmoth-launcher" >/dev/null 2>&1 || true
    echo "$(now) - $t0" | bc
    cmp -s "$work/app/package.bin" "$work/docroot/package.bin" || {
        echo "the 2.5 GiB update failed:" >&2; cat "$work/app"/log_* >&2; exit 1; }
    rm -f "$work/app/package.bin" "$work/docroot/package.bin"
}

# start: nothing to update, from the launcher's start to the application's start, against
# curl fetching version.xml alone and a bare Qt Widgets program with a tray icon that
# fetches and parses it and starts the application. Prints "launcher_seconds curl_seconds
# bare_seconds".
start() {
    manifest '<file url="/app" name="app" exec="true"/>' > "$work/docroot/version.xml"
    local l=() c=() b=() t0
    for _ in $(seq "$((rounds * 3))"); do
        fresh_install
        cp "$work/docroot/app" "$work/app/app"; chmod +x "$work/app/app"
        rm -f "$STAMP"
        t0=$(now)
        timeout 60 "$build/bench/bare_window" "$(url version.xml)" "$work/app" >/dev/null 2>&1 || true
        for _ in $(seq 100); do [ -s "$STAMP" ] && break; sleep 0.05; done
        [ -s "$STAMP" ] || { echo "the bare window program started nothing" >&2; exit 1; }
        b+=("$(echo "$(cat "$STAMP") - $t0" | bc)")
        printf '<?xml version="1.0" encoding="utf-8"?>\r\n<config>\r\n  <versionCode>2</versionCode>\r\n  <runCommand>app</runCommand>\r\n</config>\r\n' \
            > "$work/app/state.xml"
        rm -f "$STAMP"
        t0=$(now)
        timeout 60 "$work/app/quillmoth-launcher" >/dev/null 2>&1 || true
        for _ in $(seq 100); do [ -s "$STAMP" ] && break; sleep 0.05; done # the detached stand-in
        [ -s "$STAMP" ] || { echo "the application was not started:" >&2; cat "$work/app"/log_* >&2; exit 1; }
        l+=("$(echo "$(cat "$STAMP") - $t0" | bc)")
        t0=$(now)
        fetch version.xml "$work/version.xml"
        c+=("$(echo "$(now) - $t0" | bc)")
    done
    echo "$(printf '%s\n' "${l[@]}" | median) $(printf '%s\n' "${c[@]}" | median) $(printf '%s\n' "${b[@]}" | median)"
}

# check: --check with nothing to update, to its end, against a bare QtCore + Network + Xml
# program that fetches and parses version.xml, and curl fetching it. Prints
# "check_seconds bare_seconds curl_seconds".
check() {
    manifest '<file url="/app" name="app" exec="true"/>' > "$work/docroot/version.xml"
    fresh_install
    cp "$work/docroot/app" "$work/app/app"; chmod +x "$work/app/app"
    printf '<?xml version="1.0" encoding="utf-8"?>\r\n<config>\r\n  <versionCode>2</versionCode>\r\n  <runCommand>app</runCommand>\r\n</config>\r\n' \
        > "$work/app/state.xml"
    local l=() b=() c=() t0
    for _ in $(seq "$((rounds * 3))"); do
        t0=$(now)
        env -u DISPLAY -u QT_QPA_PLATFORM "$work/app/quillmoth-launcher" --check >/dev/null ||
            { echo "--check failed" >&2; exit 1; }
        l+=("$(echo "$(now) - $t0" | bc)")
        t0=$(now)
        env -u DISPLAY -u QT_QPA_PLATFORM "$build/bench/bare_check" "$(url version.xml)" >/dev/null ||
            { echo "the bare check failed" >&2; exit 1; }
        b+=("$(echo "$(now) - $t0" | bc)")
        t0=$(now)
        fetch version.xml "$work/version.xml"
        c+=("$(echo "$(now) - $t0" | bc)")
    done
    echo "$(printf '%s\n' "${l[@]}" | median) $(printf '%s\n' "${b[@]}" | median) $(printf '%s\n' "${c[@]}" | median)"
}

# blocks: a 256 MiB file published with its block index; version 1 of it installed, and
# version 2 changed three ways (1 MiB in the middle, 4 KiB inserted at the start, every byte).
# Per case --update against curl fetching the whole file followed by a sync of it; with the
# bytes nginx sent for the file and its index ($bytes_sent) and the launcher's peak RSS. One
# line per case: "case launcher_s curl_sync_s curl_s file_bytes index_bytes peak_kib
# floor_s fair_s", the floor being the new file copied from memory, hashed and flushed, and
# the fair peer curl with a sync and the SHA-256 of what it fetched.
blocks() {
    local mib=1048576 size=$((256 * 1048576)) rel="$work/release" case t0 l c cs sent peak f fair index
    head -c $size /dev/urandom > "$work/old.bin"
    echo bench > "$work/whats-new.txt"
    for case in middle inserted every-byte every-byte-no-index; do
        rm -rf "$rel"; mkdir -p "$rel"; cp "$work/docroot/app" "$rel/app"; chmod +x "$rel/app"
        case $case in
        middle) { head -c $((128 * mib)) "$work/old.bin"; head -c $mib /dev/urandom
                  tail -c +$((129 * mib + 1)) "$work/old.bin"; } > "$rel/big.bin" ;;
        inserted) { head -c 4096 /dev/urandom; cat "$work/old.bin"; } > "$rel/big.bin" ;;
        every-byte*) head -c $size /dev/urandom > "$rel/big.bin" ;;
        esac
        local min=1048576; [ "$case" = every-byte-no-index ] && min=-1
        "$build/quillmoth-publish" manifest --folder "$rel" --url-prefix /blocks/ --version-code 2 --blocks-min $min \
            --whats-new "$work/whats-new.txt" --run-command app --os "$os" --platform "$platform" \
            --output "$work/docroot/version.xml" >/dev/null
        rm -rf "$work/docroot/blocks"; cp -r "$rel" "$work/docroot/blocks"
        l=(); c=(); cs=(); sent=(); peak=(); f=(); fair=()
        for _ in $(seq "$rounds"); do
            fresh_install; cp "$work/docroot/app" "$work/old.bin" "$work/app/"; mv "$work/app/old.bin" "$work/app/big.bin"
            printf '<?xml version="1.0" encoding="utf-8"?>\r\n<config>\r\n  <versionCode>1</versionCode>\r\n  <runCommand>app</runCommand>\r\n</config>\r\n' \
                > "$work/app/state.xml"
            sync
            : > "$work/nginx-access.log"
            t0=$(now)
            timeout 300 /usr/bin/time -f %M -o "$work/peak" "$work/app/quillmoth-launcher" --update >/dev/null 2>&1 || true
            l+=("$(echo "$(now) - $t0" | bc)"); peak+=("$(cat "$work/peak")")
            cmp -s "$work/app/big.bin" "$rel/big.bin" || { echo "block update failed:" >&2; cat "$work/app"/log_* >&2; exit 1; }
            sent+=("$(grep '"GET /blocks/big.bin HTTP' "$work/nginx-access.log" | sed 's/.* sent=//' | awk '{s += $1} END {print s + 0}')")
            rm -rf "$work/curl"; mkdir -p "$work/curl"
            sync
            t0=$(now)
            curl -sf --cacert "$work/pki/ca.pem" -o "$work/curl/big.bin" "$(url blocks/big.bin)"
            c+=("$(echo "$(now) - $t0" | bc)")
            sync "$work/curl/big.bin"
            cs+=("$(echo "$(now) - $t0" | bc)")
            # The fair peer checks what it fetched against its digest, as the launcher does.
            openssl dgst -sha256 "$work/curl/big.bin" >/dev/null
            fair+=("$(echo "$(now) - $t0" | bc)")
            # The floor of any updater that checks what it installs and makes it durable:
            # the new file written from memory, its SHA-256, and its flush; no network.
            rm -f "$work/curl/big.bin"; sync
            t0=$(now)
            cp --reflink=never "$rel/big.bin" "$work/curl/big.bin"
            openssl dgst -sha256 "$work/curl/big.bin" >/dev/null
            sync "$work/curl/big.bin"
            f+=("$(echo "$(now) - $t0" | bc)")
        done
        index=$(grep '"GET /blocks/big.bin.blocks HTTP' "$work/nginx-access.log" | sed 's/.* sent=//' | head -1 || true)
        echo "$case $(printf '%s\n' "${l[@]}" | median) $(printf '%s\n' "${cs[@]}" | median)" \
             "$(printf '%s\n' "${c[@]}" | median) $(printf '%s\n' "${sent[@]}" | median) ${index:--}" \
             "$(printf '%s\n' "${peak[@]}" | median) $(printf '%s\n' "${f[@]}" | median)" \
             "$(printf '%s\n' "${fair[@]}" | median)"
    done
}
# blocks_rows: the lines of blocks() as rows of the table.
blocks_rows() {
    local case l cs c sent index peak floor fair goal what
    while read -r case l cs c sent index peak floor fair; do
        case $case in
        middle) what="1 MiB changed in the middle"; goal="≤ 2 MiB + the index; ≤ 0.4 x" ;;
        inserted) what="4 KiB inserted at the start"; goal="≤ 1 MiB + the index; ≤ 0.4 x" ;;
        every-byte) what="every byte changed"; goal="≤ 1.02 x the file + the index; ≤ 1.1 x" ;;
        every-byte-no-index) what="every byte changed, published without an index"; goal="(the same update without the scan)"; index=- ;;
        esac
        printf '| block update, 256 MiB, %s | %.3f s; %s bytes sent + index %s; peak RSS %s KiB | curl of the whole file with a sync %.3f s (without %.3f s; with its SHA-256 %.3f s); floor %.3f s | %.2f x; %.2f x the fair peer; the floor %.2f x | %s |\n' \
            "$what" "$l" "$sent" "$index" "$peak" "$cs" "$c" "$fair" "$floor" "$(ratio "$l" "$cs")" "$(ratio "$l" "$fair")" "$(ratio "$floor" "$cs")" "$goal"
    done
}

if [ -n "${ONLY:-}" ]; then # one row while working on it: ONLY=many|start|update256
    case $ONLY in
    many) many ;; start) start ;; check) check ;; update256) update 256 "$rounds" ;; hostile) hostile ;; big) big ;;
    bodies) bodies ;; blocks) blocks | blocks_rows ;;
    esac
    exit 0
fi
read -r bare reading < <("$build/bench/bench_manifest" | awk '/bare QDomDocument/ {b=$(NF-1)} /manifest reading/ {r=$(NF-1)} END {print b, r}')
read -r us uc ums umc usd <<<"$(update 1 $((rounds * 3)))" # small and noisy: more rounds
read -r ul ulc uml umlc uld <<<"$(update 512 "$rounds")"
read -r ss sc sb <<<"$(start)"
read -r ks kb kc <<<"$(check)"
read -r hl hlc _ _ hld <<<"$(update 512 "$rounds" signed)"
read -r ml mu mc mcs <<<"$(many)"
read -r vl vlc _ _ vld <<<"$(update 256 "$rounds")"
read -r hn hh hf hd <<<"$(hostile)"
block_rows=$(blocks | blocks_rows)
hostile_bodies=$(bodies)
bs=$(big)
read -r sha_openssl sha_sodium sha_qt < <("$build/bench/bench_sha256" | sed 's/[^0-9 ]//g' | awk '{print $(NF-2), $(NF-1), $NF}')

printf '\n%s, %s cores; medians of %s rounds (1 MiB update and start: %s); nginx over TLS on loopback\n\n' \
    "$(date -u +%Y-%m-%d)" "$(nproc)" "$rounds" "$((rounds * 3))"
printf '| Benchmark | Launcher | Peer | Ratio | Goal |\n|---|---|---|---|---|\n'
printf '| manifest of 10,000 files | %.1f ms | bare QDomDocument parse %.1f ms | %+.0f %% | under +20 %% |\n' \
    "$reading" "$bare" "$(echo "($(ratio "$reading" "$bare") - 1) * 100" | bc -l)"
printf '| update, 1 MiB package | %.3f s | curl %.3f s; with a flush %.3f s | %.2f x; %.2f x | at most 1.10 x |\n' \
    "$us" "$uc" "$usd" "$(ratio "$us" "$uc")" "$(ratio "$us" "$usd")"
printf '| update, 512 MiB package | %.3f s | curl %.3f s; with a flush %.3f s | %.2f x; %.2f x | at most 1.10 x |\n' \
    "$ul" "$ulc" "$uld" "$(ratio "$ul" "$ulc")" "$(ratio "$ul" "$uld")"
printf '| update, 512 MiB package, SHA-256 pinned and signed | %.3f s | curl without hashing %.3f s; with a flush %.3f s | %.2f x; %.2f x | at most 1.15 x |\n' \
    "$hl" "$hlc" "$hld" "$(ratio "$hl" "$hlc")" "$(ratio "$hl" "$hld")"
printf '| SHA-256 of 64 KiB pieces | OpenSSL %s MB/s | libsodium %s MB/s, Qt %s MB/s | | the fastest |\n' \
    "$sha_openssl" "$sha_sodium" "$sha_qt"
printf '| nothing to update, start to application start | %.3f s | bare Qt Widgets program with a tray icon %.3f s; curl of version.xml %.3f s | %.2f x; %.2f x | at most 1.0 x the bare program |\n' \
    "$ss" "$sb" "$sc" "$(ratio "$ss" "$sb")" "$(ratio "$ss" "$sc")"
printf '| --check, nothing to update | %.3f s | bare QtCore + Network + Xml program %.3f s; curl of version.xml %.3f s | %.2f x; %.2f x | at most 1.1 x the bare program |\n' \
    "$ks" "$kb" "$kc" "$(ratio "$ks" "$kb")" "$(ratio "$ks" "$kc")"
printf '| update, 500 files of 16 KiB | window %.3f s; --update %.3f s | one curl process, one connection %.3f s; with sync %.3f s | %.2f x; --update %.2f x; %.2f x with sync | at most 1.5 x |\n' \
    "$ml" "$mu" "$mc" "$mcs" "$(ratio "$ml" "$mc")" "$(ratio "$mu" "$mc")" "$(ratio "$mu" "$mcs")"
printf '| update, 256 MiB package | %.3f s | curl %.3f s; with a flush %.3f s | %.2f x; %.2f x | at most 1.0 x |\n' \
    "$vl" "$vlc" "$vld" "$(ratio "$vl" "$vlc")" "$(ratio "$vl" "$vld")"
printf '| update, one 2.5 GiB file, byte for byte | %.1f s | | | completes |\n' "$bs"
printf '%s\n' "$block_rows"
printf '| peak RSS, a 200 MiB manifest refused | %d KiB | nothing to update %d KiB | growth %d KiB | flat |\n' \
    "$hh" "$hn" "$((hh - hn))"
if [ "$hd" != - ]; then
    printf '| peak RSS, 400 MiB download onto a full 64 MiB tmpfs | %d KiB | free disk %d KiB | growth %d KiB | at most 4,096 KiB |\n' \
        "$hd" "$hf" "$((hd - hf))"
else
    printf '| peak RSS, 400 MiB download onto a full tmpfs | skipped | | | needs root to mount a tmpfs |\n'
fi
printf '| peak RSS, 1 MiB / 512 MiB update | %d / %d KiB | curl %d / %d KiB | growth %d KiB | growth at most 4,096 KiB |\n' \
    "$ums" "$uml" "$umc" "$umlc" "$((uml - ums))"

# Hostile answers, each ended by the launcher; the peer is the run with nothing to update.
printf '\nHostile answers (big.bin pinned at 40 MiB; the signature case in the build that trusts keys):\n\n'
printf '| Answer | Peak RSS | Largest staged file seen | The server sent | It kept at it for |\n|---|---|---|---|---|\n'
while read -r case peak staged sent seconds; do
    printf '| %s | %d KiB (+%d) | %s bytes | %s bytes | %s s |\n' "$case" "$peak" "$((peak - hn))" "$staged" "${sent:--}" "${seconds:--}"
done <<<"$hostile_bodies"
