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
exe=$(cat executable)
id=$(cat product-id)
launcher=$dest/$exe
entry=$prefix/share/applications/$exe.desktop
mkdir -p "$dest" "$prefix/bin" "$prefix/share/applications"
# The executable is put in place by a rename, so a launcher running from it goes on with
# the copy it started from.
cp "files/$exe" "$dest/.$exe.new"
rm -rf "$dest/$id-runtime"
cp -R "files/$id-runtime" files/qt.conf "$dest/"
mv -f "$dest/.$exe.new" "$launcher"
ln -sfn "$launcher" "$prefix/bin/$exe"
sed "s|^Exec=.*|Exec=$launcher|" "$exe.desktop" > "$entry"
icons=""
for icon in $(cd icons && find . -type f); do
    mkdir -p "$prefix/share/icons/$(dirname "$icon")"
    cp "icons/$icon" "$prefix/share/icons/$icon"
    icons="$icons \"$prefix/share/icons/${icon#./}\""
done
cat > "$dest/$id-uninstall" <<UNINSTALL
#!/bin/sh
# Removes the launcher's command, desktop entry and icons, and its folder with what it
# installed there: the application, its state and the logs. What the application keeps of
# its user elsewhere stays.
rm -f "$prefix/bin/$exe" "$entry" $icons
[ -f "$launcher" ] && rm -rf "$dest"
echo "Uninstalled from $dest"
UNINSTALL
chmod 755 "$dest/$id-uninstall"
echo "Installed $launcher (run it as $exe; uninstall with $dest/$id-uninstall)"
