#!/usr/bin/env bash
# quillon-cli: exact output, exit codes and error lines of the offline commands.
# Usage: cli_test.sh QUILLON_CLI FIXTURES_DIR
set -u
cli=$1
fixtures=$2
failed=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

check() {  # name, expected exit code, expected stdout, expected stderr pattern, args...
    local name=$1 want_rc=$2 want_out=$3 want_err=$4
    shift 4
    "$cli" "$@" >"$work/out" 2>"$work/err" </dev/null
    local rc=$?
    local out err
    out=$(cat "$work/out")
    err=$(cat "$work/err")
    if [ "$rc" -ne "$want_rc" ]; then
        echo "FAIL $name: exit $rc, expected $want_rc (stderr: $err)"; failed=1; return
    fi
    if [ -n "$want_out" ] && [ "$out" != "$want_out" ]; then
        echo "FAIL $name: stdout [$out], expected [$want_out]"; failed=1; return
    fi
    if [ -n "$want_err" ] && ! grep -Eq -- "$want_err" "$work/err"; then
        echo "FAIL $name: stderr [$err] does not match /$want_err/"; failed=1; return
    fi
    if [ -n "$want_err" ] && [ "$(wc -l <"$work/err")" -ne 1 ]; then
        echo "FAIL $name: expected one line on stderr, got: $err"; failed=1; return
    fi
    echo "ok   $name"
}

check "one byte"    0 "start=0x9D000010 length=0x00000004 crc=0x8D6F" "" crc "$fixtures/one_byte.hex"
check "three bytes" 0 "start=0x9D000010 length=0x00000006 crc=0x4893" "" crc "$fixtures/three_bytes.hex"
check "segment"     2 "" "segment\.hex: line 2: data at 0x80100000.* outside the device's program flash" \
    crc "$fixtures/segment.hex"
check "missing file" 2 "" "missing\.hex.*No such file or directory" crc "$work/missing.hex"
check "directory"    2 "" "cannot open .*$work" crc "$work"
check "no file argument" 2 "" "" crc
check "unknown command"  2 "" "" frobnicate
check "frames, one chunk" 0 "01 03 02 00 00 10 04 1D 00 DD 10 01 00 13 00 55 97 00 00 00 10 01 FF F6 F9 04" "" \
    frames "$fixtures/one_byte.hex"
printf 'not a record\n:0100000055AA\n' >"$work/bad.hex"
check "frames, first line not a record" 2 "" "first line is not a record" frames "$work/bad.hex"
check "frames, missing file" 2 "" "cannot open" frames "$work/missing.hex"
check "devices" 0 "" "" devices
check "devices --all" 0 "" "" devices --all
check "help"    0 "" "" --help
check "version" 0 "quillon-cli 1.0.0" "" --version

# Bad input at the door: each refused with one line on stderr and exit 2,
# nothing on stdout; flash refuses before it opens a link (against nothing
# there, it would print the power-cycle prompt and end with 4).
door() {  # name, stderr pattern, args...
    local name=$1 want_err=$2
    shift 2
    ${as_user:-} "$cli" "$@" >"$work/out" 2>"$work/err" </dev/null
    local rc=$?
    if [ "$rc" -ne 2 ] || [ -s "$work/out" ] || [ "$(wc -l <"$work/err")" -ne 1 ] ||
        ! grep -Eq -- "$want_err" "$work/err"; then
        echo "FAIL $name: exit $rc, expected 2 with one line /$want_err/ on stderr alone"
        cat "$work/out" "$work/err"; failed=1; return
    fi
    echo "ok   $name"
}
# check itself lists what it finds on stdout and ends with its verdict:
# 0 programmed and verified whole, 1 programmed but not all verified, 2 refused.
verdict() {  # name, exit code, finding pattern, verdict pattern, file
    "$cli" check "$5" >"$work/out" 2>"$work/err" </dev/null
    local rc=$?
    if [ "$rc" -ne "$2" ] || [ -s "$work/err" ] || ! grep -Eq -- "$3" "$work/out" ||
        ! tail -n 1 "$work/out" | grep -Eq -- "$4"; then
        echo "FAIL $1: exit $rc"; cat "$work/out" "$work/err"; failed=1; return
    fi
    echo "ok   $1"
}
nothing=udp:127.0.0.1:9
mkdir "$work/door"
chmod 755 "$work" "$work/door"
# Cut short: no end-of-file record. The kinds of damage are tested with the
# HEX check; here, that each command refuses what it finds.
head -n 2 "$fixtures/one_byte.hex" >"$work/door/cut.hex"
cp "$fixtures/one_byte.hex" "$work/door/unreadable.hex"
chmod 000 "$work/door/unreadable.hex"
for cmd in check crc flash; do
    link=()
    [ "$cmd" = flash ] && link=(--link "$nothing")
    door "$cmd: missing file" "cannot open .*missing\.hex: No such file or directory" \
        "${link[@]}" "$cmd" "$work/door/missing.hex"
    door "$cmd: directory" "cannot open .*door: Is a directory" "${link[@]}" "$cmd" "$work/door"
    [ "$cmd" = check ] && continue
    door "$cmd: damaged file" "cut\.hex: line 2: the file ends at line 2 without an end-of-file" \
        "${link[@]}" "$cmd" "$work/door/cut.hex"
done
door "verify: damaged file" "cut\.hex: line 2: the file ends at line 2" --link "$nothing" \
    verify "$work/door/cut.hex"
verdict "check: damaged file" 2 "^line 2: the file ends at line 2 without an end-of-file record" \
    "^refused: " "$work/door/cut.hex"
verdict "check: whole" 0 "^lines=3 records=3 data=1 chunks=1$" "^programmed and verified whole: " \
    "$fixtures/one_byte.hex"
verdict "check: boot flash, grouped" 1 \
    "^lines 4\.\.6: 3 records at 0x9FC00000\.\.0x9FC02FF3: data at or above 0x9FC00000" \
    "^programmed, not all verified: .* 7 bytes at 0x9FC00000\.\.0x9FC02FF3 " \
    "$fixtures/boot_flash.hex"
: >"$work/door/empty.hex"
verdict "check: empty file, no range" 2 "^file: no record" "^refused: " "$work/door/empty.hex"
grep -q "^start=" "$work/out" && { echo "FAIL check: empty file printed a range"; failed=1; }

# Root reads a file whatever its mode: drop to nobody for that case.
as_user=""
if [ "$(id -u)" -eq 0 ]; then
    as_user="setpriv --reuid=65534 --regid=65534 --clear-groups"
    command -v setpriv >/dev/null 2>&1 && $as_user test -x "$cli" || as_user=skip
fi
if [ "$as_user" = skip ]; then
    echo "skip unreadable file: cannot run $cli as an unprivileged user"
else
    for cmd in check crc flash; do
        link=()
        [ "$cmd" = flash ] && link=(--link "$nothing")
        door "$cmd: unreadable file" "cannot open .*unreadable\.hex: Permission denied" \
            "${link[@]}" "$cmd" "$work/door/unreadable.hex"
    done
fi
as_user=""

if [ "$failed" -ne 0 ]; then
    exit 1
fi
