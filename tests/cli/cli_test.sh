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
check "segment"     0 "start=0x80100000 length=0x00000002 crc=0x1D0F" "" crc "$fixtures/segment.hex"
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
# check itself lists what it finds on stdout and ends with its verdict.
damaged() {  # name, first finding pattern, file
    "$cli" check "$3" >"$work/out" 2>"$work/err" </dev/null
    local rc=$?
    if [ "$rc" -ne 2 ] || [ -s "$work/err" ] || ! grep -Eq -- "$2" "$work/out" ||
        ! tail -n 1 "$work/out" | grep -q "^the loader will not program this file as written"; then
        echo "FAIL $1: exit $rc"; cat "$work/out" "$work/err"; failed=1; return
    fi
    echo "ok   $1"
}
nothing=udp:127.0.0.1:9
mkdir "$work/door"
chmod 755 "$work" "$work/door"
head -c 2048 "$cli" >"$work/door/binary.hex"
{ printf ':020000041D00DD\n:'; head -c 4999 /dev/zero | tr '\0' 0; printf '\n:00000001FF\n'; } \
    >"$work/door/long.hex"
printf ':020000041D00DD\n:0100\00013005597\n:00000001FF\n' >"$work/door/nul.hex"
cp "$fixtures/one_byte.hex" "$work/door/unreadable.hex"
chmod 000 "$work/door/unreadable.hex"
for cmd in check crc flash; do
    link=()
    [ "$cmd" = flash ] && link=(--link "$nothing")
    door "$cmd: missing file" "cannot open .*missing\.hex: No such file or directory" \
        "${link[@]}" "$cmd" "$work/door/missing.hex"
    door "$cmd: directory" "cannot open .*door: Is a directory" "${link[@]}" "$cmd" "$work/door"
    [ "$cmd" = check ] && continue
    door "$cmd: binary file" "binary\.hex: line 1: a NUL byte" "${link[@]}" "$cmd" \
        "$work/door/binary.hex"
    door "$cmd: 5000-character line" "long\.hex: line 2: 5000 characters" "${link[@]}" "$cmd" \
        "$work/door/long.hex"
    door "$cmd: NUL byte" "nul\.hex: line 2: a NUL byte at column 6" "${link[@]}" "$cmd" \
        "$work/door/nul.hex"
done
damaged "check: binary file" "^line 1: a NUL byte" "$work/door/binary.hex"
damaged "check: 5000-character line" "^line 2: 5000 characters" "$work/door/long.hex"
damaged "check: NUL byte" "^line 2: a NUL byte at column 6" "$work/door/nul.hex"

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
