#!/bin/busybox sh
# /init of the throw-away guest that guest_test.sh boots: quillon-cli against
# tessel-sim --uhid through the guest kernel's own hid, hid-generic and uhid
# modules, hidraw nodes and uevents, with no udevd (the tool's monitor then
# listens to the kernel's events). Prints one "ok"/"FAIL" line per check, the
# timings, and GUEST_EXIT_STATUS=N for the host; then powers off.
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp
mount -t tmpfs tmpfs /run

passed=0
failed=0
ok() { passed=$((passed + 1)); echo "ok   $*"; }
fail() { failed=$((failed + 1)); echo "FAIL $*"; }
uptime_s() { cut -d' ' -f1 /proc/uptime; }
elapsed() { awk -v a="$1" -v b="$(uptime_s)" 'BEGIN { printf "%.2f", b - a }'; }
show() { sed 's/^/     | /' "$@"; }
started=$(uptime_s)
echo "GUEST: init at ${started}s of uptime"

# Bounds every run of the tool: a hang is a failure, not a stuck test.
cli() { timeout 120 quillon-cli "$@" </dev/null >/tmp/cli.out 2>/tmp/cli.err; }

# Every module but uhid, dependencies first; uhid comes after the check that
# needs it absent.
for m in $(cat /etc/modules.order); do
    [ "$m" = uhid.ko ] && continue
    insmod "/lib/modules/$m" || fail "insmod $m"
done

timeout 10 tessel-sim --uhid >/tmp/sim.out 2>/tmp/sim.err </dev/null
rc=$?
if [ "$rc" -eq 2 ] && [ ! -s /tmp/sim.out ] && [ "$(wc -l </tmp/sim.err)" -eq 1 ] &&
    grep -q /dev/uhid /tmp/sim.err; then
    ok "no /dev/uhid: exit 2, one line: $(cat /tmp/sim.err)"
else
    fail "no /dev/uhid: exit $rc"; show /tmp/sim.out /tmp/sim.err
fi

insmod /lib/modules/uhid.ko || fail "insmod uhid.ko"
[ -c /dev/uhid ] || fail "no /dev/uhid after insmod"

# wait_for_line FILE PATTERN [SECONDS [COUNT]]: true once COUNT lines (one
# unless given) of FILE match the extended PATTERN, false when the time runs
# out (20 s unless given).
# coreutils' tail follows the file through inotify, so the wait ends when the
# line is written; it is stopped once grep has its line.
wait_for_line() {
    timeout "${3:-20}" sh -c '
        fifo=/tmp/wait.$$
        mkfifo "$fifo" || exit 1
        gnu-tail -n +1 -f "$1" 2>/dev/null >"$fifo" &
        follower=$!
        [ "$(grep -m "$3" -cE "$2" <"$fifo")" -ge "$3" ]
        found=$?
        kill "$follower"
        rm -f "$fifo"
        exit "$found"' _ "$1" "$2" "${4:-1}"
}
plugged='^tessel-sim: plugged in through uhid as '
# The hidraw node the simulator writing FILE plugged in as.
node_of() {  # file
    sed -n 's|^tessel-sim: plugged in through uhid as \(/dev/hidraw[0-9]*\), serial .*|\1|p' "$1"
}

simpid=
hidraw=
start_sim() {  # options...
    : >/tmp/sim.out # the wait below must not read the last simulator's node
    tessel-sim --uhid "$@" </dev/null >/tmp/sim.out 2>&1 &
    simpid=$!
    hidraw=
    wait_for_line /tmp/sim.out "$plugged" && hidraw=$(node_of /tmp/sim.out)
    [ -n "$hidraw" ] && return 0
    fail "tessel-sim --uhid $* did not plug in"; show /tmp/sim.out
    return 1
}
stop_sim() {  # sets simrc
    kill -TERM "$simpid"
    wait "$simpid"
    simrc=$?
    simpid=
}
# The flash image must be the file's; the tool's own verification compares
# CRCs only.
same_flash() {  # name, dump, expected
    if cmp -s "$2" "$3"; then ok "$1: the device's flash equals the file"; else fail "$1: the device's flash differs from the file"; fi
}
last_line_is() {  # text
    [ "$(tail -n 1 /tmp/cli.out)" = "$1" ]
}

# Listing, flashing, and the removal as the tool sees it.
if start_sim --serial SIM-0042 --dump /tmp/flash.bin; then
    cli devices
    rc=$?
    line="$hidraw  04D8:003C  manufacturer \"-\"  product \"Tessel Bootloader\"  serial \"SIM-0042\"  link usb:04D8:003C:serial=SIM-0042"
    if [ "$rc" -eq 0 ] && grep -qxF "$line" /tmp/cli.out; then
        ok "devices lists $hidraw with serial SIM-0042"
    else
        fail "devices: exit $rc, expected the line: $line"; show /tmp/cli.out /tmp/cli.err
    fi

    t0=$(uptime_s)
    cli flash /data/blink.hex
    rc=$?
    blink_s=$(elapsed "$t0")
    if [ "$rc" -eq 0 ] && last_line_is "Verificación correcta"; then
        ok "flash blink.hex over usb in ${blink_s}s"
    else
        fail "flash blink.hex: exit $rc"; show /tmp/cli.out /tmp/cli.err
    fi
    stop_sim
    if [ "$simrc" -eq 0 ] && grep -q "requests seen: version 1, erase 1, program [1-9][0-9]*, crc 1, run 0" /tmp/sim.out; then
        ok "tessel-sim stops on SIGTERM with its summary"
    else
        fail "tessel-sim: exit $simrc"; show /tmp/sim.out
    fi
    same_flash "blink.hex" /tmp/flash.bin /data/blink.bin
    if [ ! -e "$hidraw" ]; then ok "$hidraw is gone once the simulator stops"; else fail "$hidraw still there after the simulator stopped"; fi
    cli devices
    grep -q "^No Tessel found" /tmp/cli.out && ok "devices finds no Tessel after the removal" ||
        { fail "devices after the removal"; show /tmp/cli.out; }
fi

# Two Tessels at once: a link that names one, by serial number or by its
# hidraw node, flashes that one and leaves the other without a single request.
# Each simulator's output, pid and node go to /tmp/sim-SERIAL.{out,pid,node}.
plug_named() {  # serial
    tessel-sim --uhid --serial "$1" --dump "/tmp/flash-$1.bin" </dev/null >"/tmp/sim-$1.out" 2>&1 &
    echo $! >"/tmp/sim-$1.pid"
    wait_for_line "/tmp/sim-$1.out" "$plugged" && node_of "/tmp/sim-$1.out" >"/tmp/sim-$1.node"
    [ -s "/tmp/sim-$1.node" ] && return 0
    fail "tessel-sim --uhid --serial $1 did not plug in"; show "/tmp/sim-$1.out"
    return 1
}
unplug_named() {  # serial; its summary then ends /tmp/sim-SERIAL.out
    kill -TERM "$(cat "/tmp/sim-$1.pid")"
    wait "$(cat "/tmp/sim-$1.pid")"
}
untouched() {  # serial
    grep -q "requests seen: version 0, erase 0, program 0, crc 0, run 0, other 0" "/tmp/sim-$1.out"
}
# Both plugged afresh, the flash through the URI, both unplugged: the
# chosen one (or none) must be flashed and the other untouched.
flash_through() {  # name, chosen serial or "none", URI (@1 and @2: SIM-0001's and SIM-0002's nodes)
    plug_named SIM-0001 || return
    plug_named SIM-0002 || { unplug_named SIM-0001; return; }
    uri=$(echo "$3" | sed "s|@1|$(cat /tmp/sim-SIM-0001.node)|; s|@2|$(cat /tmp/sim-SIM-0002.node)|")
    cli --link "$uri" flash /data/blink.hex
    rc=$?
    unplug_named SIM-0001
    unplug_named SIM-0002
    if [ "$2" = none ]; then
        if [ "$rc" -eq 3 ] && grep -qxF "quillon-cli: cannot open the link $uri: Tessel no conectado" /tmp/cli.err &&
            untouched SIM-0001 && untouched SIM-0002; then
            ok "$1: --link $uri opens nothing, exit 3, both devices untouched"
        else
            fail "$1: --link $uri: exit $rc"; show /tmp/cli.out /tmp/cli.err /tmp/sim-SIM-0001.out /tmp/sim-SIM-0002.out
        fi
        return
    fi
    other=SIM-0001
    [ "$2" = SIM-0001 ] && other=SIM-0002
    if [ "$rc" -eq 0 ] && last_line_is "Verificación correcta" &&
        grep -q "requests seen: version [1-9][0-9]*, erase 1, program [1-9][0-9]*, crc 1, run 0" "/tmp/sim-$2.out" &&
        untouched "$other"; then
        ok "$1: --link $uri flashes $2 alone, $other untouched"
    else
        fail "$1: --link $uri: exit $rc, or not $2 alone"
        show /tmp/cli.out /tmp/cli.err "/tmp/sim-$2.out" "/tmp/sim-$other.out"
    fi
    same_flash "$1" "/tmp/flash-$2.bin" /data/blink.bin
}

if plug_named SIM-0001 && plug_named SIM-0002; then
    cli devices
    rc=$?
    listed=0
    for serial in SIM-0001 SIM-0002; do
        grep -qxF "$(cat "/tmp/sim-$serial.node")  04D8:003C  manufacturer \"-\"  product \"Tessel Bootloader\"  serial \"$serial\"  link usb:04D8:003C:serial=$serial" \
            /tmp/cli.out && listed=$((listed + 1))
    done
    if [ "$rc" -eq 0 ] && [ "$listed" -eq 2 ]; then
        ok "devices lists SIM-0001 and SIM-0002, each with the URI of its serial number"
    else
        fail "devices with two Tessels: exit $rc"; show /tmp/cli.out /tmp/cli.err
    fi
    unplug_named SIM-0001
    unplug_named SIM-0002
fi
flash_through "by serial number" SIM-0002 usb:serial=SIM-0002
flash_through "by serial number and ids" SIM-0001 usb:04D8:003C:serial=SIM-0001
flash_through "by hidraw node" SIM-0002 usb:path=@2
flash_through "by serial number and node" SIM-0002 usb:04D8:003C:path=@2:serial=SIM-0002
flash_through "no such serial number" none usb:serial=SIM-0003
flash_through "serial number and node of two devices" none usb:serial=SIM-0001:path=@2

# Two devices with one serial number: `devices` names each by its node, and
# the URI printed for the second flashes that one alone.
# The first is plugged in first, so that it takes the lower node and a link
# that ignored the path would open it.
tessel-sim --uhid --serial SIM-0007 </dev/null >/tmp/sim-first.out 2>&1 &
firstpid=$!
wait_for_line /tmp/sim-first.out "$plugged"
if start_sim --serial SIM-0007 --dump /tmp/flash.bin; then
    cli devices
    uri=$(grep "^$hidraw " /tmp/cli.out | sed -n 's/.*  link \(usb:[^ ]*\)$/\1/p')
    if [ "$uri" = "usb:04D8:003C:path=$hidraw" ] && [ "$(grep -c '  link usb:04D8:003C:path=/dev/hidraw[0-9]*$' /tmp/cli.out)" -eq 2 ]; then
        ok "devices names two devices of one serial number by their nodes"
    else
        fail "devices with one serial number twice: $uri"; show /tmp/cli.out /tmp/cli.err
    fi
    cli --link "$uri" flash /data/blink.hex
    rc=$?
    stop_sim
    kill -TERM "$firstpid"
    wait "$firstpid"
    if [ "$rc" -eq 0 ] && last_line_is "Verificación correcta" &&
        grep -q "requests seen: version 0, erase 0, program 0, crc 0, run 0, other 0" /tmp/sim-first.out; then
        ok "--link $uri flashes the second SIM-0007 alone"
    else
        fail "--link $uri: exit $rc, or not the second SIM-0007 alone"; show /tmp/cli.out /tmp/cli.err /tmp/sim-first.out
    fi
    same_flash "the second SIM-0007" /tmp/flash.bin /data/blink.bin
else
    kill -TERM "$firstpid"
    wait "$firstpid"
fi

# A larger file, unpaced: the rate the whole chain reaches in this guest.
if start_sim --dump /tmp/flash.bin; then
    bytes=$(wc -c </data/big.hex)
    t0=$(uptime_s)
    cli flash /data/big.hex
    rc=$?
    big_s=$(elapsed "$t0")
    if [ "$rc" -eq 0 ] && last_line_is "Verificación correcta"; then
        ok "flash big.hex ($bytes bytes) in ${big_s}s"
        echo "GUEST: flash rate $(awk -v b="$bytes" -v s="$big_s" 'BEGIN { printf "%.0f", b / s }') bytes/s of HEX file ($bytes bytes in ${big_s}s; blink.hex $(wc -c </data/blink.hex) bytes in ${blink_s}s)"
    else
        fail "flash big.hex: exit $rc"; show /tmp/cli.out /tmp/cli.err
    fi
    stop_sim
    same_flash "big.hex" /tmp/flash.bin /data/big.bin
fi

# A device that never answers.
if start_sim --silent; then
    cli version
    rc=$?
    if [ "$rc" -eq 4 ] && last_line_is "No se obtuvo respuesta del Tessel"; then
        ok "silent device: exit 4, \"No se obtuvo respuesta del Tessel\""
    else
        fail "silent device: exit $rc"; show /tmp/cli.out /tmp/cli.err
    fi
    stop_sim
fi

# One process per device: a second quillon-cli is turned away from the node
# the first one is flashing (paced so that the first holds it for seconds),
# and the first finishes undisturbed.
if start_sim --report-interval-ms 2 --dump /tmp/flash.bin; then
    timeout 60 quillon-cli -v flash /data/big.hex </dev/null >/tmp/first.out 2>/tmp/first.err &
    firstpid=$!
    wait_for_line /tmp/first.err "^-> 01 03 " 30 || fail "held node: the first flash sent no program request"
    cli --link "usb:path=$hidraw" flash /data/blink.hex
    rc=$?
    busy="quillon-cli: cannot open the link usb:path=$hidraw: the Tessel at $hidraw is being flashed by another quillon process"
    if [ "$rc" -eq 3 ] && grep -qxF "$busy" /tmp/cli.err; then
        ok "held node: a second quillon-cli gets exit 3 and is told that another process flashes $hidraw"
    else
        fail "held node: second quillon-cli exit $rc (expected 3 and: $busy)"; show /tmp/cli.out /tmp/cli.err
    fi
    wait "$firstpid"
    rc=$?
    stop_sim
    if [ "$rc" -eq 0 ] && grep -q "^Verificación correcta" /tmp/first.out; then
        ok "held node: the first flash ends undisturbed"
    else
        fail "held node: the first flash: exit $rc"; show /tmp/first.out
    fi
    same_flash "held node" /tmp/flash.bin /data/big.bin
fi

# A station watching for Tessels: three plugged in one after another, each
# once the one before it has been flashed, each flashed as it arrives and
# recorded; then the station ends by its count.
timeout 180 quillon-cli station --count 3 --record sqlite:/tmp/station.sqlite /data/blink.hex \
    </dev/null >/tmp/station.out 2>/tmp/station.err &
stationpid=$!
arrived=0
for serial in SIM-0101 SIM-0102 SIM-0103; do
    plug_named "$serial" || break
    wait_for_line /tmp/station.out "$serial .* verified" 60 ||
        { fail "station: $serial was not flashed as it arrived"; break; }
    arrived=$((arrived + 1))
done
wait "$stationpid"
rc=$?
if [ "$arrived" -eq 3 ] && [ "$rc" -eq 0 ] && grep -q "3 flashed, 0 unchanged, 0 failed" /tmp/station.err; then
    ok "station --count 3: three Tessels flashed as each arrived, exit 0"
else
    fail "station --count 3: exit $rc, $arrived flashed as they arrived"; show /tmp/station.out /tmp/station.err
fi
for serial in SIM-0101 SIM-0102 SIM-0103; do
    [ -s "/tmp/sim-$serial.pid" ] && unplug_named "$serial"
    same_flash "station, $serial" "/tmp/flash-$serial.bin" /data/blink.bin
done
quillon-cli records --record sqlite:/tmp/station.sqlite </dev/null >/tmp/cli.out 2>/tmp/cli.err
if [ "$(grep -c ' verified exit=0 ' /tmp/cli.out)" -eq 3 ] &&
    [ "$(grep -cE 'SIM-010[123]' /tmp/cli.out)" -eq 3 ]; then
    ok "station: the records hold the three flashes, each verified, each by its serial"
else
    fail "station: the records"; show /tmp/cli.out /tmp/cli.err
fi

# Unplugged inside programming: paced so that the pass would take several
# seconds; --verbose lists the frames sent, and the unplug waits for the
# fifth program request.
if start_sim --report-interval-ms 2; then
    timeout 60 quillon-cli -v flash --record sqlite:/tmp/unplug.sqlite /data/big.hex </dev/null >/tmp/cli.out 2>/tmp/cli.err &
    clipid=$!
    wait_for_line /tmp/cli.err "^-> 01 03 " 30 5 || fail "unplug: no fifth program request"
    grep -q "^Programación completa" /tmp/cli.out && fail "unplug: programming was over before the unplug"
    t0=$(uptime_s)
    stop_sim
    wait "$clipid"
    rc=$?
    gone_s=$(elapsed "$t0")
    if [ "$rc" -eq 5 ] && grep -q "^Tessel desconectado" /tmp/cli.out &&
        ! grep -q "^Verificación correcta" /tmp/cli.out; then
        ok "unplugged mid-flash: \"Tessel desconectado\", exit 5, ${gone_s}s after the unplug"
        show /tmp/cli.out /tmp/cli.err
    else
        fail "unplugged mid-flash: exit $rc after ${gone_s}s (expected 5 and \"Tessel desconectado\")"
        show /tmp/cli.out /tmp/cli.err
    fi
fi
quillon-cli records --record sqlite:/tmp/unplug.sqlite </dev/null >/tmp/cli.out 2>/tmp/cli.err
if [ "$(wc -l </tmp/cli.out)" -eq 1 ] && grep -q " device_lost exit=5 " /tmp/cli.out; then
    ok "unplugged mid-flash: recorded as device_lost"
else
    fail "unplugged mid-flash: the record"; show /tmp/cli.out /tmp/cli.err
fi

echo "GUEST: wall time $(elapsed "$started")s for the checks, ${started}s of boot before them"
echo "GUEST: $passed passed, $failed failed"
echo "GUEST_EXIT_STATUS=$([ "$failed" -eq 0 ] && [ "$passed" -gt 0 ] && echo 0 || echo 1)"
poweroff -f
