#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors and runs the whole test suite.
#   ./test.sh                 the suite
#   ./test.sh -R manifest     only the tests whose name matches (ctest options pass through)
#   ./test.sh --sanitize      the suite built with AddressSanitizer and UndefinedBehaviorSanitizer
#                             in build-asan/ (the fuzz targets carry both sanitizers already,
#                             so their bounded run is left to the plain suite)
set -euo pipefail
cd "$(dirname "$0")"
tools/install-deps.sh
build=${BUILD_DIR:-build}
args=()
if [ "${1:-}" = --sanitize ]; then
    shift
    build=${BUILD_DIR:-build-asan}
    args=(-DQUILLMOTH_SANITIZE=ON -DQUILLMOTH_BENCH=OFF)
    set -- -E '^fuzz_' "$@"
    # Every instrumented process writes what it finds to a file of its own: the end-to-end
    # runs start launchers whose exit status nobody waits for.
    reports=$(pwd)/$build/sanitizer-reports
    rm -rf "$reports"; mkdir -p "$reports"
    export ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1:abort_on_error=0"
    export UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1:halt_on_error=1"
    export LSAN_OPTIONS="suppressions=$(pwd)/tests/support/lsan.supp:print_suppressions=0"
fi
cmake -S . -B "$build" -G Ninja -DQUILLMOTH_WERROR=ON "${args[@]}" ${CMAKE_ARGS:-} >/dev/null
cmake --build "$build"
status=0
(cd "$build" && ctest --output-on-failure "$@") || status=$?
if [ -n "${reports:-}" ] && [ -n "$(ls -A "$reports")" ]; then
    echo "Sanitizer reports:"; cat "$reports"/*
    exit 1
fi
exit "$status"
