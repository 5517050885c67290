#!/bin/sh
# Stands in for the Quillmoth application in end-to-end runs: records how it was started
# (working directory, then one argument a line) into started-<version>.txt, in the working
# directory or in $STARTED_DIR.
version=@VERSION@
out=${STARTED_DIR:-.}/started-$version.txt
{ pwd; for a in "$@"; do printf '%s\n' "$a"; done; } > "$out.part"
mv "$out.part" "$out"
