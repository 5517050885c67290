#!/usr/bin/env bash
# Prints the prefix of a static libzstd for Windows (compressed copies and patches), built
# once into build-toolchains/ from Debian's own libzstd source with Debian's mingw-w64.
# Debian ships no libzstd for mingw.
#   tools/windows-zstd.sh x86_64|i686      (about a minute)
set -euo pipefail
cd "$(dirname "$0")/.."
arch=${1:?usage: windows-zstd.sh x86_64|i686}
case "$arch" in i686|x86_64) ;; *) echo "arch must be i686 or x86_64" >&2; exit 2 ;; esac
prefix=$(pwd)/build-toolchains/libzstd-windows-$arch
if [ -f "$prefix/lib/libzstd.a" ]; then echo "$prefix"; exit 0; fi
work=$(mktemp -d /tmp/zstd-windows-build.XXXXXX)
trap 'rm -rf "$work"' EXIT
tools/debian-source.sh libzstd "$work"
tar -C "$work" -xf "$(ls "$work"/libzstd_*.orig.tar.* | head -1)"
cd "$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'zstd*' -o -mindepth 1 -maxdepth 1 -type d -name 'libzstd*' | head -1)"
{
    # The library alone, without threads (the launcher decodes one stream per file).
    make -C lib -j"$(nproc)" libzstd.a CC="$arch-w64-mingw32-gcc-posix" AR="$arch-w64-mingw32-ar" \
        ZSTD_LEGACY_SUPPORT=0 ZSTD_MULTITHREAD_SUPPORT=0
    mkdir -p "$prefix/lib" "$prefix/include"
    cp lib/libzstd.a "$prefix/lib/"
    cp lib/zstd.h lib/zstd_errors.h lib/zdict.h "$prefix/include/"
} >"$work/build.log" 2>&1 || { tail -30 "$work/build.log" >&2; exit 1; }
echo "$prefix"
