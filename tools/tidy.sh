#!/usr/bin/env bash
# Runs clang-tidy (.clang-tidy at the root: bugprone and performance checks, and a bound on
# each function's cognitive complexity) on the launcher's sources that changed, and fails on
# any finding, naming it.
#
#   tools/tidy.sh [--all] [--advance] [BUILD_DIR]
#
# Which files "changed": the C++ files under src/ whose bytes differ from those recorded in
# tools/tidy-base, one "<git blob id> <path>" line per file, as they were when the whole tree
# last passed. The record is content, not history: a CI run on a clean or shallow clone
# checks exactly what changed since, without any branch's history. A changed header counts as
# the sources under src/ that include it. --all checks every source instead; with --advance,
# a run of --all that passes writes the record anew (to be committed), so the record moves
# forward only when the whole tree passes.
#
# BUILD_DIR (default: build) must hold compile_commands.json, as the CMake presets write it;
# sources not in it (the other system's *Windows.cpp) are not checked. The compiler's own
# warnings are GCC's, with -Werror in every build: clang's versions of them are switched off
# here (-Wno-everything), since they would make a second, slightly different list.
set -euo pipefail
cd "$(dirname "$0")/.."
all=0 advance=0 build=build
for arg in "$@"; do
    case "$arg" in
        --all) all=1 ;;
        --advance) advance=1 ;;
        -h|--help) sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        -*) echo "tools/tidy.sh: unknown option $arg" >&2; exit 2 ;;
        *) build=$arg ;;
    esac
done
if [ "$advance" = 1 ] && [ "$all" = 0 ]; then
    echo "tools/tidy.sh: --advance needs --all: the base moves only when the whole tree passes" >&2
    exit 2
fi
tidy=$(command -v clang-tidy || command -v clang-tidy-14 || true)
[ -n "$tidy" ] || { echo "tools/tidy.sh: clang-tidy is not installed (tools/install-deps.sh)" >&2; exit 1; }
database="$build/compile_commands.json"
[ -f "$database" ] || { echo "tools/tidy.sh: no $database: configure with a preset first (cmake --preset dev)" >&2; exit 1; }

# The blob id and path of every C++ file under src/, as the work tree has them now.
current() {
    local files
    mapfile -t files < <(git ls-files --cached --others --exclude-standard -- 'src/*.cpp' 'src/*.h' | sort -u)
    [ "${#files[@]}" -gt 0 ] || return 0
    paste -d ' ' <(printf '%s\n' "${files[@]}" | git hash-object --stdin-paths) <(printf '%s\n' "${files[@]}")
}
if [ "$all" = 0 ] && [ -s tools/tidy-base ]; then
    mapfile -t changed < <(current | grep -vxF -f tools/tidy-base | cut -d ' ' -f 2- || true)
    sources=()
    for file in "${changed[@]}"; do
        case "$file" in
            *.cpp) sources+=("$file") ;;
            *.h) mapfile -t -O "${#sources[@]}" sources < <(grep -rlF "#include \"$(basename "$file")\"" src --include='*.cpp' || true) ;;
        esac
    done
    what="changed since the last whole pass (tools/tidy-base)"
else
    mapfile -t sources < <(git ls-files -- 'src/*.cpp'; git ls-files --others --exclude-standard -- 'src/*.cpp')
    what="all"
fi
# Only what the build compiles, each once.
mapfile -t sources < <(for file in "${sources[@]}"; do
    [ -f "$file" ] && grep -qF "\"file\": \"$PWD/$file\"" "$database" && echo "$file"
done | sort -u)
echo "clang-tidy on ${#sources[@]} source(s), $what"
status=0
if [ "${#sources[@]}" -gt 0 ]; then
    printf '%s\n' "${sources[@]}" |
        xargs -P "$(nproc)" -n 1 "$tidy" -p "$build" --quiet --warnings-as-errors='*' \
            --extra-arg=-Wno-everything 2>/dev/null ||
        status=1
fi
if [ "$status" != 0 ]; then
    echo "tools/tidy.sh: clang-tidy found the above" >&2
    exit 1
fi
if [ "$advance" = 1 ]; then
    current > tools/tidy-base
    echo "tools/tidy-base records the sources as they are now: commit it"
fi
