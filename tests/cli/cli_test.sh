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
    if grep -qv '^quillon-cli: ' "$work/err"; then
        echo "FAIL $name: a line on stderr without 'quillon-cli: ': $err"; failed=1; return
    fi
    echo "ok   $name"
}

# Output that depends on the machine: every stdout line matches the pattern,
# and nothing goes to stderr.
lines_match() {  # name, stdout line pattern, args...
    local name=$1 pattern=$2
    shift 2
    "$cli" "$@" >"$work/out" 2>"$work/err" </dev/null
    local rc=$?
    if [ "$rc" -ne 0 ] || [ -s "$work/err" ] || [ ! -s "$work/out" ] ||
        grep -Evq -- "$pattern" "$work/out"; then
        echo "FAIL $name: exit $rc"; cat "$work/out" "$work/err"; failed=1; return
    fi
    echo "ok   $name"
}

check "one byte"    0 "start=0x9D000010 length=0x00000004 crc=0x8D6F" "" crc "$fixtures/one_byte.hex"
check "three bytes" 0 "start=0x9D000010 length=0x00000006 crc=0x4893" "" crc "$fixtures/three_bytes.hex"
check "segment"     2 "" "segment\.hex: line 2: data at 0x00010000\.\.0x00010000 \(the device's 0x80100000\.\.0x80100000: it shifts the extended segment address of line 1 by 8 bits, not 4\) lies outside the device's program flash" \
    crc "$fixtures/segment.hex"
check "missing file" 2 "" "missing\.hex.*No such file or directory" crc "$work/missing.hex"
check "directory"    2 "" "cannot open .*$work" crc "$work"
check "no file argument" 2 "" "^quillon-cli: FILE\.hex is required$" crc
commands="flash, version, verify, erase, run, station, crc, check, frames, devices, records, help"
check "unknown command" 2 "" "^quillon-cli: unknown command 'frobnicate'; the commands are $commands$" \
    frobnicate
check "unknown command after options" 2 "" "^quillon-cli: unknown command 'fl'; the commands are $commands$" \
    --link udp:127.0.0.1:9 -q fl x.hex
check "help, unknown command" 2 "" "^quillon-cli: unknown command 'fl'; " help fl
check "no command" 2 "" "^quillon-cli: no command given; the commands are $commands$"
check "extra argument" 2 "" "^quillon-cli: .*not expected: extra" version extra
check "--wait, not a number" 2 "" \
    "^quillon-cli: --wait: 'soon' is not a number of seconds: it takes 0 to 1000000000, e.g. 10 or 2\.5$" \
    --wait soon version
check "--wait, negative" 2 "" "^quillon-cli: --wait: '-1' is not a number of seconds" --wait -1 version
check "--wait, not finite" 2 "" "^quillon-cli: --wait: 'inf' is not a number of seconds" --wait inf version
check "frames, one chunk" 0 "01 03 02 00 00 10 04 1D 00 DD 10 01 00 13 00 55 97 00 00 00 10 01 FF F6 F9 04" "" \
    frames "$fixtures/one_byte.hex"
printf 'not a record\n:0100000055AA\n' >"$work/bad.hex"
check "frames, first line not a record" 2 "" "first line is not a record" frames "$work/bad.hex"
check "frames, missing file" 2 "" "cannot open" frames "$work/missing.hex"
interface='^/[^ ]+  [0-9A-F]{4}:[0-9A-F]{4}  manufacturer "[^"]*"  product "[^"]*"  serial "[^"]*"  link usb:[0-9A-F]{4}:[0-9A-F]{4}:(serial|path)=[!-~]+$'
lines_match "devices" \
    "^No Tessel found: no HID interface has the ids 04D8:003C\.$|${interface/\[0-9A-F\]\{4\}:\[0-9A-F\]\{4\}/04D8:003C}" \
    devices
lines_match "devices --all" "^No HID interfaces found\.$|$interface" devices --all
check "version" 0 $'quillon-cli 1.0.0\nCopyright 2026 The Quillon developers\nLicensed under the Apache License, Version 2.0: https://www.apache.org/licenses/LICENSE-2.0' "" --version

# The help: the README shows it whole, and each command's help also lists
# the global options.
readme=$fixtures/../../README.md
sed -n '/^## quillon-cli$/,/^## /p' "$readme" | sed -n '/^```$/,/^```$/p' | sed '1d;/^```$/,$d' \
    >"$work/readme-usage"
"$cli" --help >"$work/help" 2>"$work/err"
rc=$?
if [ "$rc" -ne 0 ] || [ -s "$work/err" ] || ! diff -u "$work/readme-usage" "$work/help"; then
    echo "FAIL help: exit $rc, or not as the README's usage block shows it"; failed=1
else
    echo "ok   help"
fi
"$cli" help >"$work/out" 2>&1
cmp -s "$work/out" "$work/help" && echo "ok   help command" || { echo "FAIL help command"; failed=1; }
for cmd in flash version verify erase run station crc check frames devices records help; do
    "$cli" "$cmd" --help >"$work/out" 2>"$work/err"
    rc=$?
    "$cli" help "$cmd" >"$work/out2" 2>>"$work/err"
    if [ "$rc" -ne 0 ] || [ -s "$work/err" ] || ! cmp -s "$work/out" "$work/out2" ||
        ! head -n 1 "$work/out" | grep -q "^Usage: quillon-cli \[GLOBAL OPTIONS\] $cmd" ||
        ! grep -q "^Global options (before or after the command):$" "$work/out" ||
        ! grep -q "^  --link URI  " "$work/out" || ! grep -q "^  --wait SECONDS  " "$work/out"; then
        echo "FAIL $cmd --help"; cat "$work/out" "$work/err"; failed=1
    else
        echo "ok   $cmd --help"
    fi
done
grep -q "^Usage: quillon-cli \[GLOBAL OPTIONS\] flash FILE.hex \[--run\] \[--if-changed\] \[--record \[URL\]\] \[--record-offline-ok\] \[--unit-serial ADDRESS\[+ROOM\]:FORMAT\] \[--unit-counter NAME\] \[--unit TEXT\] \[--batch TEXT\]$" \
    <("$cli" help flash) ||
    { echo "FAIL flash's usage line"; failed=1; }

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
# A number out of its range: the message names the whole numbers allowed.
hex1=$fixtures/one_byte.hex
for case in "--parallel|a count|1 to 1000000|0|station --parallel 0 $hex1" \
    "--count|a count|1 to 1000000|1.5|station $hex1 --count 1.5" \
    "--latest|a count|1 to 1000000|1000001|records --latest 1000001" \
    "--unit-number|a unit number|0 to 18446744073709551615|-1|crc --unit-serial 0x9D07F000:u32le --unit-number -1 $hex1" \
    "--start|a unit number|0 to 9223372036854775807|9223372036854775808|records counter unit --start 9223372036854775808"; do
    IFS='|' read -r option what range value args <<<"$case"
    # shellcheck disable=SC2086 # the words of the command line
    door "$option $value" "^quillon-cli: $option: '$value' is not $what: it takes a whole number from $range\$" $args
done
door "two links for one device" \
    "^quillon-cli: --link given 2 times: verify talks to one device; only station takes several$" \
    --link udp:127.0.0.1:9 verify "$hex1" --link=udp:127.0.0.1:10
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
# A file for another device: its data named where the file and its map put
# it, then where this device would.
verdict "check: another device's file" 2 \
    "^lines 2\.\.3: 2 records at 0x08000000\.\.0x0800001F \(the device's 0x88000000\.\.0x8800001F\): data outside the device's program flash 0x9D000000\.\.0x9D4FFFFF$" \
    "^refused: " "$fixtures/wrong_device.hex"
door "crc: another device's file" \
    "wrong_device\.hex: line 2: data at 0x08000000\.\.0x0800000F \(the device's 0x88000000\.\.0x8800000F\) lies outside the device's program flash 0x9D000000\.\.0x9D4FFFFF" \
    crc "$fixtures/wrong_device.hex"
verdict "check: boot flash, grouped" 1 \
    "^lines 4\.\.6: 3 records at 0x1FC00000\.\.0x1FC02FF3 \(the device's 0x9FC00000\.\.0x9FC02FF3\): data at or above 0x9FC00000" \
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
