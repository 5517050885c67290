#!/usr/bin/env bash
# Downloads the source package PACKAGE into DIR, from the same archive as the machine's
# binary packages, with lists and caches of its own in DIR so that the machine's package
# lists stay as they are. The newest version whose source can be had: a security update's
# source may be missing where its binaries are served, and the release's source has the
# same upstream archive. Used by the Windows library builds (tools/windows-*.sh).
#   tools/debian-source.sh PACKAGE DIR
set -euo pipefail
package=${1:?usage: debian-source.sh PACKAGE DIR}
work=${2:?usage: debian-source.sh PACKAGE DIR}
cat /etc/apt/sources.list.d/*.sources 2>/dev/null | sed -e 's/^Types: deb$/Types: deb-src/' > "$work/src.sources"
grep -h '^deb ' /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null | sed -e 's/^deb /deb-src /' > "$work/src.list" || true
mkdir -p "$work/parts" "$work/lists/partial" "$work/cache/archives/partial"
cp "$work/src.sources" "$work/parts/src.sources"
apt_src=(-o Dir::Etc::sourcelist="$work/src.list" -o Dir::Etc::sourceparts="$work/parts"
         -o Dir::State::Lists="$work/lists" -o Dir::Cache="$work/cache")
(cd "$work" && apt-get "${apt_src[@]}" update -qq) >&2
versions=$(apt-cache "${apt_src[@]}" showsrc "$package" | sed -n 's/^Version: //p')
for version in $versions; do
    (cd "$work" && apt-get "${apt_src[@]}" source --download-only "$package=$version") >&2 && exit 0
done
echo "tools/debian-source.sh: no source of $package can be had" >&2
exit 1
