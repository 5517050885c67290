#!/usr/bin/env bash
# Builds the launcher for a publisher's own update server, and the publisher tool: a release
# build with Ninja, without tests or benchmarks.
#   ./build.sh --host updates.example.org [--port 443] [--trusted-key minisign.pub]...
#              [--product-id ID] [--revoked-key KEYID]... [--product-name NAME]
#              [--vendor NAME] [--desktop-name NAME] [--executable-name NAME] [--icon FILE.png]
#              [--windows [--installer] [--sign-pkcs12 FILE [--sign-password-file FILE]
#              [--timestamp-url URL]]]
#              [--offline-notice box|tray] [--linux-package] [--out DIR]
# --trusted-key takes a .pub file as `minisign -G` writes it (repeat for more keys: a key
# rotation trusts the old and the new one for a while). --windows also builds both Windows
# executables (32 and 64 bit; needs the Qt archives, see docs/windows.md). --product-name and
# --vendor name the application and its maker in every text people see ("<name> by
# <vendor>", "<name> launcher", ...); --icon is their picture (a square PNG, 256x256 is best;
# the Windows icon is made from it). --executable-name names the launcher's executable
# (default quillmoth-launcher), its command and desktop entry; the install folder is named
# after the product id. --installer also makes "<name> Setup <version>.exe" (NSIS; 64-bit
# Windows): a per-user install with a Start-menu shortcut and an uninstaller, /S for silent;
# its launcher asks for no administrator. --sign-pkcs12 signs both Windows executables, the
# installer and its uninstaller (Authenticode, osslsigncode) with the certificate and key
# of a PKCS#12 file, whose password is read from --sign-password-file or from
# QUILLMOTH_SIGN_PASSWORD in the environment; --timestamp-url adds a timestamp server's
# countersignature. --linux-package also makes <executable>.run:
# the Linux launcher with the Qt, OpenSSL and libsodium it needs, for machines without them,
# installed per user by running it. Every setting is checked at configure time, with one
# CMake error naming what is wrong. --offline-notice tray: a start that finds no server
# (no connection at all) starts the installed application at once and says so in a tray
# notification that goes by itself, instead of the default box the application waits for.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

usage() {
    sed -n '2,/^set -euo/{/^set -euo/d; s/^# \{0,1\}//; p}' "$here/build.sh"
    [ -z "${1:-}" ] || { echo; echo "$1"; }
    exit 2
}

host="" port=443 linux_package="" product="" out=build-release windows="" installer="" icon="" keys=() revoked=() brand=() signing=()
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
    --offline-notice) brand+=(-DQUILLMOTH_OFFLINE_NOTICE="${2?--offline-notice needs box or tray}"); shift 2 ;;
    --executable-name) brand+=(-DQUILLMOTH_EXECUTABLE_NAME="${2?--executable-name needs a name}"); shift 2 ;;
    --desktop-name) brand+=(-DQUILLMOTH_DESKTOP_NAME="${2?--desktop-name needs a name}"); shift 2 ;;
    --icon)
        [ -f "${2:-}" ] || usage "--icon takes a PNG file, not ${2:-nothing}"
        icon=$(cd "$(dirname "$2")" && pwd)/$(basename "$2"); shift 2 ;;
    --windows) windows=1; shift ;;
    --sign-pkcs12)
        [ -f "${2:-}" ] || usage "--sign-pkcs12 takes a PKCS#12 file, not ${2:-nothing}"
        signing+=(-DQUILLMOTH_SIGN_PKCS12="$(realpath "$2")"); shift 2 ;;
    --sign-password-file)
        [ -f "${2:-}" ] || usage "--sign-password-file takes a file, not ${2:-nothing}"
        signing+=(-DQUILLMOTH_SIGN_PASSWORD_FILE="$(realpath "$2")"); shift 2 ;;
    --timestamp-url) signing+=(-DQUILLMOTH_SIGN_TIMESTAMP_URL="${2:?--timestamp-url needs a URL}"); shift 2 ;;
    --installer) installer=1; shift ;;
    --linux-package) linux_package=1; shift ;;
    --out) out=$(realpath -m "${2:?--out needs a folder}"); shift 2 ;;
    -h|--help) usage ;;
    *) usage "Unknown option: $1" ;;
    esac
done
[ -n "$host" ] || usage "--host is required: the update server's host name, as in its certificate"
[ -z "$installer" ] || [ -n "$windows" ] || usage "--installer is for Windows: give --windows with it"
[ ${#signing[@]} = 0 ] || [ -n "$windows" ] || usage "--sign-pkcs12 is for Windows: give --windows with it"
[ ${#signing[@]} = 0 ] || printf '%s\n' "${signing[@]}" | grep -q '^-DQUILLMOTH_SIGN_PKCS12=' ||
    usage "--sign-password-file and --timestamp-url go with --sign-pkcs12"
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
# What the build named its files, from the settings it took.
cache() { sed -n "s/^$2:[A-Z]*=//p" "$1/CMakeCache.txt"; }
exe=$(cache "$out/linux" QUILLMOTH_EXECUTABLE_NAME)
built=("$out/linux/$exe" "$out/linux/quillmoth-publish")
if [ -n "$linux_package" ]; then
    built+=("$(tools/linux-package.sh --build "$out/linux" --out "$out/$exe.run")")
fi

if [ -n "$windows" ]; then
    tools/install-deps.sh g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix xz-utils \
        autoconf automake libtool make
    winsettings=("${signing[@]}")
    [ ${#signing[@]} = 0 ] || tools/install-deps.sh osslsigncode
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
        cmake --build "$dir" --target quillmoth-launcher quillmoth-trust-ca
        built+=("$dir/$exe.exe" "$dir/quillmoth-trust-ca.exe")
        if [ -n "$installer" ] && [ "$arch" = x86_64 ]; then
            cmake --build "$dir" --target quillmoth-setup
            built+=("$dir/$(cache "$dir" QUILLMOTH_PRODUCT_NAME) Setup $(cache "$dir" CMAKE_PROJECT_VERSION).exe")
        fi
    done
fi

echo
echo "Built for https://$host:$port (${#keys[@]} trusted key(s)):"
for f in "${built[@]}"; do
    [ -f "$f" ] || { echo "missing: $f" >&2; exit 1; }
    echo "  $f"
done
"$out/linux/$exe" --version | sed 's/^/  /'
