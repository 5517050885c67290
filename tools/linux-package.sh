#!/usr/bin/env bash
# Makes the self-contained Linux package of a built launcher: one self-extracting file
# (makeself) that installs for the user who runs it, with the Qt libraries, plugins, OpenSSL
# and libsodium the launcher needs beside it, found through a run path relative to the
# executable. No Qt has to be on the machine it runs on.
#   tools/linux-package.sh --build DIR [--component NAME] --out FILE.run
# DIR is a built CMake folder of this project; NAME the install component of the launcher
# build to package (the default one unless given).
#
# What the machine must still have: the C library of Debian 12 or newer (glibc 2.36), and
# what every X11 desktop has and must match the machine's own: the X client libraries,
# fontconfig and FreeType, the GL dispatch libraries and D-Bus.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build="" component=Unspecified out=""
while [ $# -gt 0 ]; do
    case $1 in
    --build) build=$(realpath "${2:?--build needs a folder}"); shift 2 ;;
    --component) component=${2:?--component needs a name}; shift 2 ;;
    --out) out=$(realpath -m "${2:?--out needs a file}"); shift 2 ;;
    *) echo "linux-package.sh: unknown option $1" >&2; exit 2 ;;
    esac
done
[ -f "$build/CMakeCache.txt" ] || { echo "linux-package.sh: $build is no CMake build folder" >&2; exit 2; }
[ -n "$out" ] || { echo "linux-package.sh: --out is required" >&2; exit 2; }
# ldconfig lives in /sbin, which a user other than root may not have on the PATH.
PATH=$PATH:/usr/sbin:/sbin
for tool in makeself patchelf; do
    command -v "$tool" >/dev/null || { echo "linux-package.sh: $tool is missing (Debian package $tool)" >&2; exit 1; }
done
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
install_dir=$(cache QUILLMOTH_INSTALL_DIR); install_dir=${install_dir:-share/quillmoth}
product=$(cache QUILLMOTH_PRODUCT_NAME); product=${product:-Quillmoth}
product_id=$(cache QUILLMOTH_PRODUCT_ID); product_id=${product_id:-quillmoth}
window_library=$build/src/launcher/libquillmoth-window.so
[ -f "$window_library" ] || { echo "linux-package.sh: no window library in $build (a Linux build?)" >&2; exit 1; }

work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
cmake --install "$build" --component "$component" --prefix "$work/prefix" --strip >/dev/null
# The executable the component installs, whatever the build named it: the one desktop
# entry it writes says which.
entry=$(ls "$work/prefix/share/applications/"*.desktop 2>/dev/null | head -1 || true)
exe=$(basename "${entry:-none}" .desktop)
launcher=$work/prefix/$install_dir/$exe
[ -n "$entry" ] && [ -x "$launcher" ] || { echo "linux-package.sh: component $component installs no launcher" >&2; exit 1; }

payload=$work/payload
files=$payload/files
runtime=$files/$product_id-runtime
mkdir -p "$runtime/lib" "$runtime/plugins"
cp "$launcher" "$files/"
cp "$entry" "$payload/"
cp -r "$work/prefix/share/icons" "$payload/icons"

# The plugins the window and the network need: the display (X11, and offscreen/minimal for
# runs without one), its GL integrations, TLS, and the image formats.
plugins=$(qtpaths6 --query QT_INSTALL_PLUGINS 2>/dev/null || echo /usr/lib/x86_64-linux-gnu/qt6/plugins)
for kind in platforms xcbglintegrations tls imageformats platforminputcontexts; do
    [ -d "$plugins/$kind" ] || continue
    mkdir -p "$runtime/plugins/$kind"
    case $kind in
    platforms) names="libqxcb.so libqoffscreen.so libqminimal.so" ;;
    tls) names="libqopensslbackend.so libqcertonlybackend.so" ;;
    *) names=$(cd "$plugins/$kind" && ls) ;;
    esac
    for name in $names; do
        [ -f "$plugins/$kind/$name" ] && cp "$plugins/$kind/$name" "$runtime/plugins/$kind/"
    done
done

# Every library these load, except the machine's own (see above). OpenSSL is loaded by the
# TLS plugin at run time by name, so it is named here too.
system_library() {
    case $1 in
    linux-vdso.so* | ld-linux* | libc.so* | libm.so* | libdl.so* | libpthread.so* | librt.so* | \
        libresolv.so* | libutil.so* | libGL.so* | libEGL.so* | libGLX.so* | libOpenGL.so* | \
        libGLdispatch.so* | libX11.so* | libX11-xcb.so* | libxcb.so* | libXau.so* | libXdmcp.so* | \
        libfontconfig.so* | libfreetype.so* | libexpat.so* | libdbus-1.so* | libsystemd.so*) return 0 ;;
    esac
    return 1
}
objects=("$files/$exe" "$window_library" $(find "$runtime/plugins" -name '*.so'))
for lib in libssl.so.3 libcrypto.so.3; do
    # awk reads the whole list: leaving early would end ldconfig with SIGPIPE once the list
    # outgrows the pipe, and pipefail would take that for a failure.
    path=$(ldconfig -p | awk -v n="$lib" '$1 == n && /x86-64/ && !found {print $NF; found = 1}')
    [ -n "$path" ] && objects+=("$path")
done
for object in "${objects[@]}"; do
    ldd "$object" | awk '$2 == "=>" && $3 ~ /^\// {print $1, $3}'
    case $object in */libssl.so* | */libcrypto.so*) echo "$(basename "$object") $object" ;; esac
done | sort -u | while read -r name path; do
    system_library "$name" || cp -L "$path" "$runtime/lib/$name"
done

# The executable looks beside itself; its RPATH (not RUNPATH) also serves the window library,
# which it loads from memory and which has no run path of its own.
patchelf --force-rpath --set-rpath "\$ORIGIN/$product_id-runtime/lib" "$files/$exe"
for lib in "$runtime"/lib/*; do patchelf --set-rpath '$ORIGIN' "$lib"; done
for plugin in "$runtime"/plugins/*/*.so; do patchelf --set-rpath '$ORIGIN/../../lib' "$plugin"; done
printf '[Paths]\nPrefix=%s-runtime\nPlugins=plugins\n' "$product_id" > "$files/qt.conf"

cp "$here/tools/linux-package-install.sh" "$payload/install.sh"
chmod 755 "$payload/install.sh"
echo "$install_dir" > "$payload/install-dir"
echo "$exe" > "$payload/executable"
echo "$product_id" > "$payload/product-id"
mkdir -p "$(dirname "$out")"
# The files belong to whoever installs them: tar run as root (or as root of a user
# namespace) would otherwise give them the builder's ids, which such a namespace cannot map.
makeself --quiet --nox11 --noprogress --untar-extra --no-same-owner "$payload" "$out" \
    "$product launcher" ./install.sh >/dev/null
echo "$out"
