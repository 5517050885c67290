#!/usr/bin/env bash
# Checks what a Windows launcher executable is: its format and machine, the GUI subsystem,
# its icon, manifest and version resources, and that it imports only Windows' own DLLs.
#   windows-executables.sh EXE i386|x86-64 [EXE i386|x86-64 ...]
set -euo pipefail
fail() { echo "FAIL: $*" >&2; exit 1; }
# Windows' own DLLs, and the API sets that stand for them.
system_dll='^(advapi32|authz|bcrypt|comdlg32|crypt32|d3d11|d3d9|dwmapi|dxgi|gdi32|imm32|iphlpapi|kernel32|msvcrt|netapi32|ole32|oleaut32|secur32|shcore|shell32|shlwapi|user32|userenv|uxtheme|version|winhttp|winmm|ws2_32|wtsapi32|api-ms-win-[a-z0-9-]*)\.dll$'
while [ $# -gt 0 ]; do
    exe=$1 machine=$2; shift 2
    case $machine in
    i386) want="PE32 executable (GUI) Intel 80386"; objdump=i686-w64-mingw32-objdump ;;
    x86-64) want="PE32+ executable (GUI) x86-64"; objdump=x86_64-w64-mingw32-objdump ;;
    *) fail "machine $machine" ;;
    esac
    [ -f "$exe" ] || fail "no $exe"
    file -b "$exe" | grep -q "^$want" || fail "$exe is $(file -b "$exe")"
    headers=$("$objdump" -p "$exe")
    grep -q 'Subsystem.*(Windows GUI)' <<<"$headers" || fail "$exe: not the GUI subsystem"
    # Resource types: 3 icon, 14 icon group, 16 version, 24 manifest.
    for type in 000003 00000e 000010 000018; do
        grep -q "^0[0-9a-f]*   Entry: ID: 0x$type," <<<"$headers" || fail "$exe: no resource of type 0x$type"
    done
    grep -aq 'name="Microsoft.Windows.Common-Controls" version="6.0.0.0"' "$exe" || fail "$exe: no common controls 6"
    grep -aqE 'requestedExecutionLevel level="(requireAdministrator|asInvoker)"' "$exe" || fail "$exe: no execution level"
    foreign=$(sed -n 's/^\tDLL Name: //p' <<<"$headers" | tr 'A-Z' 'a-z' | grep -vE "$system_dll" || true)
    [ -z "$foreign" ] || fail "$exe imports $foreign"
    echo "$exe: $want, $(sed -n 's/^\tDLL Name: //p' <<<"$headers" | wc -l) system DLLs, icon, manifest ($(grep -aoE 'requestedExecutionLevel level="[a-zA-Z]*"' "$exe" | head -1))"
done
