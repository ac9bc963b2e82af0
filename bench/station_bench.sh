#!/usr/bin/env bash
# quillon-cli station flashing eight simulated devices at once, each paced
# like a full-speed USB HID endpoint (one 64-byte report a millisecond, over
# UDP), against one device alone: the wall time of each, the ratio (target:
# eight at once within 1.3x of one alone on this machine), the CPU time per
# device, and the peak memory of the station and of its children.
# Usage: bench/station_bench.sh [BUILD_DIR] [DEVICES]   (defaults: build, 8)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
devices=${2:-8}
[ -x /usr/bin/time ] || { echo "station_bench: needs GNU time (/usr/bin/time)" >&2; exit 2; }
cmake --build "$build" -j 2 --target quillon-cli tessel-sim quillon-make-hex >/dev/null
cli=$PWD/$build/bin/quillon-cli
sim=$PWD/$build/bin/tessel-sim
mkdir -p bench/data
data_bytes=512000
hex=bench/data/station-500k.hex
[ -f "$hex" ] || "$build/bin/quillon-make-hex" "$hex" "$data_bytes"

work=$(mktemp -d)
sims=()
cleanup() {
    for p in "${sims[@]}"; do kill "$p" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
. tests/support/sim.sh

links=()
start_devices() {  # count
    links=()
    for n in $(seq "$1"); do
        start_sim_into "$work/sim$n.out" "$sim" --udp 127.0.0.1:0 --report-interval-ms 1 ||
            { echo "station_bench: the simulator did not start" >&2; exit 1; }
        sims+=("$simpid")
        links+=(--link "$link")
    done
}
stop_devices() {
    for p in "${sims[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
    for p in "${sims[@]}"; do wait "$p" 2>/dev/null || true; done
    sims=()
}

# The station waits for its children, so GNU time's user and system times
# include theirs. Peak memory comes from each process's /proc status
# (VmHWM, its resident high-water mark), sampled until the station ends.
run_station() {  # label; sets wall
    local label=$1
    : >"$work/hwm"
    : >"$work/station-hwm"
    /usr/bin/time -f '%e %U %S %M' -o "$work/time" "$cli" --json station "$hex" "${links[@]}" \
        >"$work/out" 2>"$work/err" &
    local timer=$!
    while kill -0 "$timer" 2>/dev/null; do
        for dir in /proc/[0-9]*; do
            command=$({ tr '\0' ' ' <"$dir/cmdline"; } 2>/dev/null) || continue
            case $command in
                *"quillon-cli --json --link "*" flash "*) into=$work/hwm ;;
                "$cli --json station "*) into=$work/station-hwm ;;
                *) continue ;;
            esac
            { awk '/^VmHWM:/ { print $2 }' "$dir/status"; } 2>/dev/null >>"$into" || true
        done
        sleep 0.1
    done
    wait "$timer" ||
        { echo "station_bench: $label: the station failed" >&2; cat "$work/err" >&2; exit 1; }
    local user sys rss n child
    read -r wall user sys _ <"$work/time"
    rss=$(sort -n "$work/station-hwm" | tail -n 1)
    n=$((${#links[@]} / 2))
    child=$(sort -n "$work/hwm" | tail -n 1)
    printf '%-12s %7s s wall  %6.3f s CPU a device  station peak %6s KiB  child peak %6s KiB\n' \
        "$label" "$wall" "$(awk -v u="$user" -v s="$sys" -v n="$n" 'BEGIN { print (u + s) / n }')" \
        "${rss:-?}" "${child:-?}"
}

echo "station bench: $data_bytes data bytes ($hex), UDP paced at 1 ms a 64-byte report"
start_devices 1
run_station "1 device"
one=$wall
stop_devices
start_devices "$devices"
run_station "$devices devices"
stop_devices
ratio=$(awk -v a="$wall" -v b="$one" 'BEGIN { printf "%.2f", a / b }')
verdict=$(awk -v r="$ratio" 'BEGIN { print (r <= 1.3 ? "within" : "OVER") }')
echo "$devices devices at once: ${ratio}x one device's wall time, $verdict the target of 1.30x"
