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

. "$(dirname "$0")/../support/sim.sh"
start_sim() {  # sim options...; sets $link
    start_sim_into "$work/sim.out" "$sim" "$@" && return 0
    echo "FAIL: the simulator did not start"; cat "$work/sim.out"; exit 1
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

# The summary for people that flash and verify end with on stderr.
summary_re='^(flashed [0-9,]+ bytes in |flash failed after |verified CRC |nothing flashed: )'
# The failure's own line: exactly one line on stderr besides the summary,
# matching the pattern.
cause() {  # name, pattern
    grep -Ev -- "$summary_re" "$work/err" >"$work/cause"
    if [ "$(wc -l <"$work/cause")" -ne 1 ] || ! grep -Eq -- "$2" "$work/cause"; then
        echo "FAIL $1: stderr is not the one line /$2/:"; cat "$work/err"; failed=1; return
    fi
    echo "ok   $1: $(cat "$work/cause")"
}
# The summary line, exactly once.
summary() {  # name, pattern
    if [ "$(grep -Ec -- "$summary_re" "$work/err")" -ne 1 ] || ! grep -Eq -- "$2" "$work/err"; then
        echo "FAIL $1: no summary /$2/ on stderr:"; cat "$work/err"; failed=1; return
    fi
    echo "ok   $1: $(grep -E -- "$summary_re" "$work/err")"
}
quiet_stdout() {  # name
    [ -s "$work/out" ] && { echo "FAIL $1: quiet, but printed: $(cat "$work/out")"; failed=1; }
}

# What the file's verification covers, as quillon-cli crc prints it.
read -r range <<<"$("$cli" crc "$hex")"
file_start=$(sed -nE 's/.*start=(0x[0-9A-F]+).*/\1/p' <<<"$range")
file_length=$(sed -nE 's/.*length=0x0*([0-9A-F]+).*/\1/p' <<<"$range")
file_crc=$(sed -nE 's/.*crc=(0x[0-9A-F]+).*/\1/p' <<<"$range")

# The file's image as the device should hold it: 5 MiB from 0x9D000000, 0xFF
# where nothing is written.
flash_image "$hex" "$work/expected.bin"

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
    summary "flash over $transport: summary" \
        "^flashed [0-9,]+ bytes in [0-9]+\.[0-9]{2} s \([0-9.]+ (B|KiB|MiB)/s\), [0-9,]+ requests?, [0-9,]+ resends?; verified CRC $file_crc over $file_start\+0x$file_length\$"
    if ! cmp -s "$work/flash.bin" "$work/expected.bin"; then
        echo "FAIL flash over $transport: the device's flash differs from the file"; failed=1
    fi
done

start_sim --udp 127.0.0.1:0 --wrong-crc
"$cli" --link "$link" flash "$hex" >"$work/out" 2>"$work/err" </dev/null
expect "wrong CRC" 1 $? "Falla en verificación"
"$cli" --link "$link" --quiet verify "$hex" >"$work/out" 2>"$work/err" </dev/null
expect "verify, wrong CRC, quiet" 1 $?
quiet_stdout "verify, wrong CRC, quiet"
printf -v want_length '%04X' "0x$file_length"
cause "verify, wrong CRC, quiet" \
    "^quillon-cli: verification failed: device CRC 0x[0-9A-F]{4}, file CRC $file_crc over $file_start\+0x$want_length\$"
"$cli" --link "$link" flash "$hex" >"$work/out" 2>"$work/err" </dev/null
expect "flash, wrong CRC: the log on stdout, the cause on stderr" 1 $? "Falla en verificación"
cause "flash, wrong CRC" "^quillon-cli: verification failed: device CRC"
summary "flash, wrong CRC: summary" "^flash failed after [0-9.]+ s: [0-9,]+ of [0-9,]+ bytes programmed, "
"$cli" --link "$link" -q flash "$hex" >"$work/out" 2>"$work/err" </dev/null
expect "flash, wrong CRC, quiet" 1 $?
summary "flash, wrong CRC, quiet: the summary stays" "^flash failed after "
"$cli" --link "$link" --quiet erase >"$work/out" 2>"$work/err" </dev/null
expect "erase, quiet" 0 $?
[ -s "$work/out" ] && { echo "FAIL quiet printed: $(cat "$work/out")"; failed=1; }
"$cli" --link "$link" flash --run "$hex" >"$work/out" 2>"$work/err" </dev/null
expect "no run after a failed verification" 1 $?
stop_sim
grep -q "run 0" "$work/sim.out" || { echo "FAIL: run-app was sent"; failed=1; }

start_sim --udp 127.0.0.1:0
"$cli" --link "$link" flash --run "$hex" >"$work/out" 2>"$work/err" </dev/null
expect "flash --run" 0 $? "Start request sent to the Tessel"
grep -qx "Verificación correcta" "$work/out" || { echo "FAIL flash --run: not verified"; failed=1; }
# Boot flash and configuration words go to the device but not into its CRC:
# one warning says so, and the flash still verifies.
boot=$(dirname "$hex")/../tests/fixtures/boot_flash.hex
"$cli" --link "$link" flash "$boot" >"$work/out" 2>"$work/err" </dev/null
expect "flash with boot flash" 0 $? "Verificación correcta"
cause "flash with boot flash" \
    "^quillon-cli: warning: .*boot_flash.hex: 7 bytes at 0x9FC00000\.\.0x9FC02FF3 \(boot flash, configuration words\) are sent but not verified\$"
"$cli" --link "$link" verify "$boot" >"$work/out" 2>"$work/err" </dev/null
expect "verify with boot flash" 0 $? "Verificación correcta"
cause "verify with boot flash" "^quillon-cli: warning: .* 7 bytes at .* are not verified\$"
summary "verify with boot flash: summary" "^verified CRC 0x[0-9A-F]{4} over 0x9D000010\+0x4 in [0-9.]+ s\$"
"$cli" --link "$link" -q verify "$boot" >"$work/out" 2>"$work/err" </dev/null
expect "verify with boot flash, quiet" 0 $?
[ -s "$work/err" ] && { echo "FAIL quiet printed a warning or a summary: $(cat "$work/err")"; failed=1; }
"$cli" --link "$link" -q version >"$work/out" 2>"$work/err" </dev/null
expect "version, quiet" 0 $?
[ "$(cat "$work/out")" = "Bootloader Firmware Version: 1.2" ] && [ ! -s "$work/err" ] ||
    { echo "FAIL version, quiet: printed [$(cat "$work/out" "$work/err")]"; failed=1; }
"$cli" --link "$link" --verbose version >"$work/out" 2>"$work/err" </dev/null
expect "verbose" 0 $? "Bootloader Firmware Version: 1.2"
grep -q "^-> 01 10 01 21 10 10 04" "$work/err" && grep -q "^<- 01 01 02 43 24" "$work/err" ||
    { echo "FAIL: --verbose did not show the version frames: $(cat "$work/err")"; failed=1; }
stop_sim
grep -q "run 1," "$work/sim.out" || { echo "FAIL: run-app not sent once: $(tail -n 1 "$work/sim.out")"; failed=1; }

# flash --if-changed: the device's CRC over the file's range first; erase
# and program only when it differs. --verbose shows which requests went out.
sent() {  # command code as its stuffed hex bytes: how many such requests went out
    grep -c "^-> 01 $1 " "$work/err"
}
start_sim --udp 127.0.0.1:0
"$cli" --link "$link" -v flash --if-changed "$hex" >"$work/out" 2>"$work/err" </dev/null
expect "--if-changed, an empty device" 0 $? "Verificación correcta"
[ "$(sent 02)" -eq 1 ] || { echo "FAIL --if-changed did not erase an empty device"; failed=1; }
"$cli" --link "$link" -v flash --if-changed "$hex" >"$work/out" 2>"$work/err" </dev/null
expect "--if-changed, the same file" 0 $? "El Tessel ya contiene este archivo, no se programó"
if [ "$(sent 02)" -ne 0 ] || [ "$(sent 03)" -ne 0 ] || [ "$(sent "10 04")" -ne 1 ]; then
    echo "FAIL --if-changed, the same file: erase $(sent 02), program $(sent 03), crc $(sent "10 04")"
    failed=1
fi
# One byte changed: it flashes.
lo=$(printf '0x%08X' $((file_start & 0x7FFFFFFF)))
srec_cat "$hex" -intel -exclude "$lo" $((lo + 1)) -generate "$lo" $((lo + 1)) -constant 0x5A \
    -o "$work/changed.hex" -intel -obs=16
"$cli" --link "$link" -v flash --if-changed "$work/changed.hex" >"$work/out" 2>"$work/err" </dev/null
expect "--if-changed, one byte changed" 0 $? "Verificación correcta"
[ "$(sent 02)" -eq 1 ] && [ "$(sent 03)" -ge 1 ] ||
    { echo "FAIL --if-changed, one byte changed: erase $(sent 02), program $(sent 03)"; failed=1; }
# Boot flash is not in the device's CRC, so a match would prove nothing there.
"$cli" --link "$link" flash "$boot" >"$work/out" 2>"$work/err" </dev/null
"$cli" --link "$link" -v flash --if-changed "$boot" >"$work/out" 2>"$work/err" </dev/null
expect "--if-changed, boot flash" 0 $? "Verificación correcta"
[ "$(sent 02)" -eq 1 ] || { echo "FAIL --if-changed skipped a file with boot flash"; failed=1; }
stop_sim

start_sim --udp 127.0.0.1:0 --silent
"$cli" --link "$link" version >"$work/out" 2>"$work/err" </dev/null
expect "silent device" 4 $? "No se obtuvo respuesta del Tessel"
cause "silent device" "^quillon-cli: no reply from the Tessel to the version request \\(30 sends\\)$"
stop_sim
grep -q "version 30," "$work/sim.out" || { echo "FAIL: not 30 sends: $(tail -n 1 "$work/sim.out")"; failed=1; }

# --wait is one deadline for the link and the version reply together: the
# request is called off when it passes, long before its 30 sends.
start_sim --udp 127.0.0.1:0 --silent
start=$(date +%s.%N)
"$cli" --link "$link" -q --wait 2 version >"$work/out" 2>"$work/err" </dev/null
rc=$?
elapsed=$(echo "$(date +%s.%N) - $start" | bc)
expect "silent device, --wait 2" 4 "$rc"
quiet_stdout "silent device, --wait 2"
cause "silent device, --wait 2" "^quillon-cli: no reply from the Tessel to the version request within 2 s$"
stop_sim
sends=$(sed -nE 's/.*version ([0-9]+),.*/\1/p' "$work/sim.out")
if [ "${sends:-30}" -ge 30 ] || [ "$(echo "$elapsed < 2" | bc)" -eq 1 ]; then
    echo "FAIL --wait 2: $sends version sends in $elapsed s"; failed=1
else
    echo "ok   --wait 2: $sends version sends in $elapsed s"
fi
# "waiting for the Tessel..." stands on stderr only while it is a terminal.
grep -q "waiting for the Tessel" "$work/err" && { echo "FAIL: waiting notice on a pipe"; failed=1; }
start_sim --udp 127.0.0.1:0 --silent
script -qec "$cli --link $link --wait 0.5 version" /dev/null >"$work/tty" </dev/null
stop_sim
grep -q "waiting for the Tessel\.\.\." "$work/tty" && echo "ok   waiting notice on a terminal" ||
    { echo "FAIL: no waiting notice on a terminal: $(cat -v "$work/tty")"; failed=1; }

"$cli" --link serial:/dev/quillon-no-such-port version >"$work/out" 2>"$work/err" </dev/null
expect "no device" 3 $?
grep -q "Not able to open com port!" "$work/err" || { echo "FAIL: no message box text on stderr"; failed=1; }
grep -qx "quillon-cli: cannot open /dev/quillon-no-such-port: no such file" "$work/err" ||
    { echo "FAIL: no such port: $(cat "$work/err")"; failed=1; }

# A serial port that does not open: the message box's text as ever, and, even
# quiet, the path and the reason.
serial_refused() {  # name, path, reason, [command prefix]
    ${4:-} "$cli" -q --link "serial:$2" version >"$work/out" 2>"$work/err" </dev/null
    expect "$1" 3 $?
    quiet_stdout "$1"
    cause "$1" "^quillon-cli: cannot open $2: $3\$"
}
printf 'not a port\n' >"$work/plain"
chmod 644 "$work/plain"
serial_refused "serial, missing path" "$work/missing-port" "no such file"
serial_refused "serial, /dev/null" /dev/null "not a serial port"
serial_refused "serial, a regular file" "$work/plain" "not a serial port"
start_sim --pty --silent
pty=${link#serial:}
"$cli" --link "$link" version >"$work/holder.out" 2>&1 </dev/null &
holder=$!
wait_for_line "$work/holder.out" "Apague el Tessel" "$holder" ||
    { echo "FAIL: the holder did not open the port"; failed=1; }
serial_refused "serial, a port another program holds" "$pty" "busy: another program holds the port"
kill "$holder" 2>/dev/null
wait "$holder" 2>/dev/null
as_nobody="setpriv --reuid=65534 --regid=65534 --clear-groups"
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null 2>&1 && $as_nobody test -x "$cli"; then
    # The pty is root's, mode 600.
    chmod 755 "$work"
    serial_refused "serial, permission denied" "$pty" "permission denied" "$as_nobody"
else
    echo "skip serial, permission denied: cannot run $cli as an unprivileged user"
fi
stop_sim
start=$(date +%s)
"$cli" --link serial:/dev/quillon-no-such-port --wait 1 version >"$work/out" 2>"$work/err" </dev/null
expect "no device, waiting a second" 3 $?
[ "$(grep -c "Not able to open com port!" "$work/err")" -eq 1 ] || { echo "FAIL: the box text repeats"; failed=1; }
[ "$(grep -c "cannot open /dev/quillon-no-such-port: no such file" "$work/err")" -eq 1 ] ||
    { echo "FAIL: the cause is not said once: $(cat "$work/err")"; failed=1; }
[ $(( $(date +%s) - start )) -ge 1 ] || { echo "FAIL: --wait did not wait"; failed=1; }

"$cli" --link bluetooth:x version >"$work/out" 2>"$work/err" </dev/null
expect "bad link" 2 $?
"$cli" --link udp:127.0.0.1:9 flash "$work/missing.hex" >"$work/out" 2>"$work/err" </dev/null
expect "missing file, before the device is touched" 2 $?
[ -s "$work/out" ] && { echo "FAIL: connected anyway"; failed=1; }

exit "$failed"
