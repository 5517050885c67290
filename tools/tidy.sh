#!/usr/bin/env bash
# Runs clang-tidy (.clang-tidy at the root: bugprone and performance checks, and a bound on
# each function's cognitive complexity) on the launcher's sources that changed, and fails on
# any finding, naming it.
#
#   tools/tidy.sh [--all] [--advance] [BUILD_DIR]
#
# Which files "changed": the C++ files under src/ that differ between the commit recorded in
# tools/tidy-base and the work tree (committed or not). That commit is in the repository's
# history, so a CI run on a clean clone checks exactly what was changed since, without
# needing the branch's merge base or the state of any other checkout. A changed header counts
# as the sources under src/ that include it. --all checks every source instead; with
# --advance, a run of --all that passes writes HEAD into tools/tidy-base (to be committed),
# so the base moves forward only when the whole tree passes. A base that is not in the
# history (a shallow clone) checks every source.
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

base=$(head -n 1 tools/tidy-base 2>/dev/null | tr -cd '0-9a-f' || true)
if [ "$all" = 0 ] && [ -n "$base" ] && git cat-file -e "$base^{commit}" 2>/dev/null; then
    mapfile -t changed < <(git diff --name-only --diff-filter=ACMR "$base" -- 'src/*.cpp' 'src/*.h')
    # Sources added since and not yet committed count too.
    mapfile -t -O "${#changed[@]}" changed < <(git ls-files --others --exclude-standard -- 'src/*.cpp' 'src/*.h')
    sources=()
    for file in "${changed[@]}"; do
        case "$file" in
            *.cpp) sources+=("$file") ;;
            *.h) mapfile -t -O "${#sources[@]}" sources < <(grep -rlF "#include \"$(basename "$file")\"" src --include='*.cpp' || true) ;;
        esac
    done
    what="changed since $(git rev-parse --short=12 "$base")"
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
    git rev-parse HEAD > tools/tidy-base
    echo "tools/tidy-base moved to $(git rev-parse --short=12 HEAD): commit it"
fi
