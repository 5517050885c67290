#!/bin/sh
# Stands in for the Quillmoth application in end-to-end runs: records how it was started
# (working directory, then one argument a line) into started-<version>.txt.
version=@VERSION@
{ pwd; for a in "$@"; do printf '%s\n' "$a"; done; } > "started-$version.txt.part"
mv "started-$version.txt.part" "started-$version.txt"
