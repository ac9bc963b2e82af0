#!/usr/bin/env bash
# Times `quillon-cli crc` against the srecord pipeline that computes the same
# CRC-16/XMODEM over the same range of the same file, and prints each one's
# best wall time of several runs, the ratio, and peak memory; then the floor
# this machine sets: reading the file from the page cache, and the CRC over
# the image's bytes; and the engine's own image build (the verification of a
# flash), which reads the file from disk at every build.
# Usage: bench/compare_srec_cat.sh [BUILD_DIR] [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${2:-5}
[ -x /usr/bin/time ] || { echo "compare_srec_cat: needs GNU time (/usr/bin/time)" >&2; exit 2; }
cmake --build "$build" -j 2 --target quillon-cli quillon-make-hex quillon-bench >/dev/null
mkdir -p bench/data
hex=bench/data/full-window.hex
[ -f "$hex" ] || "$build/bin/quillon-make-hex" "$hex"
echo "file: $hex ($(stat -c %s "$hex") bytes)"

ours=$("$build/bin/quillon-cli" crc "$hex")
echo "quillon-cli: $ours"
start=$(sed -E 's/.*start=0x([0-9A-F]+).*/\1/' <<<"$ours")
length=$(sed -E 's/.*length=0x([0-9A-F]+).*/\1/' <<<"$ours")
# srec_cat sees the file's addresses without bit 31.
lo=$(printf '0x%08X' $((0x$start & 0x7FFFFFFF)))
hi=$(printf '0x%08X' $(((0x$start + 0x$length) & 0x7FFFFFFF)))
srec=(srec_cat "$hex" -intel -fill 0xFF "$lo" "$hi" -crop "$lo" "$hi"
      -crc16-b-e 0 -xmodem -crop 0 2 -o - -hex-dump)
echo "srec_cat:    $("${srec[@]}")"

out=$(mktemp)
trap 'rm -f "$out"' EXIT
# Prints "best_seconds peak_kib" over $runs runs. The wall time is taken by
# the shell to the microsecond: GNU time's own has a resolution of 10 ms,
# which is a third of what is measured here.
measure() {
    local best="" peak=0 t0 t1 t m
    for _ in $(seq "$runs"); do
        t0=$EPOCHREALTIME
        /usr/bin/time -f '%M' -o "$out" "$@" >/dev/null
        t1=$EPOCHREALTIME
        t=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f", b - a }')
        m=$(tail -1 "$out")
        if [ -z "$best" ] || awk -v a="$t" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$t; fi
        [ "$m" -gt "$peak" ] && peak=$m
    done
    echo "$best $peak"
}

# Mean real time in seconds of one Google Benchmark case.
bench_seconds() {
    QUILLON_BENCH_HEX=$hex "$build/bin/quillon-bench" --benchmark_filter="^$1\$" \
        --benchmark_repetitions="$runs" --benchmark_report_aggregates_only=true \
        --benchmark_format=csv 2>/dev/null |
        awk -F, '$1 ~ /_mean"?$/ { t = $3; u = $5; gsub(/"/, "", u);
                 f = (u == "ns") ? 1e-9 : (u == "us") ? 1e-6 : (u == "ms") ? 1e-3 : 1;
                 printf "%.4f", t * f }'
}

read -r q_time q_mem < <(measure "$build/bin/quillon-cli" crc "$hex")
read -r s_time s_mem < <(measure "${srec[@]}")
read -r r_time _ < <(measure cat "$hex")
c_time=$(bench_seconds BM_Crc16/5242880)
b_time=$(bench_seconds BM_BuildImage)
mib() { awk -v k="$1" 'BEGIN { printf "%6.1f", k / 1024 }'; }
printf 'quillon-cli crc:       %7.4f s  peak %s MiB\n' "$q_time" "$(mib "$q_mem")"
printf 'srec_cat:              %7.4f s  peak %s MiB\n' "$s_time" "$(mib "$s_mem")"
awk -v s="$s_time" -v q="$q_time" \
    'BEGIN { if (q > 0) printf "speed-up:              %.1fx\n", s / q; else print "speed-up: below timer resolution" }'
printf 'floor: cat of the file %7.4f s  (page cache, one process like crc)\n' "$r_time"
printf 'floor: CRC of 5 MiB    %7.4f s  (BM_Crc16, mean)\n' "$c_time"
awk -v q="$q_time" -v r="$r_time" -v c="$c_time" \
    'BEGIN { printf "crc against the floor: %.1fx the read and the CRC together\n", q / (r + c) }'
printf 'engine BuildImage:     %7.4f s  (BM_BuildImage, mean: the verification of a flash)\n' \
    "$b_time"
