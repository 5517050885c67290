#!/usr/bin/env bash
# The WAN benchmark: the update server and the launcher in two network namespaces joined by a
# link with a set delay and bandwidth (a VDE hub and wirefilter: this kernel has no netem),
# nginx over TLS on one side, the launcher's silent --check and --update on the other, timed
# against curl round by round on the same link. Prints one table per link.
#   bench/wan.sh [ROUNDS [LONG_ROUNDS]]   medians of ROUNDS (default 3) for --check and the
#                                         block rows, of LONG_ROUNDS (default 1) for the rest
# LINKS="50/100 150/20" names the links as round-trip milliseconds / Mbit/s; ROWS picks rows
# (check many install big middle scattered); WAN_HTTP2=1 has nginx offer HTTP/2 as well, which
# the launcher (with more than one connection) and curl then use. Needs root (namespaces, tap
# devices).
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-3}
long_rounds=${2:-${LONG_ROUNDS:-1}}
links=${LINKS:-50/100 150/20}
rows=${ROWS:-check many install big middle scattered}
build=${BENCH_BUILD:-build-wan}
[ "$(id -u)" = 0 ] || { echo "bench/wan.sh needs root: it makes network namespaces and tap devices" >&2; exit 1; }
started=$(date +%s.%N)

# The link's two ends, in a benchmarking range (RFC 2544) that nothing else here routes; the
# names carry this run's pid, so teardown removes exactly what this run made.
server_ip=198.18.36.1 client_ip=198.18.36.2
srv=qmwan-srv-$$ cli=qmwan-cli-$$ stap=qmwS$$ ctap=qmwC$$
work=$(mktemp -d /tmp/quillmoth-wan.XXXXXX)
chmod 755 "$work" # nginx workers read the docroot as another user
made_ns=()
teardown() {
    set +e
    [ -s "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null
    [ -s "$work/wirefilter.pgid" ] && kill -- "-$(cat "$work/wirefilter.pgid")" 2>/dev/null
    [ -s "$work/vde.pid" ] && kill "$(cat "$work/vde.pid")" 2>/dev/null
    local i
    for i in $(seq 50); do # the namespaces go once their last process has
        kill -0 "$(cat "$work/nginx.pid" 2>/dev/null)" 2>/dev/null || break
        sleep 0.1
    done
    for ns in "${made_ns[@]}"; do ip netns del "$ns"; done
    [ -n "${KEEP:-}" ] || rm -rf "$work"
}
trap teardown EXIT

tools/install-deps.sh vde-switch vde-wirefilter bc time
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLMOTH_TESTS=OFF -DQUILLMOTH_BENCH=ON \
      -DQUILLMOTH_UPDATE_HOST=$server_ip -DQUILLMOTH_UPDATE_PORT=443 >/dev/null
cmake --build "$build" --target quillmoth-launcher quillmoth-publish bench-signed-launcher >/dev/null
# Releases are signed, as they are in the field: the launcher is the build that trusts the
# bench key, and fetches the manifest's signature too.
launcher="$build/bench-signed/quillmoth-launcher"
key="$build/bench-minisign/release.key"
[ -x "$launcher" ] || { echo "no $launcher (minisign missing at configure time?)" >&2; exit 1; }
bash tests/support/mint-pki.sh "$work/pki" "IP:$server_ip" >/dev/null

now() { date +%s.%N; }
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
med() { printf '%s\n' "$@" | median; }
in_cli() { ip netns exec "$cli" "$@"; }
# timed FILE CMD...: runs CMD in the client's namespace and appends its seconds to FILE; the
# clock is read inside the namespace, so entering it is not counted.
timed() {
    local out=$1; shift
    in_cli bash -c 't0=$(date +%s.%N); "$@" >/dev/null 2>&1; rc=$?; echo "$(date +%s.%N) - $t0" | bc; exit $rc' _ "$@" >> "$out"
}

# link RTT_MS MBIT: the two namespaces, a tap in each, a hub on the server's tap and a
# wirefilter between the hub and the client's tap, delaying each direction by half the round
# trip and holding each to the bandwidth.
link_up() {
    local rtt=$1 mbit=$2
    ip netns add "$srv"; made_ns+=("$srv")
    ip netns add "$cli"; made_ns+=("$cli")
    ip netns exec "$srv" ip link set lo up
    ip netns exec "$cli" ip link set lo up
    ip netns exec "$srv" ip tuntap add dev "$stap" mode tap
    ip netns exec "$cli" ip tuntap add dev "$ctap" mode tap
    ip netns exec "$srv" ip addr add "$server_ip/30" dev "$stap"
    ip netns exec "$cli" ip addr add "$client_ip/30" dev "$ctap"
    ip netns exec "$srv" ip link set "$stap" up
    ip netns exec "$cli" ip link set "$ctap" up
    mkdir -p "$work/hub"
    ip netns exec "$srv" vde_switch --daemon --hub --tap "$stap" --sock "$work/hub" \
        --pidfile "$work/vde.pid" </dev/null >"$work/vde.log" 2>&1
    for _ in $(seq 50); do [ -S "$work/hub/ctl" ] && break; sleep 0.1; done
    # wirefilter reads commands on its standard input: a bounded sleep holds it open, and the
    # process group is ended at teardown. The channel holds twice the bandwidth-delay product.
    local bw=$((mbit * 125000)) buf=$((mbit * 125000 * rtt * 2 / 1000))
    setsid bash -c "sleep 14400 | ip netns exec $cli wirefilter -v $work/hub:tap://$ctap -d $((rtt / 2)) -b $bw -c $buf" \
        </dev/null >"$work/wirefilter.log" 2>&1 &
    echo $! > "$work/wirefilter.pgid"
    ip netns exec "$srv" ip neigh replace "$client_ip" lladdr "$(ip netns exec "$cli" cat /sys/class/net/"$ctap"/address)" dev "$stap"
    ip netns exec "$cli" ip neigh replace "$server_ip" lladdr "$(ip netns exec "$srv" cat /sys/class/net/"$stap"/address)" dev "$ctap"
}
link_down() {
    kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
    kill -- "-$(cat "$work/wirefilter.pgid")" 2>/dev/null || true
    kill "$(cat "$work/vde.pid")" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$(cat "$work/nginx.pid" 2>/dev/null)" 2>/dev/null || break; sleep 0.1; done
    rm -f "$work/nginx.pid" "$work/wirefilter.pgid" "$work/vde.pid"
    for ns in "${made_ns[@]}"; do ip netns del "$ns"; done
    made_ns=()
}

nginx_up() {
    mkdir -p "$work/docroot"
    local http2=""; [ -n "${WAN_HTTP2:-}" ] && http2=" http2"
    cat > "$work/nginx.conf" <<CONF
worker_processes 2;
user $(id -un) $(id -gn);
pid $work/nginx.pid;
error_log $work/nginx-error.log warn;
events { worker_connections 256; }
http {
    log_format wan '\$remote_addr "\$request" \$status conn=\$connection n=\$connection_requests '
                   'resumed=\$ssl_session_reused range="\$http_range" sent=\$bytes_sent';
    access_log $work/nginx-access.log wan;
    client_body_temp_path $work/tmp-body;
    proxy_temp_path $work/tmp-proxy;
    fastcgi_temp_path $work/tmp-fastcgi;
    uwsgi_temp_path $work/tmp-uwsgi;
    scgi_temp_path $work/tmp-scgi;
    types { application/xml xml; }
    default_type application/octet-stream;
    sendfile on;
    server {
        listen $server_ip:443 ssl$http2;
        ssl_certificate $work/pki/localhost.pem;
        ssl_certificate_key $work/pki/localhost.key;
        ssl_protocols TLSv1.2 TLSv1.3;
        root $work/docroot;
    }
}
CONF
    ip netns exec "$srv" nginx -c "$work/nginx.conf" -g 'daemon on;'
    for _ in $(seq 100); do
        in_cli curl -s --cacert "$work/pki/ca.pem" -o /dev/null "https://$server_ip/" && break; sleep 0.1
    done
}

# measure_link: the round trip (TCP handshakes, idle link) and the bandwidth a transfer of about
# four seconds really gets. Prints "rtt_seconds mbit".
measure_link() {
    local mbit=$1 r=() bytes=$(($1 * 125000 * 4))
    head -c "$bytes" /dev/urandom > "$work/docroot/probe.bin"
    for _ in $(seq 7); do
        r+=("$(in_cli curl -s --cacert "$work/pki/ca.pem" -o /dev/null -w '%{time_connect}' "https://$server_ip/")")
    done
    local speed
    speed=$(in_cli curl -s --cacert "$work/pki/ca.pem" -o /dev/null -w '%{speed_download}' "https://$server_ip/probe.bin")
    rm -f "$work/docroot/probe.bin"
    echo "$(med "${r[@]}") $(echo "$speed * 8 / 1000000" | bc -l)"
}

setting() { grep -o "$1 \"[^\"]*" "$build/generated/launcher_settings/LauncherSettings.h" | cut -d'"' -f2; }
os=$(setting QUILLMOTH_MANIFEST_OS)
platform=$(setting QUILLMOTH_MANIFEST_PLATFORM)
mib=1048576
state_xml() { # the installed version's state
    printf '<?xml version="1.0" encoding="utf-8"?>\r\n<config>\r\n  <versionCode>%s</versionCode>\r\n  <runCommand>app</runCommand>\r\n</config>\r\n' "$1"
}

# release KIND: version 2 of a release in $work/rel, published, signed and laid out in the
# docroot under /r/; the old version (where there is one) in $work/old.
release() {
    rm -rf "$work/rel" "$work/old" "$work/docroot/r" "$work/docroot/version.xml"*
    mkdir -p "$work/rel" "$work/old"
    printf '#!/bin/sh\nexit 0\n' > "$work/rel/app"; chmod +x "$work/rel/app"
    local i
    case $1 in
    check) head -c $mib /dev/urandom > "$work/rel/data.bin" ;;
    many) for i in $(seq 500); do head -c 16384 /dev/urandom > "$work/rel/f$i.bin"; done ;;
    install) # 200 MB in 2,000 files of sizes from 4 KB to 196 KB, and the application
        mkdir -p "$work/rel/data"
        python3 - "$work/rel/data" <<'PY'
import os, sys
d = sys.argv[1]
sizes = [4000 + (i * 37 % 49) * 4000 for i in range(2000)]
sizes[-1] += 200_000_000 - sum(sizes)
for i, s in enumerate(sizes):
    with open(os.path.join(d, f"d{i:04}.bin"), "wb") as f:
        f.write(os.urandom(s))
PY
        ;;
    big) cp "$work/base.bin" "$work/rel/big.bin" ;;
    middle | scattered)
        cp "$work/base.bin" "$work/old/big.bin"; cp "$work/rel/app" "$work/old/app"
        cp "$work/base.bin" "$work/rel/big.bin"
        if [ "$1" = middle ]; then
            head -c $mib /dev/urandom | dd of="$work/rel/big.bin" bs=$mib seek=128 conv=notrunc status=none
        else # 64 changes of 16 KiB, one in each 4 MiB, at shifting offsets within it
            for i in $(seq 0 63); do
                head -c 16384 /dev/urandom |
                    dd of="$work/rel/big.bin" bs=16384 seek=$((i * 256 + (i * 53) % 240)) conv=notrunc status=none
            done
        fi ;;
    esac
    echo bench > "$work/whats-new.txt"
    "$build/quillmoth-publish" manifest --folder "$work/rel" --url-prefix /r/ --version-code 2 \
        --whats-new "$work/whats-new.txt" --run-command app --os "$os" --platform "$platform" \
        --output "$work/docroot/version.xml" --copy-to "$work/docroot" >/dev/null
    minisign -S -s "$key" -m "$work/docroot/version.xml" </dev/null >/dev/null
}

# lay_out KIND: the application folder as the launcher finds it before the run.
lay_out() {
    rm -rf "$work/app"; mkdir -p "$work/app"; cp "$launcher" "$work/app/"
    case $1 in
    check) cp -a "$work/rel/." "$work/app/"; rm -f "$work/app"/*.blocks; state_xml 2 > "$work/app/state.xml" ;;
    middle | scattered) cp -a "$work/old/." "$work/app/"; state_xml 1 > "$work/app/state.xml" ;;
    esac
}

# The nginx log of one run: its connections, requests and bytes sent.
log_figures() { awk '{for (i = 1; i <= NF; i++) if ($i ~ /^conn=/) c[$i] = 1; else if ($i ~ /^sent=/) s += substr($i, 6)}
                    END {print length(c), NR, s + 0}' "$work/nginx-access.log"; }

# curl_config MODE: a curl config making the launcher's requests of the last run (from the
# nginx log), one transfer each; MODE multirange joins all ranges of one file into one request.
curl_config() {
    local url="https://$server_ip" n=0 method path range
    rm -rf "$work/curl"; mkdir -p "$work/curl"
    local -A ranges=()
    while read -r method path range; do
        [ "$method" = GET ] || continue
        [ "$range" = - ] && range=""
        if [ "$1" = multirange ] && [ -n "$range" ]; then
            ranges[$path]+="${ranges[$path]:+,}$range"; continue
        fi
        transfer "$path" "$range"
    done < "$work/requests"
    for path in "${!ranges[@]}"; do transfer "$path" "${ranges[$path]}"; done
}
transfer() { # one transfer of a curl config; "next" between transfers, none after the last
    [ "$n" = 0 ] || echo next
    n=$((n + 1))
    printf 'url = "%s%s"\noutput = "%s/%d"\ncacert = "%s"\nfail\n' "$url" "$1" "$work/curl" "$n" "$work/pki/ca.pem"
    [ -z "$2" ] || printf 'range = "%s"\n' "$2"
}
requests_of_log() { # "METHOD PATH RANGE" per request, the range without its unit
    sed -n 's/^[^"]*"\([A-Z]*\) \([^ ]*\) HTTP[^"]*".* range="\(bytes=\)\{0,1\}\([^"]*\)".*/\1 \2 \4/p' "$work/nginx-access.log"
}

# run_row KIND RTT_S MBIT ROUNDS: one row, the launcher and its peers interleaved round by
# round. Prints the row's figures as "name value" lines into $work/row.
run_row() {
    local kind=$1 rtt=$2 mbit=$3 n=$4 mode=--update peer2=parallel
    case $kind in check) mode=--check peer2= ;; middle | scattered) peer2=multirange ;; big) peer2= ;; esac
    release "$kind"
    rm -f "$work"/t.* "$work"/fig.*
    local r
    for r in $(seq "$n"); do
        lay_out "$kind"; sync
        : > "$work/nginx-access.log"
        timed "$work/t.launcher" env -u DISPLAY -u QT_QPA_PLATFORM timeout 1200 "$work/app/quillmoth-launcher" "$mode" ||
            { echo "the launcher's $mode failed ($kind):" >&2; cat "$work/app"/log_* >&2; exit 1; }
        if [ "$mode" = --update ]; then
            (cd "$work/rel" && find . -type f ! -name '*.blocks' -exec cmp -s {} "$work/app/{}" \; -o -type f ! -name '*.blocks' -print) |
                grep -q . && { echo "the update left files unlike the release's ($kind):" >&2; cat "$work/app"/log_* >&2; exit 1; }
        fi
        log_figures >> "$work/fig.launcher"
        if [ "$r" = 1 ]; then
            requests_of_log > "$work/requests"
            curl_config single > "$work/curl-single.cfg"
            [ "$peer2" = multirange ] && curl_config multirange > "$work/curl-peer2.cfg"
            [ "$peer2" = parallel ] && cp "$work/curl-single.cfg" "$work/curl-peer2.cfg"
        fi
        local extra=() cfg
        for cfg in single ${peer2:+peer2}; do
            extra=(); [ "$cfg$peer2" = peer2parallel ] && extra=(--parallel --parallel-max 8)
            [ "$cfg" = peer2 ] && cfg=peer2
            rm -rf "$work/curl"; mkdir -p "$work/curl"; sync
            : > "$work/nginx-access.log"
            if [ "$mode" = --update ]; then
                timed "$work/t.$cfg" bash -c 'curl -s "${@:2}" -K "$1" && sync -f "$(dirname "$1")/curl"' _ \
                    "$work/curl-$cfg.cfg" "${extra[@]}" || { echo "curl ($cfg) failed ($kind)" >&2; exit 1; }
            else
                timed "$work/t.$cfg" curl -s "${extra[@]}" -K "$work/curl-$cfg.cfg" || { echo "curl failed ($kind)" >&2; exit 1; }
            fi
            log_figures >> "$work/fig.$cfg"
        done
        if [ "$peer2" = multirange ]; then # the block build's floor: the new file copied, hashed, flushed
            rm -rf "$work/floor"; mkdir -p "$work/floor"; sync
            local t0; t0=$(now)
            cp --reflink=never "$work/rel/big.bin" "$work/floor/big.bin"
            openssl dgst -sha256 "$work/floor/big.bin" >/dev/null
            sync -f "$work/floor/big.bin"
            echo "$(now) - $t0" | bc >> "$work/t.floor"
        fi
    done
    local c q s
    read -r c q s <<<"$(sort -k3,3n "$work/fig.launcher" | awk '{a[NR]=$0} END {print a[int((NR+1)/2)]}')"
    {
        echo "launcher $(med $(cat "$work/t.launcher"))"
        echo "single $(med $(cat "$work/t.single"))"
        [ -n "$peer2" ] && echo "peer2 $(med $(cat "$work/t.peer2"))"
        [ -f "$work/t.floor" ] && echo "floor $(med $(cat "$work/t.floor"))"
        echo "conns $c"; echo "reqs $q"; echo "sent $s"
        echo "curl_conns $(awk 'NR == 1 {print $1}' "$work/fig.single")"
        [ -n "$peer2" ] && echo "peer2_conns $(awk 'NR == 1 {print $1}' "$work/fig.peer2")"
        # the limit: the bytes over the bandwidth, and the round trips of a TLS 1.3 connection
        # (TCP's handshake, TLS's, the first request)
        echo "limit $(echo "$s * 8 / ($mbit * 1000000) + 3 * $rtt" | bc -l)"
        echo "rounds $n"
    } > "$work/row"
}
fig() { awk -v k="$1" '$1 == k {print $2}' "$work/row"; }

if [[ " $rows " = *" big "* || " $rows " = *" middle "* || " $rows " = *" scattered "* ]]; then
    head -c $((256 * mib)) /dev/urandom > "$work/base.bin"
fi
export SSL_CERT_FILE="$work/pki/ca.pem"
mkdir -m 700 "$work/runtime"; export XDG_RUNTIME_DIR="$work/runtime"

for l in $links; do
    rtt_ms=${l%/*} mbit=${l#*/}
    link_up "$rtt_ms" "$mbit"
    nginx_up
    read -r got_rtt got_mbit <<<"$(measure_link "$mbit")"
    rtt=$(echo "$rtt_ms / 1000" | bc -l)
    printf '\nLink %s ms / %s Mbit/s: round trip measured %.1f ms (TCP connect), goodput %.1f Mbit/s over TLS; nginx with%s HTTP/2; %s, %s cores, %s; started %s UTC\n\n' \
        "$rtt_ms" "$mbit" "$(echo "$got_rtt * 1000" | bc -l)" "$got_mbit" "$([ -n "${WAN_HTTP2:-}" ] || echo out)" "$(uname -r)" "$(nproc)" \
        "$(ip netns exec "$cli" cat /proc/sys/net/ipv4/tcp_congestion_control)" "$(date -u '+%Y-%m-%d %H:%M')"
    printf '| Row | Rounds | Launcher | curl, one connection | curl, 8 in parallel / one multi-range request | Block floor | The link'"'"'s limit | Launcher / limit | nginx saw (launcher) |\n'
    printf '|---|---|---|---|---|---|---|---|---|\n'
    for kind in $rows; do
        n=$rounds
        case $kind in many | install | big) n=$long_rounds ;; esac
        run_row "$kind" "$rtt" "$mbit" "$n"
        case $kind in
        check) what="\`--check\`, nothing to update" ;;
        many) what="500 files of 16 KiB" ;;
        install) what="fresh install, 2,001 files, 200 MB" ;;
        big) what="one 256 MiB file" ;;
        middle) what="block-level, 1 MiB changed in one place of 256 MiB" ;;
        scattered) what="block-level, 64 changes of 16 KiB in 256 MiB" ;;
        esac
        p2=$(fig peer2); fl=$(fig floor)
        printf '| %s | %s | %.3f s | %.3f s (%s conn.) | %s | %s | %.3f s | %.2f x | %s conn., %s requests, %s bytes |\n' \
            "$what" "$(fig rounds)" "$(fig launcher)" "$(fig single)" "$(fig curl_conns)" \
            "${p2:+$(printf '%.3f s (%s conn.)' "$p2" "$(fig peer2_conns)")}" "${fl:+$(printf '%.3f s' "$fl")}" \
            "$(fig limit)" "$(echo "$(fig launcher) / $(fig limit)" | bc -l)" \
            "$(fig conns)" "$(fig reqs)" "$(fig sent | sed ':a; s/\B[0-9]\{3\}\>/,&/; ta')"
    done
    link_down
done
printf '\nThe whole run took %.0f s.\n' "$(echo "$(now) - $started" | bc)"
