#!/usr/bin/env bash
# End-to-end runs of the Windows launcher under Wine: the same Xvfb, trayer, nginx over TLS
# and keys on the real window as the Linux runs (e2e.sh, whose helpers this file uses), with
# the recording stand-in (recorder_windows.exe) published as the application.
#   e2e-windows.sh setup | cleanup | SCENARIO
# From CTest's environment: E2E_STATE, E2E_LAUNCHER, PLAIN_LAUNCHER, STAND_IN,
# WINE (the wine64 loader), WINEPREFIX, SRC.
set -euo pipefail
. "$(cd "$(dirname "$0")" && pwd)/e2e.sh"
: "${SIGN_CERT:?}" "${WINE:?}" "${STAND_IN:?}" "${TRUST_CA:?}" "${WINEPREFIX:?}" "${SIGNED_LAUNCHER:?}" "${E2E_KEYS:?}"
export WINEDEBUG=-all
wineserver=$(dirname "$WINE")/wineserver
[ -x "$wineserver" ] || wineserver=$(command -v wineserver)

# kill_tree PID: PID and every process below it, ended by their ids (a Windows program that
# starts another starts it as a child process of its own).
kill_tree() {
    local child
    for child in $(pgrep -P "$1" 2>/dev/null || true); do kill_tree "$child"; done
    kill "$1" 2>/dev/null || true
}

# A Windows path of a path of this machine (Wine's Z: drive is the root).
winpath() { printf 'Z:%s' "$(cd "$(dirname "$1")" && pwd -P)/$(basename "$1")" | tr / '\\'; }

application=quillmoth.exe
launcher_name=quillmoth-launcher.exe
ending_within=30

eval "linux_$(declare -f setup)"
setup() {
    linux_setup
    load
    # One Wine server for the whole run: each start of a Windows program is then quick.
    mkdir -p "$WINEPREFIX"
    # (Its output goes elsewhere: CTest waits for whatever holds the test's output open.)
    "$wineserver" -p </dev/null >"$state/wineserver.log" 2>&1
    timeout 120 "$WINE" cmd /c exit </dev/null >"$state/wine-start.log" 2>&1 || true
    # The run's CA becomes a trusted root of this Wine prefix's user, as an administrator
    # would add a company CA; the launcher itself is given no certificate of its own.
    "$WINE" "$TRUST_CA" "$(winpath "$state/pki/ca.pem")" </dev/null >>"$state/wine-start.log" 2>&1 ||
        fail "the test CA could not be trusted in the Wine prefix"
    # The first TLS handshakes of a freshly started Wine server now and then fail inside
    # Wine ("GnuTLS error: The requested data were not available") while it settles: a
    # silent check warms it up before any scenario counts.
    # Now and then a Wine server never settles: every handshake fails alike. It is then
    # started afresh (the prefix keeps the trusted CA), up to three times.
    local warm="$state/apps/warm-up" try round settled=""
    mkdir -p "$warm"; cp "$E2E_LAUNCHER" "$warm/$launcher_name"
    printf '<?xml version="1.0" encoding="utf-8"?>\n<currentVersion><versionCode>1</versionCode><date>-</date><whatsNew>-</whatsNew><runCommand os="%s" platform="%s">%s</runCommand><files/></currentVersion>\n' \
        "$TARGET_OS" "$TARGET_PLATFORM" "$application" > "$state/docroot/version.xml"
    for round in 1 2 3; do
        for try in 1 2 3 4 5; do
            ( cd / && exec env -u SSL_CERT_FILE "$WINE" "$warm/$launcher_name" --check ) </dev/null \
                >>"$state/wine-start.log" 2>&1 && { settled=1; break; }
        done
        [ -z "$settled" ] || break
        echo "round $round: no handshake succeeded; the Wine server starts afresh" >>"$state/wine-start.log"
        "$wineserver" -k 2>/dev/null || true
        timeout 20 "$wineserver" -w 2>/dev/null || true
        "$wineserver" -p </dev/null >>"$state/wineserver.log" 2>&1
        timeout 120 "$WINE" cmd /c exit </dev/null >>"$state/wine-start.log" 2>&1 || true
    done
    rm -rf "$warm" "$state/docroot/version.xml"
    [ -n "$settled" ] || fail "no TLS handshake under Wine succeeded: $(tail -5 "$state/wine-start.log")"
}
eval "linux_$(declare -f cleanup)"
cleanup() {
    linux_cleanup
    "$wineserver" -k 2>/dev/null || true
}

# The application is the recording child, marked with its version.
stand_in() { cat "$STAND_IN"; printf '\nquillmoth version %s\n' "$1"; }

start_launcher() {
    ( cd / && exec env -u SSL_CERT_FILE "$WINE" "$app/$launcher_name" "$@" ) >"$app/stdout.log" 2>&1 &
    launcher_pid=$!
}
# The application was started from its folder, with its parameters on one command line.
expect_started() {
    wait_for 20 test -f "$app/started-$1.txt" || fail "version $1 was not started"
    local want; want=$(printf '%s\r\nquillmoth.exe --from-launcher "two words"' "$(winpath "$app")")
    [ "$(tr -d '\r' < "$app/started-$1.txt")" = "$(tr -d '\r' <<<"$want")" ] ||
        fail "version $1 started as: $(cat "$app/started-$1.txt")"
}

scenario_first_install() {
    publish 2 quillmoth.exe data.txt big.bin
    new_app_dir first-install
    : > "$state/nginx-access.log"
    start_launcher
    wait_for 30 visible_window "Quillmoth by Brindlewick" || fail "window not shown"
    wait_for 30 test -s "$app/big.bin.quillmoth-part" || fail "big.bin is not being received"
    sleep 1.5 # long enough for the speed to show
    timeout 5 import -window "$(visible_window "Quillmoth by Brindlewick")" "$state/screenshots/windows-update.png" || true
    expect_ended 40
    expect_started 2
    expect_same "$app/quillmoth.exe" "$state/docroot/v2/quillmoth.exe"
    expect_same "$app/data.txt" "$state/docroot/v2/data.txt"
    expect_same "$app/big.bin" "$state/docroot/slow/v2/big.bin"
    grep -q '<versionCode>2</versionCode>' "$app/state.xml" || fail "state.xml: $(cat "$app/state.xml")"
    expect_log_line "Apparently there were no problems..."
    expect_log_line "Proceed to downloading file: big.bin"
    expect_no_leftovers
    [ "$(grep -c '" 200 ' "$state/nginx-access.log")" = 4 ] || fail "requests: $(cat "$state/nginx-access.log")"
    # Each request names the launcher's build (as the build folder generated it), its
    # platform, its channel and the installed version (none yet).
    local launcher_version
    launcher_version=$(sed -n 's/^#define QUILLMOTH_LAUNCHER_VERSION "\(.*\)"$/\1/p' "$BUILD_DIR/generated/version/LauncherVersion.h")
    [ "$(grep -c "ua=\"Quillmoth-Launcher/$launcher_version ($TARGET_OS/$TARGET_PLATFORM; channel stable; version 0)\"" "$state/nginx-access.log")" = 4 ] ||
        fail "User-Agent: $(cat "$state/nginx-access.log")"
}

# The launcher replaces its own running executable. Its file is never moved while it runs:
# the new copy waits, staged, until the launcher has ended, and then puts itself in place
# (started under a name of its own). Killed at each step, the launcher is always there to
# start again, and the folder ends as one whole version.
replaced() { [ ! -e "$app/quillmoth-update.journal" ] && ! ls "$app"/*.quillmoth-part >/dev/null 2>&1; }
finisher_ended() { ! pgrep -f 'quillmoth-update[.]finish[.]tmp' >/dev/null; }
start_launcher_with() {
    ( cd / && exec env -u SSL_CERT_FILE "$@" "$WINE" "$app/$launcher_name" ) >"$app/stdout.log" 2>&1 &
    launcher_pid=$!
}
scenario_self_update() {
    publish 3 quillmoth.exe data.txt quillmoth-launcher.exe
    new_app_dir self-update; install_version "$app" 2
    start_launcher
    answer "Quillmoth notification" Return
    expect_ended 30
    expect_started 3
    wait_for 30 replaced || fail "the new launcher was not put in place: $(ls "$app")"
    expect_same "$app/quillmoth-launcher.exe" "$state/docroot/v3/quillmoth-launcher.exe"
    expect_version "$app" 3
    rm -f "$app"/*.quillmoth-discarded
    expect_no_leftovers
    wait_for 20 finisher_ended || fail "the finisher did not end"
    # The next start, by the new launcher, finds the version installed and clears what the
    # finisher left of its own.
    publish 3 quillmoth.exe data.txt quillmoth-launcher.exe
    rm -f "$app/started-3.txt"
    start_launcher
    expect_ended 30
    expect_started 3
    ! ls "$app"/quillmoth-update.finish.tmp-* >/dev/null 2>&1 || fail "the finisher's file was left: $(ps -eo pid,args | grep -i finish)"
    local step want
    for step in "backup quillmoth-launcher.exe" "waits for exit quillmoth-launcher.exe" "state written" \
                "backup removed quillmoth-launcher.exe"; do
        new_app_dir "self-kill-${step// /-}"; install_version "$app" 2
        start_launcher_with "QUILLMOTH_KILL_AT=$step"
        answer "Quillmoth notification" Return
        wait_for 30 launcher_ended || fail "$step: the launcher was not killed"
        wait "$launcher_pid" || true
        expect_same "$app/quillmoth-launcher.exe" "$E2E_LAUNCHER"
        rm -f "$app"/started-*.txt
        start_launcher
        if [ "$step" = "backup removed quillmoth-launcher.exe" ]; then
            want=3 # recorded: the next run finishes it once it has ended
        else
            want=2; answer "Quillmoth notification" Escape
        fi
        expect_ended 30
        expect_started "$want"
        wait_for 30 replaced || fail "$step: the folder was not repaired: $(ls "$app")"
        expect_version "$app" "$want"
        if [ "$want" = 3 ]; then
            expect_same "$app/quillmoth-launcher.exe" "$state/docroot/v3/quillmoth-launcher.exe"
        else
            expect_same "$app/quillmoth-launcher.exe" "$E2E_LAUNCHER"
        fi
        rm -f "$app"/*.quillmoth-discarded
        expect_no_leftovers
        wait_for 20 finisher_ended || fail "$step: the finisher did not end"
    done
}

# The installer: silent, per user into the local application data, with a Start-menu
# shortcut; the launcher started from the shortcut's target installs the application from
# nginx; the uninstaller leaves nothing but the user's own data. The finish page, as a
# person sees it, is the picture in docs/windows.md.
scenario_installer() {
    : "${SETUP:?}"
    publish 2 quillmoth.exe data.txt
    local profile local_dir inst lnk key target
    profile=$(ls -d "$WINEPREFIX"/drive_c/users/*/AppData | grep -v /Public/ | head -1)
    [ -n "$profile" ] || fail "no user profile in the Wine prefix"
    inst="$profile/Local/Programs/Quillmoth"
    lnk="$profile/Roaming/Microsoft/Windows/Start Menu/Programs/Quillmoth.lnk"
    key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\quillmoth-launcher'
    rm -rf "$inst" "$lnk"
    # The launcher, the installer and the uninstaller it writes carry Authenticode signatures
    # by the build's certificate; a program changed after signing no longer verifies.
    local program
    for program in "$SETUP" "$E2E_LAUNCHER"; do
        osslsigncode verify -CAfile "$SIGN_CERT" -in "$program" >"$state/verify.log" 2>&1 ||
            fail "$program: $(cat "$state/verify.log")"
    done
    cp "$SETUP" "$state/tampered.exe"
    printf 'x' | dd of="$state/tampered.exe" bs=1 seek=4096 conv=notrunc 2>/dev/null
    ! osslsigncode verify -CAfile "$SIGN_CERT" -in "$state/tampered.exe" >/dev/null 2>&1 ||
        fail "a changed installer still verified"
    "$WINE" "$SETUP" /S </dev/null >"$state/setup.log" 2>&1 || fail "the silent install failed: $(cat "$state/setup.log")"
    [ -f "$inst/quillmoth-launcher.exe" ] && [ -f "$inst/uninstall.exe" ] || fail "installed: $(ls "$inst" 2>&1)"
    expect_same "$inst/quillmoth-launcher.exe" "$E2E_LAUNCHER"
    osslsigncode verify -CAfile "$SIGN_CERT" -in "$inst/uninstall.exe" >"$state/verify.log" 2>&1 ||
        fail "uninstall.exe: $(cat "$state/verify.log")"
    [ -f "$lnk" ] || fail "no Start-menu shortcut"
    "$WINE" reg query "$key" </dev/null >/dev/null 2>&1 || fail "no uninstall entry"
    # The shortcut's target, as Windows would start it.
    target=$({ strings "$lnk"; strings -el "$lnk"; } | grep -iE '^[a-z]:\\.*\\quillmoth-launcher\.exe$' | head -1)
    [ -n "$target" ] || fail "the shortcut names no launcher: $(strings "$lnk")"
    ( cd / && exec env -u SSL_CERT_FILE "$WINE" "$target" ) >"$state/installed-launcher.log" 2>&1 &
    launcher_pid=$!
    expect_ended 60
    wait_for 20 test -f "$inst/started-2.txt" || fail "the installed launcher did not start version 2: $(ls "$inst")"
    expect_same "$inst/quillmoth.exe" "$state/docroot/v2/quillmoth.exe"
    grep -q '<versionCode>2</versionCode>' "$inst/state.xml" || fail "state.xml: $(cat "$inst/state.xml")"

    # While the launcher runs (here at its question about version 3), neither the installer nor
    # the uninstaller goes on: each says why and ends with exit code 3, changing nothing.
    publish 3 quillmoth.exe data.txt
    ( cd / && exec env -u SSL_CERT_FILE "$WINE" "$target" ) >"$state/installed-launcher.log" 2>&1 &
    launcher_pid=$!
    wait_for 30 visible_window "Quillmoth notification" || fail "the installed launcher asked nothing"
    local code=0
    "$WINE" "$SETUP" /S </dev/null >"$state/setup-running.log" 2>&1 || code=$?
    [ "$code" = 3 ] || fail "the installer went on over a running launcher (exit $code)"
    code=0
    # An uninstaller copies itself elsewhere and ends at once unless told where it
    # belongs (_?=): only then is its exit code the one of its run.
    local inst_windows="C:${inst#"$WINEPREFIX"/drive_c}"; inst_windows=${inst_windows//\//\\}
    "$WINE" "$inst/uninstall.exe" /S "_?=$inst_windows" </dev/null >"$state/uninstall-running.log" 2>&1 || code=$?
    [ "$code" = 3 ] || fail "the uninstaller went on over a running launcher (exit $code)"
    [ -f "$inst/quillmoth-launcher.exe" ] && [ -f "$inst/uninstall.exe" ] && [ -f "$lnk" ] ||
        fail "a refused run changed the install: $(ls "$inst")"
    [ "$("$WINE" reg query "$key" /v DisplayVersion </dev/null 2>/dev/null | tr -d '\r' | awk '/DisplayVersion/ {print $NF}')" = 1.0 ] ||
        fail "no DisplayVersion: $("$WINE" reg query "$key" </dev/null 2>&1)"
    answer "Quillmoth notification" Escape
    expect_ended 60
    publish 2 quillmoth.exe data.txt

    # Installed again over it, as a person does: the finish page.
    ( exec "$WINE" "$SETUP" ) >"$state/setup-window.log" 2>&1 &
    local setup_pid=$!
    # (NSIS ends its caption with a space.)
    wait_for 30 visible_window "Quillmoth Setup " || fail "no installer window"
    sleep 2 # the files are in, and the finish page is up
    shot "Quillmoth Setup " windows-installer-finished.png
    kill_tree "$setup_pid"; wait "$setup_pid" 2>/dev/null || true

    # The application's own data of its user, elsewhere, stays; everything installed goes.
    mkdir -p "$profile/Roaming/Quillmoth"; echo "mine" > "$profile/Roaming/Quillmoth/user.txt"
    "$WINE" "$inst/uninstall.exe" /S </dev/null >"$state/uninstall.log" 2>&1 || fail "the uninstaller failed"
    wait_for 30 sh -c "! test -e '$inst'" || fail "left after uninstalling: $(ls -A "$inst")"
    [ ! -e "$lnk" ] || fail "the shortcut was left"
    ! "$WINE" reg query "$key" </dev/null >/dev/null 2>&1 || fail "the uninstall entry was left"
    [ "$(cat "$profile/Roaming/Quillmoth/user.txt")" = mine ] || fail "the user's data went"
    rm -rf "$profile/Roaming/Quillmoth"
}

# A second start shows the first one's window and ends; a crashed first leaves nothing that
# stops the next start from becoming first; another file name is a launcher of its own.
# A signed release: the launcher that trusts the key installs it; a file changed after
# signing fails its digest, a manifest changed after signing is refused.
scenario_signed() {
    publish 3 quillmoth.exe data.txt unicode
    local docroot="$state/docroot"
    # A signed manifest pins every file's size and digest.
    python3 - "$docroot" <<'PIN'
import hashlib, os, re, sys
root = sys.argv[1]
path = os.path.join(root, "version.xml")
def pin(m):
    data = open(root + m.group(1), "rb").read()
    return '%s size="%d" sha256="%s"/>' % (m.group(0)[:-2], len(data), hashlib.sha256(data).hexdigest())
text = open(path, encoding="utf-8").read()
text = re.sub(r'<file url="([^"]*)"[^>]*/>', pin, text)
# What a build with keys requires beside the pins: the product, an expiry and a sequence.
import time
expires = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() + 86400))
bound = "<product>quillmoth</product><expires>%s</expires><sequence>%d</sequence>" % (expires, time.time())
text = text.replace("<currentVersion>\n", "<currentVersion>\n  " + bound + "\n", 1)
open(path, "w", encoding="utf-8").write(text)
PIN
    minisign -S -s "$E2E_KEYS/release.key" -m "$docroot/version.xml" </dev/null >/dev/null || fail "minisign -S failed"

    new_app_dir signed "$SIGNED_LAUNCHER"; install_version "$app" 2
    start_launcher
    answer "Quillmoth notification" Return
    expect_ended 30
    expect_started 3
    expect_same "$app/data.txt" "$docroot/v3/data.txt"
    # A name beyond ASCII goes through the wide file calls and back.
    expect_same "$app/Prüfung データ.txt" "$docroot/v3/unicode.txt"
    expect_log_line "The manifest signature is valid"
    expect_no_leftovers

    # data.txt changed on the server after signing, its size kept: its digest fails, nothing
    # is installed.
    perl -pi -e 's/^(.)/$1 eq "Z" ? "Y" : "Z"/e if $. == 1' "$docroot/v3/data.txt"
    new_app_dir signed-file "$SIGNED_LAUNCHER"; install_version "$app" 2
    start_launcher
    answer "Quillmoth notification" Return
    answer "Unable to successfully upgrade" Return
    wait_for 10 test -n "$(log_file)" || fail "no log file"
    grep -q "File data.txt does not match the manifest: expected " "$(log_file)" || fail "no digest line in $(log_file)"
    # Once the box is answered the installed version starts, as after any failed update.
    expect_ended 30
    expect_started 2
    expect_version "$app" 2; expect_no_leftovers

    # The manifest changed after signing: refused before anything is read of it.
    sed -i 's/--from-launcher/--from-elsewhere/' "$docroot/version.xml"
    new_app_dir signed-manifest "$SIGNED_LAUNCHER"; install_version "$app" 2
    start_launcher
    answer "Unable to successfully upgrade" Return
    expect_ended 30
    expect_started 2
    expect_log_line "The manifest signature was refused: the signature does not match the manifest"
    expect_version "$app" 2
}

# --check and --update as a scheduled task runs them: no window, one line on stdout (the
# console's line ends), the exit codes, and nothing started.
scenario_silent() {
    win_silent() { # EXPECTED_EXIT ARGS...
        local want=$1 code=0; shift
        out=$( ( cd / && exec env -u SSL_CERT_FILE "$WINE" "$app/$launcher_name" "$@" ) </dev/null \
            2>"$state/silent-run.err" | tr -d '\r') || code=$?
        [ "$code" = "$want" ] || fail "$* exited $code, not $want ($out; $(cat "$state/silent-run.err"))"
    }
    publish 3 quillmoth.exe data.txt
    new_app_dir silent; install_version "$app" 2
    win_silent 3 --check; [ "$out" = "update available: 2 -> 3, 2 files, size unknown" ] || fail "--check: $out"
    win_silent 0 --update; [ "$out" = "installed 3" ] || fail "--update: $out"
    expect_version "$app" 3; expect_no_leftovers
    win_silent 0 --check; [ "$out" = "up to date: 3" ] || fail "--check after: $out"
    [ -z "$(ls "$app"/started-*.txt 2>/dev/null)" ] || fail "a silent run started the application"
    win_silent 2 --check --update

    # A file with a compressed copy comes compressed; the next version of it comes as a patch
    # from the installed copy. The forms are made by the zstd tool and pinned by hand.
    local docroot="$state/docroot"
    pinned() { printf 'size="%s" sha256="%s"' "$(stat -c %s "$1")" "$(sha256sum "$1" | cut -d' ' -f1)"; }
    with_lib() { # VERSION [OLD COPY]: lib.txt of VERSION in its manifest, compressed (and patched from OLD COPY)
        local dir="$docroot/v$1" forms
        seq 1 20000 | sed "s/\$/ line of the library/; 777s/.*/version $1/" > "$dir/lib.txt"
        zstd -q -19 -f "$dir/lib.txt" -o "$dir/lib.txt.zst"
        forms="<compressed url=\"/v$1/lib.txt.zst\" $(pinned "$dir/lib.txt.zst")/>"
        if [ -n "${2:-}" ]; then
            # (zstd advises on its settings for patches; the advice goes.)
            zstd -q -19 -f --patch-from="$2" "$dir/lib.txt" -o "$dir/lib.txt.patch" 2>/dev/null
            forms+="<patch from=\"$(sha256sum "$2" | cut -d' ' -f1)\" url=\"/v$1/lib.txt.patch\" $(pinned "$dir/lib.txt.patch")/>"
        fi
        sed -i "s|  </files>|    <file url=\"/v$1/lib.txt\" name=\"lib.txt\" $(pinned "$dir/lib.txt")>$forms</file>\n  </files>|" "$docroot/version.xml"
    }
    lib_requests() { grep -o '"GET /v[0-9]/lib[^ ]*' "$state/nginx-access.log" | cut -c6- | tr '\n' ' ' || true; }
    publish 4 quillmoth.exe data.txt; with_lib 4
    cp "$docroot/v4/lib.txt" "$state/lib4.txt"
    : > "$state/nginx-access.log"
    win_silent 0 --update; [ "$out" = "installed 4" ] || fail "compressed: $out"
    expect_same "$app/lib.txt" "$state/lib4.txt"; expect_no_leftovers
    [ "$(lib_requests)" = "/v4/lib.txt.zst " ] || fail "the compressed copy was not taken: $(lib_requests)"
    publish 5 quillmoth.exe data.txt; with_lib 5 "$state/lib4.txt"
    : > "$state/nginx-access.log"
    win_silent 0 --update; [ "$out" = "installed 5" ] || fail "patched: $out"
    expect_same "$app/lib.txt" "$docroot/v5/lib.txt"; expect_version "$app" 5; expect_no_leftovers
    [ "$(lib_requests)" = "/v5/lib.txt.patch " ] || fail "the patch was not taken: $(lib_requests)"
}

# The guard's lock file of a file name is in the user's folder of the Wine prefix; its first
# line is a Windows process id, which is not the id of the process this script started: the
# new instance holds the lock when its owner is another than the one before.
lock_of() { find "$WINEPREFIX/drive_c/users" -path "*/quillmoth-launcher/quillmoth-$1.lock" 2>/dev/null | head -1; }
lock_owner() { local f; f=$(lock_of "$1"); [ -z "$f" ] || head -1 "$f" || true; }
holds_lock() { local o; o=$(lock_owner "$1"); [ -n "$o" ] && [ "$o" != "${3:-}" ]; }
start_copy() {
    mv "$app/$launcher_name" "$app/$1"
    ( cd / && exec "$WINE" "$app/$1" ) >/dev/null 2>&1 &
    launcher_pid=$!
}

run "$@"
