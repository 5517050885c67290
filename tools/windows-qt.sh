#!/usr/bin/env bash
# Prints the prefix of a static Qt 6.4.2 for Windows, unpacked (or, without the archive,
# built) once into build-toolchains/.
#   tools/windows-qt.sh x86_64|i686
# The archives come from ../shared/toolchains when they are there; otherwise the recipe
# tools/build-qt6-windows.sh builds the same Qt from Debian's qt6-base source (about 35 min).
set -euo pipefail
cd "$(dirname "$0")/.."
arch=${1:?usage: windows-qt.sh x86_64|i686}
prefix=$(pwd)/build-toolchains/qt6-windows-$arch
if [ ! -f "$prefix/lib/cmake/Qt6/Qt6Config.cmake" ]; then
    archive=${QUILLMOTH_TOOLCHAINS:-../shared/toolchains}/qt6-windows-$arch.tar.xz
    rm -rf "$prefix"; mkdir -p build-toolchains
    if [ -f "$archive" ]; then
        # The archive holds one folder, qt6-windows-<arch>: the prefix.
        tar -C build-toolchains -xJf "$archive"
        [ -f "$prefix/lib/cmake/Qt6/Qt6Config.cmake" ] || { echo "no Qt in $archive" >&2; exit 1; }
    else
        bash tools/build-qt6-windows.sh "$arch" "$prefix" >&2
    fi
fi
echo "$prefix"
