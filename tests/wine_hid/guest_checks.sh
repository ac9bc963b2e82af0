#!/bin/bash
# The checks, inside the guest that guest_init.sh chroots into: the Windows
# quillon-cli.exe under Wine against Linux tessel-sim --uhid devices, through
# the guest kernel's hidraw nodes and Wine's winebus (udev/hidraw backend),
# SetupDi, HidD and ReadFile/WriteFile. One "ok"/"FAIL" line per check goes
# to $OUT/checks.log, the programs' output of a failed check after it.
# The host's wrapper exports SIM (the Linux tessel-sim), EXE (quillon-cli.exe),
# WINEPREFIX (made on the host with winebus's "Enable SDL"=0), DATA (the HEX
# files and the flash images they must leave), REAL (a real image's name in
# DATA, or nothing), WINDOW (quillon.exe) and DRIVER (window_driver.exe), or
# nothing for both, TRACE (WINEDEBUG channels for the unplugged flash, or
# nothing) and OUT (the read-write share).
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 HOME=/root USER=root
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
log=$OUT/checks.log
: >"$log"
passed=0
failed=0
uptime_s() { cut -d' ' -f1 /proc/uptime; }
elapsed() { awk -v a="$1" -v b="$(uptime_s)" 'BEGIN { printf "%.1f", b - a }'; }
ok() { passed=$((passed + 1)); echo "ok   $*" >>"$log"; }
fail() { failed=$((failed + 1)); echo "FAIL $*" >>"$log"; }
show() { tr -d '\r' <"$1" | sed 's/^/     | /' >>"$log"; }
note() { echo "     $*" >>"$log"; }
started=$(uptime_s)

# Wine's paths for files of the host's tree: Z: is /.
winpath() { echo "Z:$1" | tr / '\\'; }
# Every run bounded: a hang is a failure, not a stuck stage. The programs
# end their lines with CR LF.
wcli() {
    timeout 120 wine "$EXE" "$@" </dev/null >/tmp/cli.raw 2>/tmp/cli.err
    local rc=$?
    tr -d '\r' </tmp/cli.raw >/tmp/cli.out
    return $rc
}
last_line_is() { [ "$(tail -n 1 /tmp/cli.out)" = "$1" ]; }

# Plugs and removals after Wine has started reach winebus only through
# udevd's events; with no udevd, libudev only scans sysfs at Wine's start.
/lib/systemd/systemd-udevd --daemon >/dev/null 2>&1 || fail "systemd-udevd did not start"
# One wineserver for the whole run, so that the prefix's services (winebus
# among them) start once and each program after the first starts warm.
wineserver -p

# wait_for_line reads through a process substitution, which bash opens as
# /dev/fd/N: the guest's fresh /dev has no /dev/fd of its own.
[ -e /dev/fd ] || ln -s /proc/self/fd /dev/fd
. "$(dirname "$0")/../support/sim.sh" # wait_for_line

declare -A simpid
start_sim() {  # serial, options...
    local serial=$1
    shift
    : >"/tmp/sim-$serial.out" # a serial plugged in again: not the last run's line
    "$SIM" --uhid --serial "$serial" "$@" </dev/null >"/tmp/sim-$serial.out" 2>&1 &
    simpid[$serial]=$!
    wait_for_line "/tmp/sim-$serial.out" '^tessel-sim: plugged in' "${simpid[$serial]}" && return 0
    fail "tessel-sim --uhid --serial $serial $* did not plug in"
    show "/tmp/sim-$serial.out"
    return 1
}
stop_sim() {  # serial
    kill -TERM "${simpid[$1]}"
    wait "${simpid[$1]}"
    unset "simpid[$1]"
}

# The line of `devices` for a Tessel of this serial: its device path first,
# the link URI that names its serial number last.
listed() {  # serial
    grep -qE "^\\\\\\\\\?\\\\hid#vid_04d8&pid_003c#[^ ]*  04D8:003C  .*  serial \"$1\"  link usb:04D8:003C:serial=$1\$" /tmp/cli.out
}
# The device path that the last `devices` printed for this serial.
path_of() {  # serial
    grep -F "  serial \"$1\"  link " /tmp/cli.out | cut -d' ' -f1
}
# Runs `devices` until the serial is listed (or, with "absent", no longer),
# within a generous deadline: a plug or removal reaches Wine seconds after
# udevd's event, more on a loaded machine.
await_listing() {  # serial, present|absent
    local t0 end
    t0=$(uptime_s)
    end=$(($(date +%s) + 90))
    while :; do
        wcli devices
        if [ "$2" = present ] && listed "$1"; then return 0; fi
        if [ "$2" = absent ] && ! listed "$1"; then return 0; fi
        [ "$(date +%s)" -lt "$end" ] || break
        sleep 0.5
    done
    fail "$1 still $([ "$2" = present ] && echo "not ")listed $(elapsed "$t0")s after the $([ "$2" = present ] && echo plug || echo removal)"
    show /tmp/cli.out
    return 1
}

# The flash image must be the file's; the tool's own verification compares
# CRCs only.
same_flash() {  # name, dump, expected
    if cmp -s "$2" "$3"; then ok "$1: the device's flash equals the file"; else fail "$1: the device's flash differs from the file"; fi
}

flash_and_verify() {  # serial, name
    local hex t0 rc
    hex=$(winpath "$DATA/$2.hex")
    t0=$(uptime_s)
    wcli flash "$hex"
    rc=$?
    if [ "$rc" -eq 0 ] && last_line_is "Verificación correcta"; then
        ok "flash $2.hex over usb: exit 0, \"Verificación correcta\" in $(elapsed "$t0")s"
    else
        fail "flash $2.hex: exit $rc"; show /tmp/cli.out; show /tmp/cli.err
    fi
    t0=$(uptime_s)
    wcli verify "$hex"
    rc=$?
    if [ "$rc" -eq 0 ] && last_line_is "Verificación correcta"; then
        ok "verify $2.hex: exit 0 in $(elapsed "$t0")s"
    else
        fail "verify $2.hex: exit $rc"; show /tmp/cli.out; show /tmp/cli.err
    fi
    stop_sim "$1"
    same_flash "$2.hex" "/tmp/flash-$1.bin" "$DATA/$2.bin"
}

# Two devices, both present before Wine starts: its first start enumerates
# them from sysfs.
if start_sim SIM-0001 --dump /tmp/flash-SIM-0001.bin && start_sim SIM-0002; then
    t0=$(uptime_s)
    wcli devices
    rc=$?
    if [ "$rc" -eq 0 ] && listed SIM-0001 && listed SIM-0002; then
        ok "devices lists both Tessels, SIM-0001 and SIM-0002, with their paths (first Wine start: $(elapsed "$t0")s)"
        show /tmp/cli.out
    else
        fail "devices: exit $rc, SIM-0001 and SIM-0002 not both listed"; show /tmp/cli.out; show /tmp/cli.err
    fi
    # One device left, so that the default link has no choice to make.
    stop_sim SIM-0002
    t0=$(uptime_s)
    await_listing SIM-0002 absent && ok "the removed SIM-0002 is gone from devices $(elapsed "$t0")s after its removal"
    flash_and_verify SIM-0001 blink
fi

# A real application image, on a device plugged in while Wine runs.
if [ -n "$REAL" ]; then
    if start_sim SIM-0003 --dump /tmp/flash-SIM-0003.bin; then
        t0=$(uptime_s)
        await_listing SIM-0003 present && ok "SIM-0003, plugged in after Wine started, is listed after $(elapsed "$t0")s"
        flash_and_verify SIM-0003 "$REAL"
    fi
else
    note "no real images here: the real image's check is left out"
fi

# A device that never answers: the version request goes 30 times.
if start_sim SIM-0004 --silent; then
    await_listing SIM-0004 present
    t0=$(uptime_s)
    wcli version
    rc=$?
    took=$(elapsed "$t0")
    stop_sim SIM-0004
    if [ "$rc" -eq 4 ] && last_line_is "No se obtuvo respuesta del Tessel" &&
        grep -q "requests seen: version 30, erase 0, program 0" /tmp/sim-SIM-0004.out; then
        ok "silent device: exit 4, \"No se obtuvo respuesta del Tessel\" after 30 version requests, ${took}s"
    else
        fail "silent device: exit $rc after ${took}s"; show /tmp/cli.out; show /tmp/cli.err; show /tmp/sim-SIM-0004.out
    fi
    await_listing SIM-0004 absent
fi

# The window: quillon.exe on a virtual X screen, driven from another process
# as the operator drives it, and its picture once verified.
if [ -n "$WINDOW" ] && start_sim SIM-0006 --dump /tmp/flash-SIM-0006.bin; then
    await_listing SIM-0006 present
    Xvfb :90 -screen 0 800x600x24 -nolisten tcp >/tmp/xvfb.log 2>&1 &
    xvfb=$!
    for _ in $(seq 100); do
        [ -e /tmp/.X11-unix/X90 ] && break
        sleep 0.1
    done
    mkdir -p /tmp/shot
    t0=$(uptime_s)
    # Both on one virtual desktop, where the window draws its own frame and
    # the driver can find it.
    DISPLAY=:90 timeout 300 wine explorer /desktop=hid,800x600 "$WINDOW" </dev/null >/tmp/window.log 2>&1 &
    windowpid=$!
    DISPLAY=:90 timeout 300 wine explorer /desktop=hid,800x600 "$DRIVER" "$(winpath "$DATA/blink.hex")" \
        "$(winpath /tmp/shot)" </dev/null >/dev/null 2>&1 &
    driverpid=$!
    # Not the launcher's end: explorer may hand the driver to the running
    # desktop and return at once.
    for _ in $(seq 3000); do
        [ -s /tmp/shot/main.ready ] && break
        [ -s /tmp/shot/driver.rc ] && break
        sleep 0.1
    done
    if [ -s /tmp/shot/main.ready ]; then
        # The X server draws what Wine has sent a moment later: the picture is
        # taken once two in a row are the same.
        for _ in $(seq 20); do
            import -display :90 -window root /tmp/shot/screen.png || break
            convert /tmp/shot/screen.png -crop "$(cat /tmp/shot/main.ready)" +repage \
                /tmp/shot/window.png || break
            cmp -s /tmp/shot/window.png "$OUT/screenshot-windows-hid.png" && break
            cp /tmp/shot/window.png "$OUT/screenshot-windows-hid.png"
        done
        touch /tmp/shot/main.taken
    fi
    for _ in $(seq 600); do
        [ -s /tmp/shot/driver.rc ] && break
        sleep 0.1
    done
    wait "$driverpid"
    wait "$windowpid"
    rc=$(cat /tmp/shot/driver.rc 2>/dev/null || echo none)
    took=$(elapsed "$t0")
    if [ "$rc" = 0 ]; then
        ok "quillon.exe: Conectar, Abrir archivo Hex, Programar, \"Verificación correcta\" in ${took}s"
    else
        fail "quillon.exe: the driver exited $rc after ${took}s"; show /tmp/shot/driver.log; show /tmp/window.log
    fi
    [ -s "$OUT/screenshot-windows-hid.png" ] || fail "quillon.exe: no picture of the window"
    stop_sim SIM-0006
    same_flash "quillon.exe, blink.hex" /tmp/flash-SIM-0006.bin "$DATA/blink.bin"
    kill "$xvfb"
    wait "$xvfb"
    await_listing SIM-0006 absent
fi

# Unplugged a second into programming: paced so that the pass would take
# several seconds, and stopped once the tool has said programming began.
if start_sim SIM-0005 --report-interval-ms 2; then
    await_listing SIM-0005 present
    # --verbose lists the frames sent: the unplug waits for the fifth program
    # request, well inside the pass.
    WINEDEBUG=${TRACE:--all} timeout 120 wine "$EXE" -v flash "$(winpath "$DATA/big.hex")" \
        </dev/null >/tmp/cli.raw 2>"$OUT/unplug.err" &
    clipid=$!
    for _ in $(seq 600); do
        [ "$(grep -c "^-> 01 03 " "$OUT/unplug.err")" -ge 5 ] && break
        kill -0 "$clipid" 2>/dev/null || break
        sleep 0.1
    done
    grep -q "^Programación completa" /tmp/cli.raw && fail "unplug: programming was over before the unplug"
    t0=$(uptime_s)
    stop_sim SIM-0005
    wait "$clipid"
    rc=$?
    gone_s=$(elapsed "$t0")
    tr -d '\r' </tmp/cli.raw >/tmp/cli.out
    cp /tmp/cli.out "$OUT/unplug.out"
    # The removal notice goes from the kernel through udevd, winebus and the
    # plug-and-play service to the program: well within the tool's 2 s of
    # program retries when the machine is idle, not always when it is busy.
    # Then the tool gives up first; that end must be clean too.
    if [ "$rc" -eq 5 ] && last_line_is "Tessel desconectado"; then
        ok "unplugged mid-flash: exit 5, \"Tessel desconectado\", ${gone_s}s after the unplug"
    elif [ "$rc" -eq 4 ] && last_line_is "No se obtuvo respuesta del Tessel"; then
        ok "unplugged mid-flash: exit 4, \"No se obtuvo respuesta del Tessel\", ${gone_s}s after the unplug (the removal notice came after the retries ran out)"
    else
        fail "unplugged mid-flash: exit $rc after ${gone_s}s (expected 5 and \"Tessel desconectado\", or 4 and \"No se obtuvo respuesta del Tessel\")"
        show /tmp/cli.out
    fi
fi

# Last, as a removed Tessel may stay in Wine's list for a while (see
# plug_both), and a check that follows on the default link would open the
# stale entry first.
# Two devices, and a link that names one by its serial number or by the path
# `devices` printed for it: flash and verify reach that one alone, and the
# other's summary shows no request at all. Each round plugs both afresh.
untouched() {  # serial
    grep -q "requests seen: version 0, erase 0, program 0, crc 0, run 0, other 0" "/tmp/sim-$1.out"
}
pick_one() {  # name, chosen serial, other serial, URI
    local hex t0 rc
    hex=$(winpath "$DATA/blink.hex")
    t0=$(uptime_s)
    wcli --link "$4" flash "$hex"
    rc=$?
    if [ "$rc" -eq 0 ] && last_line_is "Verificación correcta"; then
        ok "$1: flash --link $4: exit 0, \"Verificación correcta\" in $(elapsed "$t0")s"
    else
        fail "$1: flash --link $4: exit $rc"; show /tmp/cli.out; show /tmp/cli.err
    fi
    wcli --link "$4" verify "$hex"
    rc=$?
    if [ "$rc" -eq 0 ] && last_line_is "Verificación correcta"; then
        ok "$1: verify --link $4: exit 0"
    else
        fail "$1: verify --link $4: exit $rc"; show /tmp/cli.out; show /tmp/cli.err
    fi
    stop_sim "$2"
    stop_sim "$3"
    if untouched "$3" &&
        grep -q "requests seen: version [1-9][0-9]*, erase 1, program [1-9][0-9]*, crc [1-9][0-9]*, run 0" "/tmp/sim-$2.out"; then
        ok "$1: only $2 was spoken to, $3 saw no request"
    else
        fail "$1: not $2 alone"; show "/tmp/sim-$2.out"; show "/tmp/sim-$3.out"
    fi
    same_flash "$1, blink.hex" "/tmp/flash-$2.bin" "$DATA/blink.bin"
}
# Each round plugs two Tessels of serials not seen before: Wine has kept
# listing a Tessel for over 90 s after its removal when its serial had been
# plugged in once already (the same device instance again).
plug_both() {  # serial, serial
    start_sim "$1" --dump "/tmp/flash-$1.bin" || return 1
    start_sim "$2" --dump "/tmp/flash-$2.bin" || { stop_sim "$1"; return 1; }
    # The last listing holds both once the later plug has come through.
    if await_listing "$1" present && await_listing "$2" present; then
        listed "$1" && return 0
        fail "$1 and $2 not listed together"; show /tmp/cli.out
    fi
    stop_sim "$1"
    stop_sim "$2"
    return 1
}
if plug_both SIM-0011 SIM-0012; then
    pick_one "by serial number" SIM-0012 SIM-0011 usb:serial=SIM-0012
fi
if plug_both SIM-0021 SIM-0022; then
    path=$(path_of SIM-0021)
    note "SIM-0021 is at $path"
    pick_one "by the path devices printed" SIM-0021 SIM-0022 "usb:path=$path"
fi

for serial in "${!simpid[@]}"; do stop_sim "$serial"; done
timeout 60 wineserver -k
echo "GUEST: wall time $(elapsed "$started")s for the checks" >>"$log"
echo "GUEST: $passed passed, $failed failed" >>"$log"
[ "$failed" -eq 0 ] && [ "$passed" -gt 0 ]
