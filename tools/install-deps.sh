#!/usr/bin/env bash
# Installs the Debian packages the launcher needs to build, run and be tested, skipping
# those already present. Uses sudo when not run as root.
set -euo pipefail
packages=(cmake ninja-build g++ qt6-base-dev qt6-base-dev-tools qt6-tools-dev qt6-l10n-tools qt6-translations-l10n libgl-dev libboost-dev openssl
          ca-certificates curl nginx-light xvfb trayer xdotool x11-utils imagemagick procps python3 strace minisign libsodium-dev libssl-dev libzstd-dev zstd libnghttp2-dev
          desktop-file-utils file zlib1g-dev clang-format clang-tidy makeself patchelf util-linux tinyproxy-bin apache2-bin lighttpd lighttpd-mod-openssl stunnel4
          dbus at-spi2-core python3-pyatspi osslsigncode "$@")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null 2>&1; then
        echo "Missing Debian packages: ${missing[*]}" >&2
        echo "There is no sudo here: install them as root first:" >&2
        echo "  apt-get install --no-install-recommends ${missing[*]}" >&2
        exit 1
    fi
    sudo="sudo"
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
