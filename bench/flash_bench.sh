#!/usr/bin/env bash
# Flashes a 1 MiB image through the engine to the simulator: unpaced over UDP,
# then paced as a full-speed HID endpoint (1 ms a report) over UDP and over the
# virtual HID bus. Prints KB/s and the ratio to the link-bound minimum.
# Usage: bench/flash_bench.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
cmake --build "$build" -j 2 --target quillon-flash-bench >/dev/null
"$build/bin/quillon-flash-bench" --transport udp
"$build/bin/quillon-flash-bench" --transport udp --report-interval-ms 1
"$build/bin/quillon-flash-bench" --transport hid --report-interval-ms 1
