#!/usr/bin/env bash
# The load row: what a fleet's checks cost the release host. N silent --check runs,
# CONCURRENCY at a time (each in a folder of its own, up to date), against one nginx serving
# the signed manifest of a release of 2,001 files with the server block `quillmoth-publish
# nginx` prints. Three phases of N runs each: every folder keeping the manifest it read (each
# check a conditional one, answered 304), the kept manifest removed before every run (the
# manifest fetched whole, as version.xml.gz), and the same without version.xml.gz. Per phase:
# nginx's bytes sent per check (its access log's $bytes_sent, signature requests included),
# checks per second, the launcher's wall time per check, and nginx's CPU time per check (the
# utime and stime of the master and workers this script started, from /proc/<pid>/stat).
#   bench/load.sh [N [CONCURRENCY]]      defaults 2000 and 50 (also ONLY=load bench/report.sh)
#   ROWS=curl bench/load.sh [ROUNDS]     instead: one --check at a time against curl asking the
#                                        same nginx the same (default 15 rounds, interleaved)
# The launcher is the release build's that trusts the bench key (build-bench, configured for
# this run's port as report.sh does). LAUNCHER=path KEY=minisign.key PUBLISH=path instead run
# a built launcher that trusts that key and takes its port from QUILLMOTH_TEST_UPDATE_PORT
# (a test build's, e.g. build/e2e-signed-launcher/quillmoth-launcher with
# build/e2e-minisign/release.key). Not part of the test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
rows=${ROWS:-load}
[[ $rows =~ ^(load|curl)$ ]] || { echo "ROWS is load or curl" >&2; exit 2; }
if [ "$rows" = curl ]; then runs=${1:-15} concurrency=1; else runs=${1:-2000} concurrency=${2:-50}; fi
[[ $runs =~ ^[1-9][0-9]*$ && $concurrency =~ ^[1-9][0-9]*$ ]] || {
    echo "usage: bench/load.sh [N [CONCURRENCY]]" >&2; exit 2; }
[ "$concurrency" -le "$runs" ] || concurrency=$runs
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
port=${BENCH_PORT:-$(free_port)}
work=$(mktemp -d /tmp/quillmoth-load.XXXXXX)
chmod 755 "$work" # nginx workers read the docroot as another user
trap 'kill $(cat "$work/nginx.pid" 2>/dev/null) 2>/dev/null || true; [ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT

if [ -n "${LAUNCHER:-}" ]; then
    launcher=$LAUNCHER key=${KEY:?KEY names the minisign key the launcher trusts} publish=${PUBLISH:-build/quillmoth-publish}
    what="$launcher (its port from QUILLMOTH_TEST_UPDATE_PORT)"
else
    build=${BENCH_BUILD:-build-bench}
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLMOTH_TESTS=OFF -DQUILLMOTH_BENCH=ON \
          -DQUILLMOTH_UPDATE_HOST=localhost -DQUILLMOTH_UPDATE_PORT="$port" >/dev/null
    cmake --build "$build" --target quillmoth-publish bench-signed-launcher >/dev/null
    launcher="$build/bench-signed/quillmoth-launcher" key="$build/bench-minisign/release.key"
    publish="$build/quillmoth-publish" what="the release build's launcher that trusts the bench key"
fi
[ -x "$launcher" ] && [ -f "$key" ] && [ -x "$publish" ] || { echo "no launcher, key or publisher tool" >&2; exit 1; }

bash tests/support/mint-pki.sh "$work/pki" >/dev/null
export SSL_CERT_FILE="$work/pki/ca.pem" QUILLMOTH_TEST_UPDATE_PORT=$port XDG_RUNTIME_DIR="$work/runtime"
mkdir -m 700 "$work/runtime"

# The release: the application and 2,000 files of a few hundred bytes in ten folders.
setting() { grep -o "$1 \"[^\"]*" "$(dirname "$publish")/generated/launcher_settings/LauncherSettings.h" 2>/dev/null | cut -d'"' -f2; }
os=$(setting QUILLMOTH_MANIFEST_OS); platform=$(setting QUILLMOTH_MANIFEST_PLATFORM)
os=${os:-$(uname -s)} platform=${platform:-$(uname -m)}
rel="$work/release"; mkdir -p "$rel"
printf '#!/bin/sh\n' > "$rel/app"; chmod 755 "$rel/app"
for d in $(seq 0 9); do
    mkdir -p "$rel/data-$d"
    for i in $(seq 200); do head -c $((200 + RANDOM % 400)) /dev/urandom | base64 > "$rel/data-$d/file-$i.txt"; done
done
echo "The load release" > "$work/whats-new.txt"
"$publish" manifest --folder "$rel" --url-prefix /v2/ --version-code 2 --whats-new "$work/whats-new.txt" \
    --run-command app --os "$os" --platform "$platform" --output "$work/docroot/version.xml" >/dev/null
minisign -S -s "$key" -m "$work/docroot/version.xml" </dev/null >/dev/null
manifest_bytes=$(stat -c %s "$work/docroot/version.xml") gz_bytes=$(stat -c %s "$work/docroot/version.xml.gz")

"$publish" nginx --docroot "$work/docroot" --server-name localhost --listen "127.0.0.1:$port" \
    --certificate "$work/pki/localhost.pem" --certificate-key "$work/pki/localhost.key" > "$work/release-host.conf"
cat > "$work/nginx.conf" <<CONF
worker_processes auto;
user $(id -un) $(id -gn);
pid $work/nginx.pid;
error_log $work/nginx-error.log warn;
events { worker_connections 1024; }
http {
    log_format load '\$status \$bytes_sent "\$request"';
    access_log $work/access.log load;
    client_body_temp_path $work/tmp-body;
    proxy_temp_path $work/tmp-proxy;
    fastcgi_temp_path $work/tmp-fastcgi;
    uwsgi_temp_path $work/tmp-uwsgi;
    scgi_temp_path $work/tmp-scgi;
    default_type application/octet-stream;
    include $work/release-host.conf;
}
CONF
nginx -c "$work/nginx.conf" -g 'daemon on;'
for _ in $(seq 100); do [ -s "$work/nginx.pid" ] && break; sleep 0.1; done

# The folders, each with the launcher and version 2 installed.
for s in $(seq "$concurrency"); do
    mkdir -p "$work/apps/$s"
    cp -l "$launcher" "$work/apps/$s/quillmoth-launcher" 2>/dev/null || cp "$launcher" "$work/apps/$s/"
    printf '<?xml version="1.0" encoding="utf-8"?>\r\n<config>\r\n  <versionCode>2</versionCode>\r\n  <runCommand>app</runCommand>\r\n</config>\r\n' \
        > "$work/apps/$s/state.xml"
done

# nginx_cpu: the clock ticks nginx has used so far, its master's and its workers'.
nginx_cpu() {
    local master; master=$(cat "$work/nginx.pid")
    for stat in /proc/[0-9]*/stat; do
        # The fields after the command's name: state, ppid, ..., utime (14) and stime (15).
        local rest; rest=$(cat "$stat" 2>/dev/null) || continue
        local pid=${stat#/proc/}; pid=${pid%/stat}
        rest=${rest##*) }
        set -- $rest
        if [ "$pid" = "$master" ] || [ "$2" = "$master" ]; then echo $(( ${12} + ${13} )); fi
    done | awk '{s += $1} END {print s + 0}'
}

# slot S COUNT FRESH: COUNT checks in folder S one after the other, each one's microseconds
# appended to times-S; FRESH removes the kept manifest before each.
slot() {
    local dir="$work/apps/$1" i t0 code
    for i in $(seq "$2"); do
        [ "$3" = fresh ] && rm -f "$dir/quillmoth-update.manifest"
        t0=$EPOCHREALTIME
        code=0; "$dir/quillmoth-launcher" --check >/dev/null 2>"$work/err-$1" </dev/null || code=$?
        echo "$t0 $EPOCHREALTIME" | awk '{printf "%d\n", ($2 - $1) * 1e6}' >> "$work/times-$1"
        [ "$code" = 0 ] || { echo "check $i in folder $1 exited $code: $(cat "$work/err-$1")" >> "$work/failures"; return; }
    done
}

# phase NAME FRESH: N checks, CONCURRENCY at a time; prints the row's figures.
phase() {
    local s share extra t0 t1 cpu0 cpu1 ticks
    ticks=$(getconf CLK_TCK)
    rm -f "$work"/times-* "$work/failures"
    : > "$work/access.log"
    cpu0=$(nginx_cpu); t0=$EPOCHREALTIME
    share=$((runs / concurrency)) extra=$((runs % concurrency))
    for s in $(seq "$concurrency"); do
        slot "$s" $((share + (s <= extra ? 1 : 0))) "$2" &
    done
    wait
    t1=$EPOCHREALTIME; cpu1=$(nginx_cpu)
    [ ! -s "$work/failures" ] || { echo "$1:" >&2; head -3 "$work/failures" >&2; exit 1; }
    local done_runs; done_runs=$(cat "$work"/times-* | wc -l)
    local statuses; statuses=$(awk '$3 == "\"GET" && $4 == "/version.xml" {print $1}' "$work/access.log" | sort | uniq -c | awk '{printf "%s%s x %s", sep, $1, $2; sep=", "}')
    local bytes mean median
    bytes=$(awk '{s += $2} END {print s + 0}' "$work/access.log")
    read -r mean median < <(cat "$work"/times-* | sort -n | awk '{a[NR] = $1; s += $1} END {print s / NR, a[int((NR + 1) / 2)]}')
    awk -v runs="$done_runs" -v seconds="$(echo "$t1 - $t0" | bc -l)" -v cpu="$((cpu1 - cpu0))" -v hz="$ticks" \
        -v name="$1" -v statuses="$statuses" -v bytes="$bytes" -v mean="$mean" -v median="$median" 'BEGIN {
            printf "| %s | %s | %.0f | %.1f | %.1f ms (median %.1f ms) | %.2f ms |\n", name, statuses,
                bytes / runs, runs / seconds, mean / 1000, median / 1000, cpu * 1000 / hz / runs
        }'
}

# against_curl: one --check at a time against curl making the same requests of the same
# nginx, ROUNDS of each side interleaved; medians. Whole: the launcher's kept manifest
# removed first, curl fetching version.xml (gzip taken, as the launcher asks) and its
# signature over one connection. Conditional: the launcher keeping the manifest, curl asking
# with the ETag it saved (a 304 each).
against_curl() {
    local dir="$work/apps/1" c="$work/curl" i t0 l=() k=() w=() n=()
    local get=(curl -sf --cacert "$work/pki/ca.pem")
    mkdir -p "$c"
    "${get[@]}" --etag-save "$c/etag" -o /dev/null "https://localhost:$port/version.xml"
    for i in $(seq "$runs"); do
        rm -f "$dir/quillmoth-update.manifest"
        t0=$EPOCHREALTIME; "$dir/quillmoth-launcher" --check >/dev/null </dev/null
        l+=("$(echo "$EPOCHREALTIME - $t0" | bc)")
        t0=$EPOCHREALTIME
        "${get[@]}" --compressed -o "$c/version.xml" "https://localhost:$port/version.xml" \
            -o "$c/version.xml.minisig" "https://localhost:$port/version.xml.minisig"
        w+=("$(echo "$EPOCHREALTIME - $t0" | bc)")
        t0=$EPOCHREALTIME; "$dir/quillmoth-launcher" --check >/dev/null </dev/null
        k+=("$(echo "$EPOCHREALTIME - $t0" | bc)")
        t0=$EPOCHREALTIME
        "${get[@]}" --etag-compare "$c/etag" -o "$c/unchanged" "https://localhost:$port/version.xml"
        n+=("$(echo "$EPOCHREALTIME - $t0" | bc)")
    done
    cmp -s "$c/version.xml" "$work/docroot/version.xml" || { echo "curl did not fetch the manifest" >&2; exit 1; }
    median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
    local ml mw mk mn
    ml=$(median "${l[@]}") mw=$(median "${w[@]}") mk=$(median "${k[@]}") mn=$(median "${n[@]}")
    printf '\n%s, %s cores, load average %s; %s; a release of 2,001 files: version.xml %s bytes, version.xml.gz %s bytes; medians of %s rounds\n\n' \
        "$(date -u +%Y-%m-%d)" "$(nproc)" "$(cut -d' ' -f1-3 /proc/loadavg)" "$what" "$manifest_bytes" "$gz_bytes" "$runs"
    printf '| --check, nothing to update | Launcher | curl, the same requests | Ratio | Goal |\n|---|---|---|---|---|\n'
    printf '| whole (version.xml.gz and its signature) | %.3f s | %.3f s | %.2f x | at most 1.5 x |\n' "$ml" "$mw" "$(echo "$ml / $mw" | bc -l)"
    printf '| conditional (a 304) | %.3f s | %.3f s | %.2f x | at most 1.5 x |\n' "$mk" "$mn" "$(echo "$mk / $mn" | bc -l)"
}
if [ "$rows" = curl ]; then
    "$work/apps/1/quillmoth-launcher" --check >/dev/null
    against_curl
    exit 0
fi

# Each folder keeps the manifest once before the conditional phase.
for s in $(seq "$concurrency"); do "$work/apps/$s/quillmoth-launcher" --check >/dev/null; done

printf '\n%s, %s cores; %s checks, %s at a time; %s; a release of 2,001 files: version.xml %s bytes, version.xml.gz %s bytes\n\n' \
    "$(date -u +%Y-%m-%d)" "$(nproc)" "$runs" "$concurrency" "$what" "$manifest_bytes" "$gz_bytes"
printf '| Checks | Manifest answers (count x status) | nginx bytes sent per check | Checks per second | Launcher wall time per check | nginx CPU per check |\n|---|---|---|---|---|---|\n'
phase "conditional: each folder keeps the manifest" keep
phase "whole, gzip (version.xml.gz)" fresh
mv "$work/docroot/version.xml.gz" "$work/version.xml.gz.aside"
phase "whole, uncompressed" fresh
