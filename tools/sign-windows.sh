#!/usr/bin/env bash
# Signs Windows programs (Authenticode, SHA-256) in place with osslsigncode.
#   tools/sign-windows.sh --pkcs12 FILE [--password-file FILE] [--timestamp URL]
#                         [--description TEXT] PROGRAM.exe...
# The certificate and its key come from the PKCS#12 file. Its password is read from
# --password-file, else from QUILLMOTH_SIGN_PASSWORD in the environment (else it has none);
# it never goes on a command line, where any user of the machine could read it. With
# --timestamp, a timestamp server countersigns, so the signature outlives the certificate.
set -euo pipefail
pkcs12="" password_file="" timestamp="" description=""
while [ $# -gt 0 ]; do
    case $1 in
    --pkcs12) pkcs12=${2:?--pkcs12 needs a file}; shift 2 ;;
    --password-file) password_file=${2:?--password-file needs a file}; shift 2 ;;
    --timestamp) timestamp=${2:?--timestamp needs a URL}; shift 2 ;;
    --description) description=${2?--description needs a text}; shift 2 ;;
    --) shift; break ;;
    -*) echo "sign-windows.sh: unknown option $1" >&2; exit 2 ;;
    *) break ;;
    esac
done
[ -f "$pkcs12" ] || { echo "sign-windows.sh: --pkcs12 names no file: ${pkcs12:-nothing}" >&2; exit 2; }
[ $# -gt 0 ] || { echo "sign-windows.sh: no program to sign" >&2; exit 2; }
command -v osslsigncode >/dev/null || { echo "sign-windows.sh: osslsigncode is missing (Debian package osslsigncode)" >&2; exit 1; }
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
if [ -z "$password_file" ] && [ -n "${QUILLMOTH_SIGN_PASSWORD:-}" ]; then
    password_file=$work/password
    (umask 077; printf '%s' "$QUILLMOTH_SIGN_PASSWORD" > "$password_file")
fi
args=(-pkcs12 "$pkcs12" -h sha256)
if [ -n "$password_file" ]; then
    [ -r "$password_file" ] || { echo "sign-windows.sh: cannot read the password file $password_file" >&2; exit 2; }
    args+=(-readpass "$password_file")
fi
[ -z "$description" ] || args+=(-n "$description")
[ -z "$timestamp" ] || args+=(-ts "$timestamp")
for program in "$@"; do
    # Signed beside itself and put in place by a rename: a failed signing leaves it whole.
    signed="$program.signing"
    osslsigncode sign "${args[@]}" -in "$program" -out "$signed" >"$work/log" 2>&1 || {
        rm -f "$signed"
        echo "sign-windows.sh: $program could not be signed: $(tail -3 "$work/log")" >&2
        exit 1
    }
    mv -f "$signed" "$program"
done
