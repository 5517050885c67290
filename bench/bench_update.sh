#!/usr/bin/env bash
# The launcher's whole update against curl fetching the same files, both from nginx over
# TLS on loopback, measured in one run; and the launcher's peak resident memory for a small
# and a large package. Goals: update time at most 1.10 x curl; peak memory for 512 MiB at
# most 4 MiB above that for 1 MiB.
#   bench/bench_update.sh [ROUNDS]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
rounds=${1:-3}
port=${BENCH_PORT:-18444}
work=$(mktemp -d /tmp/quillmoth-bench.XXXXXX)
chmod 755 "$work" # nginx workers read the docroot as another user
trap 'kill $(cat "$work/nginx.pid" 2>/dev/null) 2>/dev/null || true; [ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT

tools/install-deps.sh time bc
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLMOTH_TESTS=OFF -DQUILLMOTH_BENCH=OFF \
      -DQUILLMOTH_UPDATE_HOST=localhost -DQUILLMOTH_UPDATE_PORT="$port" >/dev/null
cmake --build build-bench --target quillmoth-launcher >/dev/null

bash tests/support/mint-pki.sh "$work/pki" >/dev/null
mkdir -p "$work/docroot"
sed -e "s|@STATE@|$work|g" -e "s|@PORT@|$port|g" -e "s|@PKI@|$work/pki|g" -e "s|@DOCROOT@|$work/docroot|g" \
    tests/e2e/nginx.conf.in > "$work/nginx.conf"
nginx -c "$work/nginx.conf" -g 'daemon on;'
mkdir -m 700 "$work/runtime"
export SSL_CERT_FILE="$work/pki/ca.pem" QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$work/runtime"

os=$(grep -o 'QUILLMOTH_MANIFEST_OS "[^"]*' build-bench/generated/launcher_settings/LauncherSettings.h | cut -d'"' -f2)
platform=$(grep -o 'QUILLMOTH_MANIFEST_PLATFORM "[^"]*' build-bench/generated/launcher_settings/LauncherSettings.h | cut -d'"' -f2)
printf '#!/bin/sh\nexit 0\n' > "$work/docroot/app"

median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# measure SIZE_MIB: prints "launcher_seconds curl_seconds launcher_peak_kib"
measure() {
    local mib=$1
    head -c $((mib * 1048576)) /dev/urandom > "$work/docroot/package.bin"
    cat > "$work/docroot/version.xml" <<XML
<?xml version="1.0" encoding="utf-8"?>
<currentVersion><versionCode>2</versionCode><date>today</date><whatsNew>bench</whatsNew>
<runCommand os="$os" platform="$platform">app</runCommand>
<files><file url="/app" name="app" exec="true"/><file url="/package.bin" name="package.bin"/></files>
</currentVersion>
XML
    local l=() c=() m=()
    for _ in $(seq "$rounds"); do
        local app="$work/app"; rm -rf "$app"; mkdir -p "$app"
        cp build-bench/quillmoth-launcher "$app/"
        local t0 t1
        t0=$(date +%s.%N)
        timeout 300 /usr/bin/time -f %M -o "$work/peak" "$app/quillmoth-launcher" >/dev/null 2>&1 || true
        t1=$(date +%s.%N)
        cmp -s "$app/package.bin" "$work/docroot/package.bin" || { echo "update failed:" >&2; cat "$app"/log_* >&2; exit 1; }
        l+=("$(echo "$t1 - $t0" | bc)"); m+=("$(cat "$work/peak")")
        rm -rf "$work/curl"; mkdir -p "$work/curl"
        t0=$(date +%s.%N)
        curl -s --cacert "$work/pki/ca.pem" -o "$work/curl/version.xml" "https://localhost:$port/version.xml"
        curl -s --cacert "$work/pki/ca.pem" -o "$work/curl/app" "https://localhost:$port/app"
        curl -s --cacert "$work/pki/ca.pem" -o "$work/curl/package.bin" "https://localhost:$port/package.bin"
        t1=$(date +%s.%N)
        c+=("$(echo "$t1 - $t0" | bc)")
    done
    echo "$(printf '%s\n' "${l[@]}" | median) $(printf '%s\n' "${c[@]}" | median) $(printf '%s\n' "${m[@]}" | median)"
}

read -r ls cs lm <<<"$(measure 1)"
read -r ll cl lM <<<"$(measure 512)"
printf '\nUpdate from nginx over TLS on loopback, median of %s rounds (curl: three fetches, one connection each)\n' "$rounds"
printf '| package | launcher | curl | ratio (goal <= 1.10) | launcher peak RSS |\n|---|---|---|---|---|\n'
printf '| 1 MiB | %.3f s | %.3f s | %.2f | %d KiB |\n' "$ls" "$cs" "$(echo "$ls / $cs" | bc -l)" "$lm"
printf '| 512 MiB | %.3f s | %.3f s | %.2f | %d KiB |\n' "$ll" "$cl" "$(echo "$ll / $cl" | bc -l)" "$lM"
printf 'Peak memory growth from 1 MiB to 512 MiB: %d KiB (goal <= 4096 KiB)\n' "$((lM - lm))"
