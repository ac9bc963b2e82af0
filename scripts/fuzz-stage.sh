#!/usr/bin/env bash
# The fuzzing stage: builds the libFuzzer harnesses with clang, ASan and UBSan
# in build-fuzz, runs each for a bounded time from its checked-in seeds, and
# fails on any crash, hang or broken invariant. Prints per harness the
# executions, the coverage (cov: edges, ft: features) and the crashes.
# Usage: scripts/fuzz-stage.sh [SECONDS_PER_HARNESS]   (default 60)
# bench/fuzz.sh runs the same for longer. QUILLON_FUZZ_RUNS=N runs each
# harness for N executions instead of a time; QUILLON_FUZZ_HARNESSES picks
# some of them (space-separated names).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
build=${QUILLON_FUZZ_BUILD:-build-fuzz}
jobs=${QUILLON_JOBS:-2}
read -r -a harnesses <<<"${QUILLON_FUZZ_HARNESSES:-frame_decoder hex_image program_pass tessel_device}"
if [ -n "${QUILLON_FUZZ_RUNS:-}" ]; then
    limit=(-runs="$QUILLON_FUZZ_RUNS")
    what="$QUILLON_FUZZ_RUNS executions"
else
    limit=(-max_total_time="$seconds")
    what="${seconds}s"
fi

mkdir -p "$build"
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLON_WERROR=ON \
    -DQUILLON_BUILD_FUZZ=ON -DQUILLON_BUILD_TESTS=OFF -DQUILLON_BUILD_BENCH=OFF \
    -DQUILLON_SANITIZE=address,undefined >"$build/configure.log" 2>&1 ||
    { cat "$build/configure.log"; exit 1; }
cmake --build "$build" -j "$jobs" --target fuzzers

# A 64 MB quarantine instead of 256 MB: the harnesses free little per input,
# and recycling a quarter of the memory keeps page faults down (a third more
# executions) while a use after free within an input is still caught.
export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1:quarantine_size_mb=64
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

dictionary() {
    case $1 in
        frame_decoder | tessel_device) echo tests/fuzz/frame.dict ;;
        *) echo tests/fuzz/hex.dict ;;
    esac
}

# One harness: its log in build/fuzz-H.log, its exit status and time in
# build/fuzz-H.status.
fuzz_one() {
    local h=$1 corpus=$build/fuzz-corpus/$1 artifacts=$build/fuzz-artifacts/$1 status=0 began
    mkdir -p "$corpus" "$artifacts"
    began=$(date +%s)
    # New inputs go to the build folder's corpus; the seeds stay as they are.
    "$build/bin/fuzz_$h" "${limit[@]}" -timeout=30 -max_len=4096 \
        -print_final_stats=1 -dict="$(dictionary "$h")" -artifact_prefix="$artifacts/" \
        "$corpus" "tests/fuzz/corpus/$h" >"$build/fuzz-$h.log" 2>&1 || status=$?
    echo "$status $(($(date +%s) - began))" >"$build/fuzz-$h.status"
}

# Each harness is one process on one core: as many run at once as there are
# jobs, each for its whole time.
running=0
for h in "${harnesses[@]}"; do
    echo "=== fuzz_$h: $what"
    rm -f "$build/fuzz-$h.status"
    fuzz_one "$h" &
    running=$((running + 1))
    if [ "$running" -ge "$jobs" ]; then
        wait -n || true
        running=$((running - 1))
    fi
done
wait

failed=0
summary=()
for h in "${harnesses[@]}"; do
    artifacts=$build/fuzz-artifacts/$h
    log=$build/fuzz-$h.log
    read -r status took <"$build/fuzz-$h.status" 2>/dev/null || { status=1 took=?; }
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
    cov=$(grep -oE 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -1)
    crashes=$(find "$artifacts" -type f | wc -l)
    summary+=("$(printf '%-16s execs %10s  exec/s %6s  %-20s crashes %s  %ss' \
        "$h" "${execs:-?}" "${rate:-?}" "${cov:-cov: ? ft: ?}" "$crashes" "$took")")
    if [ "$status" -ne 0 ] || [ "$crashes" -ne 0 ]; then
        failed=1
        echo "fuzz_$h failed (exit $status); the input is in $artifacts:"
        grep -E 'invariant broken|ERROR|SUMMARY|Test unit written' "$log" | head -20 || true
    fi
done

echo "=== fuzzing summary"
printf '%s\n' "${summary[@]}"
exit "$failed"
