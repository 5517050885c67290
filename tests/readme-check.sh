#!/usr/bin/env bash
# The README stays a two-minute read and leads somewhere: README.md has at most 200 lines,
# every relative link of it and of docs/*.md leads to a file that exists (and to a heading
# of that file when it names one), and every page of docs/ is in the README's table "Where
# to go next". Says each fault on a line of its own and exits 1.
#   tests/readme-check.sh [SOURCE DIR]
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"
faults=0
fault() { echo "readme-check: $*" >&2; faults=$((faults + 1)); }

lines=$(wc -l < README.md)
[ "$lines" -le 200 ] ||
    fault "README.md has $lines lines, more than 200: move the detail into a page under docs/"

prose() { awk '/^ *```/{fenced=!fenced; next} !fenced' "$1"; } # FILE without its code blocks
anchors() { # FILE: the ids of its headings, as the rendered page gives them
    prose "$1" | sed -n 's/^#\{1,6\} \{1,\}//p' | tr '[:upper:]' '[:lower:]' | sed 's/[^a-z0-9 _-]//g; s/ /-/g'
}

links=0
for file in README.md docs/*.md; do
    while IFS= read -r link; do
        case $link in http://* | https://* | mailto:*) continue ;; esac
        links=$((links + 1))
        path=${link%%#*} anchor=""
        [ "$path" = "$link" ] || anchor=${link#*#}
        target=$file
        [ -z "$path" ] || target=$(dirname "$file")/$path
        if [ ! -e "$target" ]; then
            fault "$file links to $link: there is no $target"
        elif [ -n "$anchor" ] && ! grep -qxF -- "$anchor" <<<"$(anchors "$target")"; then
            fault "$file links to $link: $target has no heading #$anchor"
        fi
    done < <(prose "$file" | grep -o '](\([^)]*\))' | sed 's/^](//; s/)$//')
done

table=$(awk '/^## Where to go next/{on=1; next} /^## /{on=0} on' README.md)
[ -n "$table" ] || fault "README.md has no section \"## Where to go next\""
for page in docs/*.md; do
    grep -qE "\]\(${page//./\\.}(#[^)]*)?\)" <<<"$table" ||
        fault "$page is not linked from the README's table \"Where to go next\""
done

[ "$faults" = 0 ] || exit 1
echo "readme-check: README.md has $lines lines; $links relative links lead to what they name;" \
    "every page of docs/ is in the README's table"
