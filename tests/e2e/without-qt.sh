#!/usr/bin/env bash
# without-qt.sh COMMAND...: runs COMMAND in this mount namespace (unshare -m) with the
# machine's Qt gone: its libraries read as empty files and its plugin folder as an empty
# one, as on a machine that never had Qt. ICU goes too, since Qt brings it.
set -euo pipefail
lib=/usr/lib/x86_64-linux-gnu
for f in "$lib"/libQt6* "$lib"/libicu*; do
    [ -L "$f" ] || mount --bind /dev/null "$f"
done
[ -d "$lib/qt6" ] && mount -t tmpfs none "$lib/qt6"
exec "$@"
