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
# The same archive as the machine's binary packages, asked for source packages, with lists
# and caches of its own so that the machine's package lists stay as they are.
cat /etc/apt/sources.list.d/*.sources 2>/dev/null | sed -e 's/^Types: deb$/Types: deb-src/' > "$work/src.sources"
grep -h '^deb ' /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null | sed -e 's/^deb /deb-src /' > "$work/src.list" || true
mkdir -p "$work/parts" "$work/lists/partial" "$work/cache/archives/partial"
cp "$work/src.sources" "$work/parts/src.sources"
apt_src=(-o Dir::Etc::sourcelist="$work/src.list" -o Dir::Etc::sourceparts="$work/parts"
         -o Dir::State::Lists="$work/lists" -o Dir::Cache="$work/cache")
(cd "$work" && apt-get "${apt_src[@]}" update -qq && apt-get "${apt_src[@]}" source --download-only libsodium) >&2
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
