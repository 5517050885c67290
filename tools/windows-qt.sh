#!/usr/bin/env bash
# Prints the prefix of a static Qt 6.4.2 for Windows, unpacked (or, without the archive,
# built) once into build-toolchains/.
#   tools/windows-qt.sh x86_64|i686
# The archives come from ../shared/toolchains when they are there; otherwise the recipe
# tools/build-qt6-windows.sh builds the same Qt from Debian's qt6-base source (about 35 min).
#   tools/windows-qt.sh --archives   succeeds when both archives are at hand
set -euo pipefail
cd "$(dirname "$0")/.."
# The archives: QUILLMOTH_TOOLCHAINS, else the shared folder beside the project's.
archive_of() {
    local dir
    for dir in ${QUILLMOTH_TOOLCHAINS:-} ../shared/toolchains /work/shared/toolchains; do
        [ -f "$dir/qt6-windows-$1.tar.xz" ] && { echo "$dir/qt6-windows-$1.tar.xz"; return 0; }
    done
    return 1
}
if [ "${1:-}" = --archives ]; then
    archive_of i686 >/dev/null && archive_of x86_64 >/dev/null
    exit
fi
arch=${1:?usage: windows-qt.sh x86_64|i686}
prefix=$(pwd)/build-toolchains/qt6-windows-$arch
if [ ! -f "$prefix/lib/cmake/Qt6/Qt6Config.cmake" ]; then
    archive=$(archive_of "$arch" || true)
    rm -rf "$prefix"; mkdir -p build-toolchains
    if [ -n "$archive" ]; then
        # The archive holds one folder, qt6-windows-<arch>: the prefix.
        tar -C build-toolchains -xJf "$archive"
        [ -f "$prefix/lib/cmake/Qt6/Qt6Config.cmake" ] || { echo "no Qt in $archive" >&2; exit 1; }
    else
        bash tools/build-qt6-windows.sh "$arch" "$prefix" >&2
    fi
fi
echo "$prefix"
