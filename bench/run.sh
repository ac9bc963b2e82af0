#!/usr/bin/env bash
# Runs the Google Benchmark programs on a generated full-window HEX file.
# Usage: bench/run.sh [BUILD_DIR]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
cmake --build "$build" -j 2 --target quillon-bench quillon-make-hex >/dev/null
mkdir -p bench/data
hex=bench/data/full-window.hex
[ -f "$hex" ] || "$build/bin/quillon-make-hex" "$hex"
QUILLON_BENCH_HEX=$hex "$build/bin/quillon-bench" --benchmark_counters_tabular=true
