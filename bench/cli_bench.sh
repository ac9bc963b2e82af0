#!/usr/bin/env bash
# Wall time and peak memory of quillon-cli crc and check on the generated
# full-window HEX file: both read the file once, checking it and building the
# image in the same reading. Best of a few runs, as the machine is shared.
# Usage: bench/cli_bench.sh [BUILD_DIR] [RUNS]   (defaults: build, 5)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${2:-5}
[ -x /usr/bin/time ] || { echo "cli_bench: needs GNU time (/usr/bin/time)" >&2; exit 2; }
cmake --build "$build" -j 2 --target quillon-cli quillon-make-hex >/dev/null
mkdir -p bench/data
hex=bench/data/full-window.hex
[ -f "$hex" ] || "$build/bin/quillon-make-hex" "$hex"
out=$(mktemp)
trap 'rm -f "$out"' EXIT
printf '%-8s %10s %12s   (%s, %s bytes, best of %s)\n' command "wall s" "max RSS KiB" "$hex" \
    "$(wc -c <"$hex")" "$runs"
for cmd in crc check; do
    best_wall=
    best_rss=
    for _ in $(seq "$runs"); do
        /usr/bin/time -f '%e %M' -o "$out" "$build/bin/quillon-cli" "$cmd" "$hex" >/dev/null
        read -r wall rss <"$out"
        if [ -z "$best_wall" ] || awk -v a="$wall" -v b="$best_wall" 'BEGIN { exit !(a < b) }'; then
            best_wall=$wall
        fi
        if [ -z "$best_rss" ] || [ "$rss" -lt "$best_rss" ]; then
            best_rss=$rss
        fi
    done
    printf '%-8s %10s %12s\n' "$cmd" "$best_wall" "$best_rss"
done
