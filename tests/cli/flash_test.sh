#!/usr/bin/env bash
# quillon-cli against tessel-sim: outcomes, exit codes, and the device's flash.
# Usage: flash_test.sh QUILLON_CLI TESSEL_SIM HEX_FILE
set -u
cli=$1
sim=$2
hex=$3
work=$(mktemp -d)
failed=0
simpid=""
cleanup() { [ -n "$simpid" ] && kill "$simpid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

start_sim() {  # sim options...; sets $link
    "$sim" "$@" >"$work/sim.out" 2>&1 &
    simpid=$!
    link=""
    for _ in $(seq 100); do
        if grep -q "listening on udp" "$work/sim.out"; then
            link="udp:127.0.0.1:$(sed -nE 's/.*127\.0\.0\.1:([0-9]+).*/\1/p' "$work/sim.out")"
            break
        fi
        if [ "${1:-}" = "--pty" ] && [ -s "$work/sim.out" ]; then
            link="serial:$(head -n 1 "$work/sim.out")"
            break
        fi
        sleep 0.05
    done
    [ -n "$link" ] || { echo "FAIL: the simulator did not start"; cat "$work/sim.out"; exit 1; }
}

stop_sim() {
    kill -TERM "$simpid" 2>/dev/null
    wait "$simpid" 2>/dev/null
    simpid=""
}

expect() {  # name, wanted exit code, actual exit code, [last stdout line]
    if [ "$3" -ne "$2" ]; then
        echo "FAIL $1: exit $3, expected $2"; cat "$work/out" "$work/err"; failed=1; return
    fi
    if [ -n "${4:-}" ] && [ "$(tail -n 1 "$work/out")" != "$4" ]; then
        echo "FAIL $1: last line '$(tail -n 1 "$work/out")', expected '$4'"; failed=1; return
    fi
    echo "ok   $1"
}

# The file's image as the device should hold it: 5 MiB from 0x9D000000, 0xFF
# where nothing is written.
srec_cat "$hex" -intel -fill 0xFF 0x1D000000 0x1D500000 -crop 0x1D000000 0x1D500000 \
    -offset -0x1D000000 -o "$work/expected.bin" -binary

for transport in udp pty; do
    if [ "$transport" = udp ]; then
        start_sim --udp 127.0.0.1:0 --dump "$work/flash.bin"
    else
        start_sim --pty --dump "$work/flash.bin"
    fi
    "$cli" --link "$link" flash "$hex" >"$work/out" 2>"$work/err" </dev/null
    rc=$?
    stop_sim
    expect "flash over $transport" 0 "$rc" "Verificación correcta"
    if ! cmp -s "$work/flash.bin" "$work/expected.bin"; then
        echo "FAIL flash over $transport: the device's flash differs from the file"; failed=1
    fi
done

start_sim --udp 127.0.0.1:0 --wrong-crc
"$cli" --link "$link" flash "$hex" >"$work/out" 2>"$work/err" </dev/null
expect "wrong CRC" 1 $? "Falla en verificación"
"$cli" --link "$link" --quiet erase >"$work/out" 2>"$work/err" </dev/null
expect "erase, quiet" 0 $?
[ -s "$work/out" ] && { echo "FAIL quiet printed: $(cat "$work/out")"; failed=1; }
"$cli" --link "$link" flash --run "$hex" >"$work/out" 2>"$work/err" </dev/null
expect "no run after a failed verification" 1 $?
stop_sim
grep -q "run 0" "$work/sim.out" || { echo "FAIL: run-app was sent"; failed=1; }

start_sim --udp 127.0.0.1:0
"$cli" --link "$link" flash --run "$hex" >"$work/out" 2>"$work/err" </dev/null
expect "flash --run" 0 $? "Verificación correcta"
"$cli" --link "$link" --verbose version >"$work/out" 2>"$work/err" </dev/null
expect "verbose" 0 $? "Bootloader Firmware Version: 1.2"
grep -q "^-> 01 10 01 21 10 10 04" "$work/err" && grep -q "^<- 01 01 02 43 24" "$work/err" ||
    { echo "FAIL: --verbose did not show the version frames: $(cat "$work/err")"; failed=1; }
stop_sim
grep -q "run 1" "$work/sim.out" || { echo "FAIL: run-app not sent once: $(tail -n 1 "$work/sim.out")"; failed=1; }

start_sim --udp 127.0.0.1:0 --silent
"$cli" --link "$link" version >"$work/out" 2>"$work/err" </dev/null
expect "silent device" 4 $? "No se obtuvo respuesta del Tessel"
stop_sim
grep -q "version 30," "$work/sim.out" || { echo "FAIL: not 30 sends: $(tail -n 1 "$work/sim.out")"; failed=1; }

"$cli" --link serial:/dev/quillon-no-such-port version >"$work/out" 2>"$work/err" </dev/null
expect "no device" 3 $?
grep -q "Not able to open com port!" "$work/err" || { echo "FAIL: no message box text on stderr"; failed=1; }
start=$(date +%s)
"$cli" --link serial:/dev/quillon-no-such-port --wait 1 version >"$work/out" 2>"$work/err" </dev/null
expect "no device, waiting a second" 3 $?
[ "$(grep -c "Not able to open com port!" "$work/err")" -eq 1 ] || { echo "FAIL: the box text repeats"; failed=1; }
[ $(( $(date +%s) - start )) -ge 1 ] || { echo "FAIL: --wait did not wait"; failed=1; }

"$cli" --link bluetooth:x version >"$work/out" 2>"$work/err" </dev/null
expect "bad link" 2 $?
"$cli" --link udp:127.0.0.1:9 flash "$work/missing.hex" >"$work/out" 2>"$work/err" </dev/null
expect "missing file, before the device is touched" 2 $?
[ -s "$work/out" ] && { echo "FAIL: connected anyway"; failed=1; }

exit "$failed"
