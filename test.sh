#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors and runs the whole test suite.
#   ./test.sh                 the suite
#   ./test.sh -R manifest     only the tests whose name matches (ctest options pass through)
#   ./test.sh --sanitize      the suite built with AddressSanitizer and UndefinedBehaviorSanitizer
#                             in build-asan/ (the fuzz targets carry both sanitizers already,
#                             so their bounded run is left to the plain suite)
#   ./test.sh --win32         the Windows builds: 32-bit into build-win32/, 64-bit with its
#                             tests into build-win64/, the tests run under Wine (64-bit only:
#                             this kernel runs no 32-bit programs): unit tests, then the
#                             launcher end to end under Wine against nginx.
#   ./test.sh --win32-packages, --win32-libraries
#                             only the Windows builds' Debian packages, or only the libraries
#                             they link (Qt, libsodium), for a CI run that prepares them
#                             beside the Linux suite
#   ./test.sh --help          this text, without building anything
# The build runs as many compilers as there are cores; CMAKE_BUILD_PARALLEL_LEVEL=4 ./test.sh
# runs four (and ./test.sh -j4 runs four tests at a time). Run as a user other than root, the
# few end-to-end runs that need root (mounting a small file system) are skipped, each with
# its reason.
set -euo pipefail
cd "$(dirname "$0")"
case ${1:-} in -h | --help)
    sed -n '2,/^set -euo/{/^set -euo/d; s/^# \{0,1\}//; p}' test.sh
    exit 0 ;;
esac
# The Windows builds' packages, then the libraries they link for both targets, prepared side
# by side (each is mostly one process; a library already prepared is left as it is).
windows_packages() {
    tools/install-deps.sh g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix wine wine64 xz-utils \
        autoconf automake libtool make nsis osslsigncode
}
windows_libraries() {
    local pids=() pid
    for arch in i686 x86_64; do
        tools/windows-qt.sh "$arch" >/dev/null & pids+=($!)
        tools/windows-sodium.sh "$arch" >/dev/null & pids+=($!)
        tools/windows-zstd.sh "$arch" >/dev/null & pids+=($!)
    done
    for pid in "${pids[@]}"; do wait "$pid"; done
}
case ${1:-} in
    --win32-packages) windows_packages; exit 0 ;;
    --win32-libraries) windows_libraries; exit 0 ;;
esac
if [ "${1:-}" = --win32 ]; then
    shift
    windows_packages
    wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
    export WINEPREFIX=$(pwd)/build-win64/wine WINEDEBUG=-all
    windows_libraries
    # The presets name the folders tools/windows-qt.sh, windows-sodium.sh and windows-zstd.sh
    # fill.
    for preset in win32 win64; do
        cmake --preset "$preset" -DCMAKE_CROSSCOMPILING_EMULATOR="$wine" >/dev/null
        cmake --build "build-$preset"
    done
    bash tests/e2e/windows-executables.sh build-win32/quillmoth-launcher.exe i386 \
        build-win64/quillmoth-launcher.exe x86-64
    mkdir -p "$WINEPREFIX"
    cd build-win64 && exec ctest --output-on-failure "$@"
fi
tools/install-deps.sh
preset=dev build=${BUILD_DIR:-build}
if [ "${1:-}" = --sanitize ]; then
    shift
    preset=asan build=${BUILD_DIR:-build-asan}
    # (The walk-through of docs/publishing.md builds a release of its own, and the Linux
    # package bundles what the build links, sanitizer runtimes included: the sanitizers see
    # nothing of either.)
    set -- -E '^fuzz_|^e2e_walk-through$|^e2e_linux-package$' "$@"
    # Every instrumented process writes what it finds to a file of its own: the end-to-end
    # runs start launchers whose exit status nobody waits for.
    reports=$(pwd)/$build/sanitizer-reports
    rm -rf "$reports"; mkdir -p "$reports"
    export ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1:abort_on_error=0"
    export UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1:halt_on_error=1"
    export LSAN_OPTIONS="suppressions=$(pwd)/tests/support/lsan.supp:print_suppressions=0"
fi
cmake --preset "$preset" -B "$build" ${CMAKE_ARGS:-} >/dev/null
cmake --build "$build"
status=0
# The unit tests run side by side; the end-to-end runs take turns (they share one display).
(cd "$build" && ctest --output-on-failure -j "$(nproc)" "$@") || status=$?
if [ -n "${reports:-}" ] && [ -n "$(ls -A "$reports")" ]; then
    echo "Sanitizer reports:"; cat "$reports"/*
    exit 1
fi
exit "$status"
