#!/usr/bin/env bash
# The Windows setup program and zip under Wine, in a prefix made for this
# run and thrown away after it. The per-user install (silent, into a folder
# given with /D=) is the one a user without administrator rights gets: its
# quillon-cli.exe reports the project's version and flashes the Linux
# tessel-sim over loopback UDP with a record in a SQLite file, its
# Start-menu shortcut opens the window, and its silent uninstall leaves no
# file, shortcut or registry key behind. A per-user install puts its bin
# folder on the user's PATH once and its uninstall takes that entry out
# again. The setup's default folders for each mode, and the zip's programs,
# are checked too.
# Usage: windows_installer_test.sh SETUP_EXE ZIP BUILD_DIR SOURCE_DIR
# (BUILD_DIR: the Linux build, for bin/tessel-sim and the project version)
set -u
if [ $# -ne 4 ]; then
    echo "usage: $0 SETUP_EXE ZIP BUILD_DIR SOURCE_DIR" >&2
    exit 2
fi
setup=$(realpath "$1")
zip=$(realpath "$2")
build=$(realpath "$3")
src=$(realpath "$4")
sim=$build/bin/tessel-sim
hex=$src/examples/blink.hex
# shellcheck source=../support/sim.sh
. "$src/tests/support/sim.sh"

version=$(sed -nE 's/^CMAKE_PROJECT_VERSION:STATIC=(.+)$/\1/p' "$build/CMakeCache.txt")
for need in "$setup" "$zip" "$sim" "$hex"; do
    if [ ! -e "$need" ]; then
        echo "FAIL: $need is missing"
        exit 1
    fi
done
if [ -z "$version" ]; then
    echo "FAIL: no project version in $build/CMakeCache.txt"
    exit 1
fi

work=$(mktemp -d)
export WINEPREFIX=$work/prefix
export WINEARCH=win64
export WINEDEBUG=-all
# winemenubuilder would copy every shortcut the setup makes into the Linux
# desktop menus of the user running the test.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY # a silent setup opens no window
failed=0
simpid=""
cleanup() {
    [ -n "$simpid" ] && kill "$simpid" 2>/dev/null
    timeout 30 wineserver -k 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

ok() { echo "ok   $1"; }
fail() {
    echo "FAIL $1"
    failed=1
}

# Wine's own console output ends lines with CR. The exit code is the
# program's.
win() {
    timeout 120 wine "$@" </dev/null 2>"$work/wine.err" | tr -d '\r'
    return "${PIPESTATUS[0]}"
}

reg_value() { # KEY NAME: the value's data, empty when there is none
    win reg query "$1" /v "$2" | sed -nE "s/^ +$2 +REG_[A-Z_]+ +(.*)$/\1/p"
}
reg_key_absent() { ! win reg query "$1" >/dev/null; }

uninstall_key='Software\Microsoft\Windows\CurrentVersion\Uninstall\Quillon'

mkdir -p "$WINEPREFIX"
if ! timeout 300 wineboot -i </dev/null >/dev/null 2>&1; then
    echo "FAIL: Wine could not make a prefix"
    exit 1
fi
localappdata=$(win cmd /c 'echo %LOCALAPPDATA%')
programfiles=$(win cmd /c 'echo %ProgramW6432%')
smprograms_user=$(winepath -u "$(win cmd /c 'echo %APPDATA%')\\Microsoft\\Windows\\Start Menu\\Programs")
smprograms_all=$(winepath -u "$(win cmd /c 'echo %ProgramData%')\\Microsoft\\Windows\\Start Menu\\Programs")

# installed DIR HIVE START_MENU: the three programs and the uninstaller are
# in DIR, the entry in the list of installed programs is under HIVE and
# names DIR, and the Start-menu folder holds a shortcut to the window in DIR.
installed() {
    local dir=$1 hive=$2 menu=$3 udir
    udir=$(winepath -u "$dir")
    local f missing=""
    for f in bin/quillon.exe bin/quillon-cli.exe bin/tessel-sim.exe Uninstall.exe; do
        [ -f "$udir/$f" ] || missing="$missing $f"
    done
    [ -z "$missing" ] || { echo "  missing in $dir:$missing"; return 1; }
    local location
    location=$(reg_value "$hive\\$uninstall_key" InstallLocation)
    [ "$location" = "$dir" ] || { echo "  $hive entry names '$location'"; return 1; }
    [ -f "$menu/Quillon/Quillon.lnk" ] || { echo "  no shortcut in $menu/Quillon"; return 1; }
    # A shell link holds its target's full path as text.
    strings -a "$menu/Quillon/Quillon.lnk" | grep -qxF "$dir\\bin\\quillon.exe" ||
        { echo "  the shortcut does not open $dir\\bin\\quillon.exe"; return 1; }
}

# uninstalled DIR HIVE START_MENU HOW: after the uninstaller has run,
# nothing of ours is left. HOW is "quiet" for the command line the entry's
# QuietUninstallString gives (what Windows runs), or "bare" for
# Uninstall.exe /S alone, as started from the folder.
uninstalled() {
    local dir=$1 hive=$2 menu=$3 how=$4 udir
    udir=$(winepath -u "$dir")
    local exe args
    if [ "$how" = quiet ]; then
        local quiet
        quiet=$(reg_value "$hive\\$uninstall_key" QuietUninstallString)
        if ! [[ $quiet =~ ^\"([^\"]+)\"\ (.*)$ ]]; then
            echo "  QuietUninstallString is '$quiet'"
            return 1
        fi
        exe=${BASH_REMATCH[1]}
        args=${BASH_REMATCH[2]}
        [ "$exe" = "$dir\\Uninstall.exe" ] || { echo "  the entry runs $exe"; return 1; }
    else
        exe="$dir\\Uninstall.exe"
        args=/S
    fi
    [ -f "$(winepath -u "$exe")" ] || { echo "  no $exe"; return 1; }
    # The uninstaller copies itself to the temporary folder, starts the copy
    # and returns at once; the copy removes the entry last. The prefix's
    # wineserver ends once its last process has, the copy included.
    # shellcheck disable=SC2086 # the arguments are words
    win "$exe" $args >/dev/null || { echo "  $exe $args: exit $?"; return 1; }
    timeout 60 wineserver -w || { echo "  the uninstaller still runs after 60 s"; return 1; }
    reg_key_absent "$hive\\$uninstall_key" || { echo "  the entry is still there"; return 1; }
    if [ -e "$udir" ]; then
        echo "  left behind:"
        find "$udir" | sed 's/^/    /'
        return 1
    fi
    [ ! -e "$menu/Quillon" ] || { echo "  the Start-menu folder is still there"; return 1; }
    win reg export "$hive\\Software" "$(winepath -w "$work/after.reg")" /y >/dev/null
    if iconv -f UTF-16 -t UTF-8 "$work/after.reg" | grep -i '^\[.*\\Quillon\]'; then
        echo "  registry keys left under $hive\\Software"
        return 1
    fi
}

# The per-user install into a folder of the user's choosing, touching
# nothing that needs administrator rights. (No space in the folder: Wine
# would quote the argument, and /D= must come unquoted.)
dir="$localappdata\\Tools\\Quillon-$version"
udir=$(winepath -u "$dir")
win "$setup" /S "/D=$dir" >/dev/null
rc=$?
if [ "$rc" -eq 0 ] && installed "$dir" HKCU "$smprograms_user" &&
    reg_key_absent "HKLM\\$uninstall_key" && [ ! -e "$smprograms_all/Quillon" ]; then
    ok "per-user silent install into the folder given with /D="
else
    fail "per-user silent install into the folder given with /D= (exit $rc)"
fi

out=$(win "$udir/bin/quillon-cli.exe" --version)
if grep -qw -- "$version" <<<"$out"; then
    ok "installed quillon-cli.exe --version: $(head -n 1 <<<"$out")"
else
    fail "installed quillon-cli.exe --version printed '$out', not $version"
    cat "$work/wine.err"
fi

# The licence (the text the setup's licence page showed), with CRLF line
# ends for Notepad, and the JSON schema, beside the programs.
if [ -f "$udir/LICENSE.txt" ] && grep -q $'\r$' "$udir/LICENSE.txt" &&
    cmp -s <(tr -d '\r' <"$udir/LICENSE.txt") "$src/LICENSE"; then
    ok "the install holds the licence, LICENSE.txt"
else
    fail "the install lacks the licence, or it differs from LICENSE"
fi
if cmp -s "$udir/doc/json.md" "$src/docs/json.md" && [ -s "$udir/THIRD-PARTY-NOTICES.txt" ]; then
    ok "the install holds doc/json.md and THIRD-PARTY-NOTICES.txt"
else
    fail "the install lacks doc/json.md or THIRD-PARTY-NOTICES.txt"
fi

flash_image "$hex" "$work/expected.bin"
if start_sim_into "$work/sim.out" "$sim" --udp 127.0.0.1:0 --dump "$work/flash.bin"; then
    # Recorded too: the packaged program carries SQLite.
    win "$udir/bin/quillon-cli.exe" --link "$link" flash \
        --record "sqlite:$(winepath -w "$work/records.sqlite")" "$(winepath -w "$hex")" \
        >"$work/flash.out"
    rc=$?
    stop_sim
    if [ "$rc" -eq 0 ] && grep -q "Verificación correcta" "$work/flash.out" &&
        cmp -s "$work/flash.bin" "$work/expected.bin" &&
        [ "$(sqlite3 "$work/records.sqlite" 'SELECT result FROM flash_records')" = verified ]; then
        ok "installed quillon-cli.exe flashes tessel-sim over UDP and records it; its flash equals the file"
    else
        fail "installed quillon-cli.exe flash over UDP: exit $rc, or the flash differs"
        cat "$work/flash.out" "$work/wine.err"
    fi
else
    fail "tessel-sim did not start"
    cat "$work/sim.out"
fi

if uninstalled "$dir" HKCU "$smprograms_user" quiet; then
    ok "silent uninstall leaves no file, shortcut or registry key"
else
    fail "silent uninstall"
fi

# The user's PATH (HKCU\Environment\Path) as the registry holds it: "TYPE
# VALUE", or nothing when there is none. Read from an export, which is
# UTF-16 whatever the code pages.
user_path() {
    win reg export 'HKCU\Environment' "$(winepath -w "$work/env.reg")" /y >/dev/null
    python3 - "$work/env.reg" <<'EOF'
import re, sys
text = open(sys.argv[1], encoding="utf-16").read()
text = re.sub(r"\\\r?\n *", "", text)
for line in text.splitlines():
    m = re.match(r'"Path"=(.*)$', line, re.I)
    if not m:
        continue
    value = m.group(1)
    if value.startswith("hex(2):"):
        data = bytes(int(x, 16) for x in value[7:].split(",") if x.strip())
        print("REG_EXPAND_SZ", data.decode("utf-16-le").rstrip("\0"))
    else:
        print("REG_SZ", value.strip('"').replace("\\\\", "\\").replace('\\"', '"'))
EOF
}

# A per-user install into a folder with a space and an accent puts its bin
# folder on the user's PATH once, after what the user had there (kept as it
# was, unexpanded); a second install adds nothing; the uninstall takes out
# that entry alone. /D= reaches the setup through cmd, which passes the
# rest of its line on as it stands: Wine itself would quote the argument,
# and /D= must come unquoted.
before='C:\Werkzeuge;%USERPROFILE%\bin'
win reg add 'HKCU\Environment' /v Path /t REG_EXPAND_SZ /d "$before" /f >/dev/null
dir="$localappdata\\Programación Quillon"
udir=$(winepath -u "$dir")
setup_w=$(winepath -w "$setup")
for round in first second; do
    win cmd /c "$setup_w /S /D=$dir" >/dev/null
    rc=$?
    path=$(user_path)
    if [ "$rc" -eq 0 ] && [ -f "$udir/bin/quillon-cli.exe" ] &&
        [ "$path" = "REG_EXPAND_SZ $before;$dir\\bin" ]; then
        ok "$round per-user install into '$dir': its bin folder once on the user's PATH"
    else
        fail "$round per-user install into '$dir' (exit $rc): the user's PATH is '$path'"
    fi
done
out=$(win cmd /c 'quillon-cli --version')
if grep -qw -- "$version" <<<"$out"; then
    ok "quillon-cli found on the PATH: $(head -n 1 <<<"$out")"
else
    fail "quillon-cli on the PATH printed '$out'"
fi
# Bare: reg query prints in the OEM code page, so the entry's
# QuietUninstallString would not come back as this folder's UTF-8 name.
if uninstalled "$dir" HKCU "$smprograms_user" bare &&
    [ "$(user_path)" = "REG_EXPAND_SZ $before" ]; then
    ok "the uninstall takes its entry, and only that, off the user's PATH"
else
    fail "the uninstall and the user's PATH: '$(user_path)'"
fi

# Without the option, and with no PATH of the user's before, none is made.
win reg delete 'HKCU\Environment' /v Path /f >/dev/null
dir="$localappdata\\Tools\\Quillon-nopath"
win "$setup" /S /NoPath "/D=$dir" >/dev/null
path=$(user_path)
if [ -z "$path" ] && [ -f "$(winepath -u "$dir")/bin/quillon-cli.exe" ]; then
    ok "/NoPath leaves the user's PATH alone"
else
    fail "/NoPath: the user's PATH is '$path'"
fi
uninstalled "$dir" HKCU "$smprograms_user" bare || fail "uninstall after /NoPath"

# Each mode's default folder. Both at once, and each uninstaller started
# without a mode, as from its folder: it must tell by its folder which
# entry is its own (the all-users one goes first, while both are there).
modes=(
    # setup arguments | folder | hive | Start menu
    "/S|$localappdata\\Programs\\Quillon|HKCU|$smprograms_user"
    "/S /AllUsers|$programfiles\\Quillon|HKLM|$smprograms_all"
)
for m in "${modes[@]}"; do
    IFS='|' read -r args dir hive menu <<<"$m"
    # shellcheck disable=SC2086 # the arguments are words
    win "$setup" $args >/dev/null
    if installed "$dir" "$hive" "$menu"; then
        ok "setup $args installs into $dir"
    else
        fail "setup $args"
    fi
done
for ((i = ${#modes[@]} - 1; i >= 0; i--)); do
    IFS='|' read -r args dir hive menu <<<"${modes[i]}"
    if uninstalled "$dir" "$hive" "$menu" bare; then
        ok "uninstall of the $hive install leaves nothing"
    else
        fail "uninstall of the $hive install"
    fi
done

# The zip: the same three programs under one folder, runnable from there.
python3 -m zipfile -l "$zip" | awk '{print $1}' >"$work/zip.list"
missing=""
for f in bin/quillon.exe bin/quillon-cli.exe bin/tessel-sim.exe LICENSE.txt THIRD-PARTY-NOTICES.txt \
    doc/json.md; do
    grep -qE "^[^/]+/$f$" "$work/zip.list" || missing="$missing $f"
done
if [ -z "$missing" ]; then
    ok "the zip holds the three programs, the licence, the notices and doc/json.md"
else
    fail "the zip lacks$missing"
    cat "$work/zip.list"
fi
mkdir "$work/unzipped"
python3 -m zipfile -e "$zip" "$work/unzipped"
cli=$(find "$work/unzipped" -name quillon-cli.exe | head -n 1)
# Each program loads at a random 64-bit address (ASLR, with the relocations
# it needs) and never runs its data (DEP).
for exe in $(find "$work/unzipped" -name '*.exe'); do
    flags=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n '/^DllCharacteristics/,/^SizeOfStackReserve/p')
    missing=""
    for flag in DYNAMIC_BASE HIGH_ENTROPY_VA NX_COMPAT; do
        grep -qw "$flag" <<<"$flags" || missing="$missing $flag"
    done
    x86_64-w64-mingw32-objdump -h "$exe" | grep -q ' \.reloc ' || missing="$missing .reloc"
    if [ -z "$missing" ]; then
        ok "$(basename "$exe"): ASLR (high entropy), DEP"
    else
        fail "$(basename "$exe") lacks$missing"
    fi
done
out=$([ -n "$cli" ] && win "$cli" --version)
if grep -qw -- "$version" <<<"$out"; then
    ok "the zip's quillon-cli.exe --version: $(head -n 1 <<<"$out")"
else
    fail "the zip's quillon-cli.exe --version printed '$out', not $version"
fi

exit $failed
