#!/usr/bin/env bash
# Flashes a 1 MiB image through the engine to the simulator: unpaced over UDP,
# then paced as a full-speed HID endpoint (1 ms a report) over UDP and over the
# virtual HID bus. Then a 200 KB image over a serial port (the simulator on a
# pseudo-terminal): paced at 115200 baud, against the line-bound minimum, and
# unpaced, against the same image over UDP. Prints KB/s, the ratios, and
# whether each serial figure is within its target.
# Usage: bench/flash_bench.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
bench=$build/bin/quillon-flash-bench
cmake --build "$build" -j 2 --target quillon-flash-bench >/dev/null
"$bench" --transport udp
"$bench" --transport udp --report-interval-ms 1
"$bench" --transport hid --report-interval-ms 1

serial_bytes=204800
# The field before "s," is the pass's time; the one after "ratio", its ratio
# to the link-bound minimum.
field_before() { awk -v word="$1" '{ for (i = 2; i <= NF; i++) if ($i == word) print $(i - 1) }'; }
field_after() { awk -v word="$1" '{ for (i = 1; i < NF; i++) if ($i == word) print $(i + 1) }'; }
verdict() { awk -v r="$1" -v t="$2" 'BEGIN { print (r <= t ? "within" : "OVER") }'; }

paced=$("$bench" --transport pty --baud 115200 --bytes "$serial_bytes")
echo "$paced"
paced_ratio=$(field_after ratio <<<"$paced")
udp=$("$bench" --transport udp --bytes "$serial_bytes")
echo "$udp"
pty=$("$bench" --transport pty --bytes "$serial_bytes")
echo "$pty"
pty_to_udp=$(awk -v p="$(field_before s, <<<"$pty")" -v u="$(field_before s, <<<"$udp")" \
    'BEGIN { printf "%.3f", p / u }')

echo "serial at 115200 baud: ${paced_ratio}x the line-bound minimum," \
    "$(verdict "$paced_ratio" 1.10) the target of 1.10x"
echo "unpaced serial: ${pty_to_udp}x UDP's time, $(verdict "$pty_to_udp" 1.50) the target of 1.50x"
