#!/usr/bin/env bash
# Times quillon-cli commands as whole processes against tessel-sim over
# loopback UDP: what a production line or a build loop pays per run. Prints
# the median and the best of several runs beside each target.
# Usage: bench/command_times.sh [BUILD_DIR] [RUNS]   (defaults: build, 11)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${2:-11}
cmake --build "$build" -j 2 --target quillon-cli tessel-sim quillon-make-hex >/dev/null
cli=$build/bin/quillon-cli
work=$(mktemp -d)
simpid=""
cleanup() { [ -n "$simpid" ] && kill "$simpid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

. tests/support/sim.sh
start_sim_into "$work/sim.out" "$build/bin/tessel-sim" --udp 127.0.0.1:0 ||
    { echo "command_times: the simulator did not start" >&2; cat "$work/sim.out" >&2; exit 1; }

# A 500 KB image without boot flash, so that --if-changed can skip it.
"$build/bin/quillon-make-hex" "$work/500k.hex" 512000
"$cli" -q --link "$link" flash "$work/500k.hex"

# Prints "median best" in milliseconds of $runs runs of the command.
measure() {
    local times=() t0 t1
    for _ in $(seq "$runs"); do
        t0=$(date +%s%N)
        "$cli" -q --link "$link" "$@" >/dev/null || { echo "command_times: $* failed" >&2; exit 1; }
        t1=$(date +%s%N)
        times+=($(((t1 - t0) / 1000)))
    done
    printf '%s\n' "${times[@]}" | sort -n | awk '
        { t[NR] = $1 }
        END { printf "%.1f %.1f\n", t[int((NR + 1) / 2)] / 1000, t[1] / 1000 }'
}

printf '%-40s %10s %10s %10s\n' command "median ms" "best ms" "target ms"
row() {  # target, command...
    local target=$1
    shift
    read -r median best <<<"$(measure "$@")"
    local verdict=ok
    awk -v m="$median" -v t="$target" 'BEGIN { exit !(m > t) }' && verdict=OVER
    printf '%-40s %10s %10s %10s  %s\n' "${*//$work\//}" "$median" "$best" "$target" "$verdict"
}
row 60 version
row 60 verify examples/blink.hex
row 200 flash examples/blink.hex
row 100 flash --if-changed "$work/500k.hex"
echo "($runs runs each; tessel-sim over loopback UDP, answering at once)"
