#!/usr/bin/env bash
# Builds the launcher for a publisher's own update server, and the publisher tool: a release
# build with Ninja, without tests or benchmarks.
#   ./build.sh --host updates.example.org [--port 443] [--trusted-key minisign.pub]...
#              [--product-id ID] [--revoked-key KEYID]... [--product-name NAME]
#              [--vendor NAME] [--desktop-name NAME] [--icon FILE.png] [--windows [--installer]]
#              [--linux-package] [--out DIR]
# --trusted-key takes a .pub file as `minisign -G` writes it (repeat for more keys: a key
# rotation trusts the old and the new one for a while). --windows also builds both Windows
# executables (32 and 64 bit; needs the Qt archives, see docs/windows.md). --product-name and
# --vendor name the application and its maker in every text people see ("<name> by
# <vendor>", "<name> launcher", ...); --icon is their picture (a square PNG, 256x256 is best;
# the Windows icon is made from it). --installer also makes quillmoth-setup.exe (NSIS; 64-bit
# Windows): a per-user install with a Start-menu shortcut and an uninstaller, /S for silent;
# its launcher asks for no administrator. --linux-package also makes quillmoth-launcher.run:
# the Linux launcher with the Qt, OpenSSL and libsodium it needs, for machines without them,
# installed per user by running it. Every setting is checked at configure time, with one
# CMake error naming what is wrong.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

usage() {
    sed -n '2,18p' "$here/build.sh" | sed 's/^# \{0,1\}//'
    [ -z "${1:-}" ] || { echo; echo "$1"; }
    exit 2
}

host="" port=443 linux_package="" product="" out=build-release windows="" installer="" icon="" keys=() revoked=() brand=()
while [ $# -gt 0 ]; do
    case $1 in
    --host) host=${2:?--host needs a host name}; shift 2 ;;
    --port) port=${2:?--port needs a number}; shift 2 ;;
    --trusted-key)
        [ -f "${2:-}" ] || usage "--trusted-key takes a minisign .pub file, not ${2:-nothing}"
        # The key is the file's second line; its first is minisign's comment.
        keys+=("$(sed -n 2p "$2" | tr -d '\r')"); shift 2 ;;
    --revoked-key) revoked+=("${2:?--revoked-key needs a key id}"); shift 2 ;;
    --product-id) product=${2:?--product-id needs an id}; shift 2 ;;
    --product-name) brand+=(-DQUILLMOTH_PRODUCT_NAME="${2?--product-name needs a name}"); shift 2 ;;
    --vendor) brand+=(-DQUILLMOTH_VENDOR="${2?--vendor needs a name}"); shift 2 ;;
    --desktop-name) brand+=(-DQUILLMOTH_DESKTOP_NAME="${2?--desktop-name needs a name}"); shift 2 ;;
    --icon)
        [ -f "${2:-}" ] || usage "--icon takes a PNG file, not ${2:-nothing}"
        icon=$(cd "$(dirname "$2")" && pwd)/$(basename "$2"); shift 2 ;;
    --windows) windows=1; shift ;;
    --installer) installer=1; shift ;;
    --linux-package) linux_package=1; shift ;;
    --out) out=$(realpath -m "${2:?--out needs a folder}"); shift 2 ;;
    -h|--help) usage ;;
    *) usage "Unknown option: $1" ;;
    esac
done
[ -n "$host" ] || usage "--host is required: the update server's host name, as in its certificate"
[ -z "$installer" ] || [ -n "$windows" ] || usage "--installer is for Windows: give --windows with it"
# Files named on the command line are read above, from where it was given; the build runs
# in the project's folder (and --out, unless given, is build-release there).
cd "$here"

join() { local IFS=';'; echo "$*"; }
settings=(-DQUILLMOTH_UPDATE_HOST="$host" -DQUILLMOTH_UPDATE_PORT="$port"
          -DQUILLMOTH_TRUSTED_KEYS="$(join "${keys[@]}")" -DQUILLMOTH_REVOKED_KEYS="$(join "${revoked[@]}")")
[ -z "$product" ] || settings+=(-DQUILLMOTH_PRODUCT_ID="$product")
settings+=("${brand[@]}")
[ -z "$icon" ] || settings+=(-DQUILLMOTH_ICON="$icon")

tools/install-deps.sh
cmake --preset release -B "$out/linux" "${settings[@]}" >/dev/null
cmake --build "$out/linux" --target quillmoth-launcher quillmoth-publish
built=("$out/linux/quillmoth-launcher" "$out/linux/quillmoth-publish")
if [ -n "$linux_package" ]; then
    built+=("$(tools/linux-package.sh --build "$out/linux" --out "$out/quillmoth-launcher.run")")
fi

if [ -n "$windows" ]; then
    tools/install-deps.sh g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix xz-utils \
        autoconf automake libtool make
    winsettings=()
    if [ -n "$installer" ]; then
        # Installed per user: the launcher runs as its user, in a folder that user writes.
        tools/install-deps.sh nsis
        winsettings+=(-DQUILLMOTH_WINDOWS_EXECUTION_LEVEL=asInvoker)
    fi
    if [ -n "$icon" ]; then
        # The executable's icon in the sizes Windows shows, made from the PNG.
        tools/install-deps.sh imagemagick
        mkdir -p "$out"
        convert "$icon" -background none -define icon:auto-resize=256,48,32,16 "$out/icon.ico"
        settings+=(-DQUILLMOTH_WINDOWS_ICON="$(cd "$out" && pwd)/icon.ico")
    fi
    for arch in i686 x86_64; do
        # The Windows presets find Qt and libsodium where these two put them.
        tools/windows-qt.sh "$arch" >/dev/null
        tools/windows-sodium.sh "$arch" >/dev/null
        dir="$out/windows-$arch" preset=win32
        [ "$arch" = x86_64 ] && preset=win64
        cmake --preset "$preset" -B "$dir" -DQUILLMOTH_TESTS=OFF -DQUILLMOTH_WERROR=OFF \
            "${settings[@]}" "${winsettings[@]}" >/dev/null
        cmake --build "$dir" --target quillmoth-launcher
        built+=("$dir/quillmoth-launcher.exe")
        if [ -n "$installer" ] && [ "$arch" = x86_64 ]; then
            cmake --build "$dir" --target quillmoth-setup
            built+=("$dir/quillmoth-setup.exe")
        fi
    done
fi

echo
echo "Built for https://$host:$port (${#keys[@]} trusted key(s)):"
for f in "${built[@]}"; do
    [ -f "$f" ] || { echo "missing: $f" >&2; exit 1; }
    echo "  $f"
done
"$out/linux/quillmoth-launcher" --version | sed 's/^/  /'
