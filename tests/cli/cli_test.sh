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

if [ "$failed" -ne 0 ]; then
    exit 1
fi
