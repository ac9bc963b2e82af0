#!/usr/bin/env bash
# Times `quillon-cli crc` against the srecord pipeline that computes the same
# CRC-16/XMODEM over the same range of the same file, and prints each one's
# best wall time of several runs, the ratio, and peak memory.
# Usage: bench/compare_srec_cat.sh [BUILD_DIR] [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${2:-5}
cmake --build "$build" -j 2 --target quillon-cli quillon-make-hex >/dev/null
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

measure() {  # prints "best_seconds peak_kib" over $runs runs
    local best="" peak=0 out t m
    for _ in $(seq "$runs"); do
        out=$( { /usr/bin/time -f '%e %M' "$@" >/dev/null; } 2>&1 | tail -1)
        t=${out% *}
        m=${out#* }
        if [ -z "$best" ] || awk "BEGIN{exit !($t < $best)}"; then best=$t; fi
        [ "$m" -gt "$peak" ] && peak=$m
    done
    echo "$best $peak"
}

read -r q_time q_mem < <(measure "$build/bin/quillon-cli" crc "$hex")
read -r s_time s_mem < <(measure "${srec[@]}")
printf 'quillon-cli crc: %6.3f s  peak %6.1f MiB\n' "$q_time" "$(awk "BEGIN{print $q_mem/1024}")"
printf 'srec_cat:        %6.3f s  peak %6.1f MiB\n' "$s_time" "$(awk "BEGIN{print $s_mem/1024}")"
awk "BEGIN{ if ($q_time > 0) printf \"speed-up: %.1fx\n\", $s_time / $q_time; else print \"speed-up: quillon-cli below timer resolution\" }"
