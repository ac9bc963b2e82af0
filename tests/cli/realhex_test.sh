#!/usr/bin/env bash
# Real application images, read where they lie (never copied here): for each,
# quillon-cli crc against srec_cat's CRC over the same range, quillon-cli
# check's verdict, and a flash into tessel-sim over loopback UDP whose flash
# must then hold exactly the file's bytes in the window 0x9D000000-0x9D4FFFFF.
# Usage: realhex_test.sh QUILLON_CLI TESSEL_SIM SREC_CAT DEFAULT_DIR
# QUILLON_REALHEX_DIR, when set, names the folder instead of DEFAULT_DIR.
# Exits 77 (skipped) when the folder holds no image.
set -u
cli=$1
sim=$2
srec_cat=$3
dir=${QUILLON_REALHEX_DIR:-$4}

shopt -s nullglob
images=("$dir"/*.hex)
if [ "${#images[@]}" -eq 0 ]; then
    echo "SKIP: no real images (*.hex) in $dir; set QUILLON_REALHEX_DIR to their folder"
    exit 77
fi

work=$(mktemp -d)
failed=0
simpid=""
cleanup() { [ -n "$simpid" ] && kill "$simpid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

fail() { echo "FAIL $name: $*"; failed=1; }
. "$(dirname "$0")/../support/sim.sh"

start_sim() {  # sets $link
    start_sim_into "$work/sim.out" "$sim" --udp 127.0.0.1:0 --dump "$work/flash.bin" && return 0
    echo "FAIL: the simulator did not start"; cat "$work/sim.out"; exit 1
}


# The file's addresses as srec_cat reads them: the device takes each with bit
# 31 set, so both 0x1D000000 and 0x9D000000 land in its window.
window_image() {  # hex, output: the window's 5 MiB as the device should hold them
    "$srec_cat" '(' "$1" -intel -crop 0x1D000000 0x1D500000 \
        "$1" -intel -crop 0x9D000000 0x9D500000 -offset -0x80000000 ')' \
        -fill 0xFF 0x1D000000 0x1D500000 -offset -0x1D000000 -o "$2" -binary 2>"$work/srec.err"
}

check_crc() {  # hex
    local ours start length crc lo hi theirs
    if ! ours=$("$cli" crc "$1" 2>"$work/err"); then
        fail "crc exited $?: $(cat "$work/err")"; return
    fi
    start=$(sed -nE 's/.*start=0x([0-9A-F]+).*/\1/p' <<<"$ours")
    length=$(sed -nE 's/.*length=0x([0-9A-F]+).*/\1/p' <<<"$ours")
    crc=$(sed -nE 's/.*crc=0x([0-9A-F]+).*/\1/p' <<<"$ours")
    if [ -z "$start" ] || [ -z "$length" ] || [ -z "$crc" ]; then
        fail "crc printed '$ours'"; return
    fi
    if [ $((0x$start)) -lt $((0x9D000000)) ] ||
        [ $((0x$start + 0x$length)) -gt $((0x9D500000)) ]; then
        fail "crc range $ours leaves the window"; return
    fi
    lo=$(printf '0x%08X' $((0x$start & 0x7FFFFFFF)))
    hi=$(printf '0x%08X' $(((0x$start + 0x$length) & 0x7FFFFFFF)))
    # srec_cat's hex dump of the two CRC bytes, high first: "00000000: F9 AA  #.."
    theirs=$("$srec_cat" "$1" -intel -fill 0xFF "$lo" "$hi" -crop "$lo" "$hi" \
        -crc16-b-e 0 -xmodem -crop 0 2 -o - -hex-dump 2>"$work/srec.err" |
        sed -nE 's/^00000000: ([0-9A-F]{2}) ([0-9A-F]{2}).*/\1\2/p')
    if [ "$theirs" != "$crc" ]; then
        fail "crc 0x$crc over $lo-$hi, srec_cat says 0x${theirs:-?} $(cat "$work/srec.err")"
        return
    fi
    # The range must hold every byte of the file's in the window.
    if "$srec_cat" "$1" -intel -crop 0x1D000000 0x1D500000 -exclude "$lo" "$hi" -o - -intel \
        2>/dev/null | "$srec_cat" - -intel -o - -hex-dump 2>/dev/null | grep -q .; then
        fail "the file has data in the window outside the crc range $ours"; return
    fi
    echo "ok   $name: crc 0x$crc"
}

check_verdict() {  # hex
    "$cli" check "$1" >"$work/out" 2>"$work/err"
    local rc=$?
    # 0: programmed and verified whole; 1: programmed, with lines the loader
    # handles otherwise than written. 2 would refuse a file that toolchains ship.
    if [ "$rc" -ne 0 ] && [ "$rc" -ne 1 ]; then
        fail "check exited $rc: $(tail -n 1 "$work/out") $(cat "$work/err")"; return
    fi
    echo "ok   $name: check exits $rc"
}

check_flash() {  # hex
    if ! window_image "$1" "$work/expected.bin"; then
        fail "srec_cat could not build the window: $(cat "$work/srec.err")"; return
    fi
    start_sim
    "$cli" --link "$link" flash "$1" >"$work/out" 2>"$work/err" </dev/null
    local rc=$?
    stop_sim
    if [ "$rc" -ne 0 ] || [ "$(tail -n 1 "$work/out")" != "Verificación correcta" ]; then
        fail "flash exited $rc after '$(tail -n 1 "$work/out")' $(cat "$work/err")"; return
    fi
    local differ
    if ! differ=$(cmp "$work/expected.bin" "$work/flash.bin" 2>&1); then
        local byte
        byte=$(sed -nE 's/.*byte ([0-9]+).*/\1/p' <<<"$differ")
        if [ -n "$byte" ]; then
            fail "the device's flash differs from the file first at $(printf '0x%08X' $((0x9D000000 + byte - 1)))"
        else
            fail "the device's flash: $differ"
        fi
        return
    fi
    echo "ok   $name: flash verified, the window holds the file"
}

for hex in "${images[@]}"; do
    name=$(basename "$hex")
    check_crc "$hex"
    check_verdict "$hex"
    check_flash "$hex"
done
exit "$failed"
