#!/usr/bin/env bash
# Prints the prefix of a static libsodium for Windows (the signature checks), built once
# into build-toolchains/ from Debian's own libsodium source with Debian's mingw-w64. Debian
# ships no libsodium for mingw.
#   tools/windows-sodium.sh x86_64|i686      (about a minute)
set -euo pipefail
cd "$(dirname "$0")/.."
arch=${1:?usage: windows-sodium.sh x86_64|i686}
case "$arch" in i686|x86_64) ;; *) echo "arch must be i686 or x86_64" >&2; exit 2 ;; esac
prefix=$(pwd)/build-toolchains/libsodium-windows-$arch
if [ -f "$prefix/lib/libsodium.a" ]; then echo "$prefix"; exit 0; fi
work=$(mktemp -d /tmp/sodium-windows-build.XXXXXX)
trap 'rm -rf "$work"' EXIT
tools/debian-source.sh libsodium "$work"
tar -C "$work" -xzf "$work"/libsodium_1.0.18.orig.tar.gz
cd "$work"/libsodium-1.0.18
{
    ./autogen.sh -s
    ./configure --host="$arch-w64-mingw32" --prefix="$prefix" CC="$arch-w64-mingw32-gcc-posix" \
        --disable-shared --enable-static --enable-minimal --disable-ssp --disable-dependency-tracking
    make -j"$(nproc)"
    make install
} >"$work/build.log" 2>&1 || { tail -30 "$work/build.log" >&2; exit 1; }
echo "$prefix"
