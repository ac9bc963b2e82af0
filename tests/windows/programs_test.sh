#!/usr/bin/env bash
# The Windows quillon-cli.exe, under Wine, against the Linux tessel-sim: a
# flash over UDP loopback, flashes over a pseudo-terminal linked as a COM
# port (one of them left with XON/XOFF on), and the HID search over Wine's
# own (foreign) HID devices. The UDP flash and the station record to a
# SQLite file, which Linux's sqlite3 then reads: or, in a build without
# SQLite (RECORDS none), are refused; a second station stamps each unit with
# the next number of a counter in that file. The file, the records and the station's
# children go by names in Spanish, Polish and Chinese, which Windows' ANSI
# code page cannot hold all at once.
# Usage: programs_test.sh QUILLON_CLI_EXE TESSEL_SIM HEX_FILE RECORDS(sqlite|none)
# Needs WINEPREFIX and a running wineserver (scripts/windows-stage.sh).
set -u
cli=$1
sim=$2
hex=$3
records=$4
if [ ! -x "$sim" ]; then
    echo "SKIP: no Linux tessel-sim at $sim (build the Linux tree first)"
    exit 77
fi
: "${WINEPREFIX:?WINEPREFIX must name the test prefix}"
work=$(mktemp -d)
failed=0
pids=()
com=""
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
    [ -n "$com" ] && rm -f "$WINEPREFIX/dosdevices/$com"
    rm -rf "$work"
}
trap cleanup EXIT

wine_cli() {  # arguments...; output in $work/out and $work/err, exit code in $rc
    timeout 120 wine "$cli" "$@" >"$work/out" 2>"$work/err" </dev/null
    rc=$?
    tr -d '\r' <"$work/out" >"$work/out.txt"
    tr -d '\r' <"$work/err" >"$work/err.txt"
}

expect() {  # name, wanted exit code, text wanted in stdout or stderr
    if [ "$rc" -ne "$2" ] || ! grep -qF -- "$3" "$work/out.txt" "$work/err.txt"; then
        echo "FAIL $1: exit $rc (expected $2), looking for '$3'"
        cat "$work/out.txt" "$work/err.txt"
        failed=1
        return
    fi
    echo "ok   $1"
}

start_sim() {  # ready pattern, sim options...
    local ready=$1
    shift
    : >"$work/sim.out" # the wait below must not read an earlier run's lines
    "$sim" "$@" >"$work/sim.out" 2>&1 &
    pids+=($!)
    for _ in $(seq 200); do
        grep -q "$ready" "$work/sim.out" && return 0
        sleep 0.05
    done
    echo "FAIL: the simulator did not start"
    cat "$work/sim.out"
    exit 1
}

# The flash as the device should hold it, to compare with its dump.
same_flash() {  # name, dump[, expected]
    if cmp -s "$2" "${3:-$work/expected.bin}"; then
        echo "ok   $1: the device's flash matches the file"
    else
        echo "FAIL $1: the device's flash differs from the file"
        failed=1
    fi
}
expected_flash() {  # hex, binary
    srec_cat "$1" -intel -fill 0xFF 0x1D000000 0x1D500000 -crop 0x1D000000 0x1D500000 \
        -offset -0x1D000000 -o "$2" -binary
}
expected_flash "$hex" "$work/expected.bin"
# The operator's file, in a folder named as a Spanish-speaking bench names it.
linux_cli=$(dirname "$sim")/quillon-cli
mkdir -p "$work/Programación José/Łódź 中文"
cp "$hex" "$work/Programación José/Łódź 中文/fw ñ ż 固件.hex"
hex="$work/Programación José/Łódź 中文/fw ñ ż 固件.hex"
hex_windows=$(timeout 30 winepath -w "$hex" 2>/dev/null)
# Data bytes 0x11 and 0x13 throughout, and a CRC reply (04 68 13 11 7C) that
# holds both.
flow_hex=$(cd "$(dirname "$0")/.." && pwd)/fixtures/flow_control_bytes.hex
expected_flash "$flow_hex" "$work/flow_expected.bin"

stop_last_sim() {
    local p=${pids[-1]}
    kill -TERM "$p" 2>/dev/null
    wait "$p" 2>/dev/null
    unset 'pids[-1]'
}

# The records' file as the Windows program names it (Wine's Z: drive is /),
# and as Linux does.
mkdir "$work/Producción Kraków 记录"
db_file="$work/Producción Kraków 记录/flash ł.sqlite"
db="sqlite:$(timeout 30 winepath -w "$db_file" 2>/dev/null)"
# "result link" of each row, as Linux's own SQLite reads the file.
rows() {
    sqlite3 "$db_file" "SELECT result || ' ' || link FROM flash_records ORDER BY link" 2>&1
}
same_rows() {  # name, wanted rows
    local got
    got=$(rows)
    if [ "$got" = "$2" ]; then
        echo "ok   $1"
    else
        echo "FAIL $1: the rows read on Linux are"
        echo "$got"
        echo "expected"
        echo "$2"
        failed=1
    fi
}

# crc: the same answer as Linux's program gives for the same bytes.
wine_cli crc "$hex_windows"
want=$("$linux_cli" crc "$hex" 2>&1)
if [ "$rc" -eq 0 ] && [ "$(cat "$work/out.txt")" = "$want" ]; then
    echo "ok   crc of a file named in three scripts"
else
    echo "FAIL crc: exit $rc, '$(cat "$work/out.txt" "$work/err.txt")', Linux says '$want'"
    failed=1
fi

# UDP: Winsock on the tool's side, Linux sockets on the device's.
start_sim "listening on udp" --udp 127.0.0.1:0 --dump "$work/udp.bin"
port=$(sed -nE 's/.*127\.0\.0\.1:([0-9]+).*/\1/p' "$work/sim.out" | head -n 1)
wine_cli --link "udp:127.0.0.1:$port" flash --record "$db" "$hex_windows"
if [ "$records" = sqlite ]; then
    expect "udp flash --record sqlite" 0 "Verificación correcta"
    same_rows "the udp flash's record, read on Linux" "verified udp:127.0.0.1:$port"
    recorded=$(sqlite3 "$db_file" "SELECT file_path FROM flash_records" 2>&1)
    if [ "$recorded" = "$hex_windows" ]; then
        echo "ok   the record names the file as the operator did"
    else
        echo "FAIL the record names the file '$recorded', not '$hex_windows'"
        failed=1
    fi
    # The listing from the Windows program, on the file it wrote.
    wine_cli --json records --record "$db"
    listed=$(python3 -c '
import json, sys
rows = [json.loads(l) for l in open(sys.argv[1], encoding="utf-8")]
print(" ".join("%s:%s" % (r["result"], r["link"]) for r in rows if r["event"] == "record"))' \
        "$work/out.txt" 2>&1)
    if [ "$rc" -eq 0 ] && [ "$listed" = "verified:udp:127.0.0.1:$port" ]; then
        echo "ok   records lists the udp flash"
    else
        echo "FAIL records: exit $rc, listed '$listed'"
        cat "$work/out.txt" "$work/err.txt"
        failed=1
    fi
else
    expect "udp flash --record refused without SQLite" 2 "built without SQLite"
    wine_cli --link "udp:127.0.0.1:$port" flash "$hex_windows"
    expect "udp flash" 0 "Verificación correcta"
fi
stop_last_sim
same_flash "udp" "$work/udp.bin"

# station: two UDP fixtures, each flashed by a child quillon-cli.exe that the
# Windows station starts itself.
start_sim "listening on udp" --udp 127.0.0.1:0 --dump "$work/station1.bin"
port1=$(sed -nE 's/.*127\.0\.0\.1:([0-9]+).*/\1/p' "$work/sim.out" | head -n 1)
start_sim "listening on udp" --udp 127.0.0.1:0 --dump "$work/station2.bin"
port2=$(sed -nE 's/.*127\.0\.0\.1:([0-9]+).*/\1/p' "$work/sim.out" | head -n 1)
station_record=()
[ "$records" = sqlite ] && station_record=(--record "$db")
wine_cli station "$hex_windows" --link "udp:127.0.0.1:$port1" --link "udp:127.0.0.1:$port2" \
    "${station_record[@]}"
expect "station, two fixtures" 0 "station: 2 flashed, 0 unchanged, 0 failed"
stop_last_sim
stop_last_sim
same_flash "station, first fixture" "$work/station1.bin"
same_flash "station, second fixture" "$work/station2.bin"
if [ "$records" = sqlite ]; then
    # Both children wrote to the one file at once, beside the earlier row.
    same_rows "the station's records, read on Linux" "$(printf '%s\n' \
        "verified udp:127.0.0.1:$port" "verified udp:127.0.0.1:$port1" \
        "verified udp:127.0.0.1:$port2" | sort)"
fi

# Unit serial numbers: the two children of a station each take the next
# number of one counter from the SQLite file at once, and each device holds
# its own at the address, as the records say.
if [ "$records" = sqlite ]; then
    wine_cli records counter tsl --start 41 --record "$db"
    expect "records counter --start" 0 "counter tsl: next 41"
    start_sim "listening on udp" --udp 127.0.0.1:0 --dump "$work/unit1.bin"
    port1=$(sed -nE 's/.*127\.0\.0\.1:([0-9]+).*/\1/p' "$work/sim.out" | head -n 1)
    start_sim "listening on udp" --udp 127.0.0.1:0 --dump "$work/unit2.bin"
    port2=$(sed -nE 's/.*127\.0\.0\.1:([0-9]+).*/\1/p' "$work/sim.out" | head -n 1)
    wine_cli station "$hex_windows" --link "bay-1=udp:127.0.0.1:$port1" \
        --link "bay-2=udp:127.0.0.1:$port2" --record "$db" \
        --unit-serial "0x9D07F000:TSL-{n:06}" --unit-counter tsl
    expect "station --unit-serial, two fixtures" 0 "station: 2 flashed, 0 unchanged, 0 failed"
    stop_last_sim
    stop_last_sim
    # fixture=the text at 0x9D07F000 of its device, for each fixture
    held=$(for i in 1 2; do python3 -c '
import sys
data = open(sys.argv[1], "rb").read()
at = 0x7F000
print("bay-%s=%s" % (sys.argv[2], data[at:data.index(b"\0", at)].decode("ascii")))' \
        "$work/unit$i.bin" "$i"; done | sort | tr '\n' ' ')
    recorded=$(sqlite3 "$db_file" "SELECT fixture || '=' || unit_serial FROM flash_records
        WHERE unit_serial IS NOT NULL ORDER BY fixture" 2>&1 | tr '\n' ' ')
    numbers=$(sqlite3 "$db_file" "SELECT unit_number FROM flash_records
        WHERE unit_serial IS NOT NULL ORDER BY unit_number" 2>&1 | tr '\n' ' ')
    if [ "$numbers" = "41 42 " ] && [ "$held" = "$recorded" ]; then
        echo "ok   two units, numbers 41 and 42, each device holding the one its record names"
    else
        echo "FAIL unit serials: numbers '$numbers', devices hold '$held', records say '$recorded'"
        failed=1
    fi
    wine_cli records counter tsl --record "$db"
    expect "the counter moved on" 0 "counter tsl: next 43"
fi

# A station stopped mid-pass by its page's "stop now" (two Ctrl-C): its
# children are on no console, so each is asked through a stop event of its
# own, stops at its next wait, ends its record as interrupted with how far it
# got, and the station exits 8. A child ended outright instead would be told
# crashed, its record never ended.
python3 - "$work/big.hex" <<'PYEOF'
import sys
lines = [":020000041D00DD"]
for n in range(1024):
    data = bytes((n * 7 + i) & 0xFF for i in range(16))
    rec = bytes([16, (n * 16) >> 8 & 0xFF, (n * 16) & 0xFF, 0]) + data
    lines.append(":" + rec.hex().upper() + "%02X" % (-sum(rec) & 0xFF))
lines.append(":00000001FF")
open(sys.argv[1], "w").write("\n".join(lines) + "\n")
PYEOF
big_windows=$(timeout 30 winepath -w "$work/big.hex" 2>/dev/null)
start_sim "listening on udp" --udp 127.0.0.1:0 --delay-ms 50
port1=$(sed -nE 's/.*127\.0\.0\.1:([0-9]+).*/\1/p' "$work/sim.out" | head -n 1)
start_sim "listening on udp" --udp 127.0.0.1:0 --delay-ms 50
port2=$(sed -nE 's/.*127\.0\.0\.1:([0-9]+).*/\1/p' "$work/sim.out" | head -n 1)
stop_db_file="$work/Producción Kraków 记录/stop ł.sqlite"
stop_record=()
[ "$records" = sqlite ] &&
    stop_record=(--record "sqlite:$(timeout 30 winepath -w "$stop_db_file" 2>/dev/null)")
token=stop-token-0123456789
QUILLON_HTTP_TOKEN=$token timeout 120 wine "$cli" --json station "$big_windows" \
    --link "udp:127.0.0.1:$port1" --link "udp:127.0.0.1:$port2" --http 127.0.0.1:0 \
    "${stop_record[@]}" >"$work/stop.out" 2>"$work/stop.err" </dev/null &
station=$!
pids+=("$station")
# Both children programming, and the page's address.
url=""
for _ in $(seq 600); do
    url=$(tr -d '\r' <"$work/stop.err" | sed -nE 's/.*live page at (http:[^ ]+) .*/\1/p')
    if [ -n "$url" ] &&
        grep '"event":"progress"' "$work/stop.out" | grep -q "udp:127.0.0.1:$port1" &&
        grep '"event":"progress"' "$work/stop.out" | grep -q "udp:127.0.0.1:$port2"; then
        break
    fi
    kill -0 "$station" 2>/dev/null || break
    sleep 0.1
done
printf 'X-Quillon-Token: %s\n' "$token" |
    curl -sf -H @- -d '' -o /dev/null "${url}control/stop" ||
    echo "note: the stop was not taken at '${url}control/stop'"
wait "$station"
rc=$?
unset 'pids[-1]'
tr -d '\r' <"$work/stop.out" >"$work/out.txt"
tr -d '\r' <"$work/stop.err" >"$work/err.txt"
stop_last_sim
stop_last_sim
# "outcome" of each fixture's finished line, by fixture
outcomes=$(python3 -c '
import json, sys
rows = [json.loads(l) for l in open(sys.argv[1], encoding="utf-8") if l.strip()]
print(" ".join(r["outcome"] for r in sorted((r for r in rows if r["event"] == "finished"),
                                            key=lambda r: r["device"]["link"])))' \
    "$work/out.txt" 2>&1)
if [ "$rc" -eq 8 ] && [ "$outcomes" = "interrupted interrupted" ]; then
    echo "ok   station stopped from its page: both children interrupted, exit 8"
else
    echo "FAIL station stopped from its page: exit $rc (expected 8), outcomes [$outcomes]"
    cat "$work/err.txt"
    failed=1
fi
if [ "$records" = sqlite ]; then
    # result, erased, whether bytes were programmed, and who stopped it
    got=$(sqlite3 "$stop_db_file" "SELECT result || ' ' || erased || ' ' || (bytes > 0) || ' ' ||
        (cause LIKE 'stopped by Ctrl+Break during the programming%') FROM flash_records" 2>&1)
    if [ "$got" = "$(printf 'interrupted 1 1 1\ninterrupted 1 1 1')" ]; then
        echo "ok   each stopped child recorded itself: interrupted, erased, the bytes it programmed"
    else
        echo "FAIL the stopped children's records: '$got'"
        sqlite3 "$stop_db_file" "SELECT result, erased, bytes, cause FROM flash_records" 2>&1
        failed=1
    fi
fi

# Serial: the simulator's pseudo-terminal becomes COM27 of the prefix. The
# pty is made the controlling terminal of a holder of our own, so that
# wineserver does not take it (and a hang-up when we close it).
open_serial() {  # dump; the pty's path in $slave
    start_sim "listening on pty" --pty --dump "$1"
    slave=$(head -n 1 "$work/sim.out")
    setsid python3 -c '
import fcntl, os, sys, termios, time
fd = os.open(sys.argv[1], os.O_RDWR)
try:
    fcntl.ioctl(fd, termios.TIOCSCTTY, 0)
except OSError:
    pass  # already the terminal of a session: then wineserver cannot take it either
time.sleep(600)' "$slave" &
    pids+=($!)
    com=com27
    ln -sfn "$slave" "$WINEPREFIX/dosdevices/$com"
}
close_serial() {
    kill "${pids[-1]}" 2>/dev/null
    unset 'pids[-1]'
    stop_last_sim
}

open_serial "$work/serial.bin"
wine_cli --link "serial:COM27@115200" flash "$hex"
expect "serial flash" 0 "Verificación correcta"
close_serial
same_flash "serial" "$work/serial.bin"

# A port that another program left with XON/XOFF on: Wine keeps it unless
# the tool's port settings turn it off, and then swallows the 0x11 and 0x13
# that this file's frames and its CRC reply carry as data.
open_serial "$work/flow.bin"
stty -F "$slave" ixon ixoff
wine_cli --json --link "serial:COM27@115200" flash "$flow_hex"
if grep -q '"outcome":"verified"' "$work/out.txt" && grep -q '"resends":0,' "$work/out.txt"; then
    expect "serial flash through a port left with XON/XOFF: no resend" 0 '"event":"result"'
else
    echo "FAIL serial flash through a port left with XON/XOFF: exit $rc, not verified without resends"
    grep '"event":"result"' "$work/out.txt" || cat "$work/out.txt" "$work/err.txt"
    failed=1
fi
close_serial
same_flash "serial, XON/XOFF bytes" "$work/flow.bin" "$work/flow_expected.bin"

# HID: SetupAPI lists Wine's virtual mouse and keyboard; neither is a Tessel.
# In a new prefix they appear once Wine's device services have started, and
# in some prefixes not at all: then the search below runs over none.
for _ in $(seq 15); do
    wine_cli devices --all
    grep -q "845E:" "$work/out.txt" && break
    sleep 2
done
if grep -q "845E:" "$work/out.txt"; then
    expect "hid devices lists Wine's own" 0 "845E:"
else
    echo "note: Wine's own HID devices did not appear in this prefix"
    expect "hid devices without any" 0 "No HID interfaces found"
fi
wine_cli --link usb flash "$hex"
expect "hid flash without a Tessel" 3 "Tessel no conectado"

exit $failed
