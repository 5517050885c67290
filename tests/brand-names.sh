#!/usr/bin/env bash
# A launcher built under another brand installs under its names alone: the executable, its
# command, desktop entry and icons after the executable's name, the folder after the
# product id. Only the install rules are under test, so the configured build's executable
# is a stand-in file, not a second build of the launcher.
#   tests/brand-names.sh SOURCE_DIR
set -euo pipefail
src=$(cd "${1:?the source folder}" && pwd)
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
cmake -S "$src" -B "$work/build" -G Ninja -DQUILLMOTH_TESTS=OFF -DQUILLMOTH_BENCH=OFF \
    -DQUILLMOTH_PRODUCT_ID=lantern -DQUILLMOTH_PRODUCT_NAME=Lantern \
    -DQUILLMOTH_EXECUTABLE_NAME=lantern-launcher >"$work/configure.log" 2>&1 ||
    fail "configure: $(cat "$work/configure.log")"
ninja -C "$work/build" -t targets all > "$work/targets"
grep -q '^lantern-launcher:' "$work/targets" || fail "the build makes no lantern-launcher"
printf '#!/bin/sh\n' > "$work/build/lantern-launcher"; chmod 755 "$work/build/lantern-launcher"
prefix=$work/prefix
cmake --install "$work/build" --prefix "$prefix" >"$work/install.log" 2>&1 ||
    fail "install: $(cat "$work/install.log")"
[ -x "$prefix/share/lantern/lantern-launcher" ] || fail "no share/lantern/lantern-launcher"
[ "$(readlink "$prefix/bin/lantern-launcher")" = ../share/lantern/lantern-launcher ] ||
    fail "bin/lantern-launcher leads to $(readlink "$prefix/bin/lantern-launcher")"
entry=$prefix/share/applications/lantern-launcher.desktop
grep -qx "Exec=$prefix/share/lantern/lantern-launcher" "$entry" || fail "Exec: $(grep Exec "$entry")"
grep -qx "Icon=lantern-launcher" "$entry" || fail "Icon: $(grep Icon "$entry")"
grep -qx "Name=Lantern" "$entry" || fail "Name: $(grep Name "$entry")"
[ -f "$prefix/share/icons/hicolor/scalable/apps/lantern-launcher.svg" ] || fail "no scalable icon"
left=$(find "$prefix" -iname '*quillmoth*')
[ -z "$left" ] || fail "still named after Quillmoth: $left"
# Everything installed is in the install manifest, under the new names.
[ "$(grep -c "" "$work/build/install_manifest.txt")" = "$(find "$prefix" ! -type d | wc -l)" ] ||
    fail "install manifest: $(cat "$work/build/install_manifest.txt")"
echo "brand names: ok"
