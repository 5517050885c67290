#!/bin/sh
# The installer inside the Linux package (tools/linux-package.sh): installs the launcher for
# the user who runs it, into the same folders as a per-user `cmake --install --prefix ~/.local`
# would, and writes an uninstaller beside it. Run again, it replaces the launcher and its
# libraries and leaves what the launcher installed (the application, its state) alone.
#   ./<package>.run              install
#   ./<package>.run -- --prefix DIR   install under DIR instead of ~/.local
set -eu
prefix=${HOME:?}/.local
while [ $# -gt 0 ]; do
    case $1 in
    --prefix) prefix=${2:?--prefix needs a folder}; shift 2 ;;
    *) echo "Unknown option: $1" >&2; exit 2 ;;
    esac
done
dest=$prefix/$(cat install-dir)
launcher=$dest/quillmoth-launcher
entry=$prefix/share/applications/quillmoth-launcher.desktop
mkdir -p "$dest" "$prefix/bin" "$prefix/share/applications"
# The executable is put in place by a rename, so a launcher running from it goes on with
# the copy it started from.
cp files/quillmoth-launcher "$dest/.quillmoth-launcher.new"
rm -rf "$dest/quillmoth-runtime"
cp -R files/quillmoth-runtime files/qt.conf "$dest/"
mv -f "$dest/.quillmoth-launcher.new" "$launcher"
ln -sfn "$launcher" "$prefix/bin/quillmoth-launcher"
sed "s|^Exec=.*|Exec=$launcher|" quillmoth-launcher.desktop > "$entry"
icons=""
for icon in $(cd icons && find . -type f); do
    mkdir -p "$prefix/share/icons/$(dirname "$icon")"
    cp "icons/$icon" "$prefix/share/icons/$icon"
    icons="$icons \"$prefix/share/icons/${icon#./}\""
done
cat > "$dest/quillmoth-uninstall" <<UNINSTALL
#!/bin/sh
# Removes the launcher's command, desktop entry and icons, and its folder with what it
# installed there: the application, its state and the logs. What the application keeps of
# its user elsewhere stays.
rm -f "$prefix/bin/quillmoth-launcher" "$entry" $icons
[ -f "$launcher" ] && rm -rf "$dest"
echo "Uninstalled from $dest"
UNINSTALL
chmod 755 "$dest/quillmoth-uninstall"
echo "Installed $launcher (run it as quillmoth-launcher; uninstall with $dest/quillmoth-uninstall)"
