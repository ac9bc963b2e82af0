#!/usr/bin/env bash
# Runs every fuzz harness for longer than the CI stage does, one process each
# in turn, and prints executions, coverage (cov/ft) and crashes per harness.
# The inputs found grow build-fuzz/fuzz-corpus, so each run starts where the
# last one ended.
# Usage: bench/fuzz.sh [SECONDS_PER_HARNESS]   (default 600)
#        bench/fuzz.sh --runs N [HARNESS...]     (N executions each)
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = --runs ]; then
    export QUILLON_FUZZ_RUNS=${2:?--runs takes a number}
    shift 2
    [ $# -eq 0 ] || export QUILLON_FUZZ_HARNESSES="$*"
    exec scripts/fuzz-stage.sh
fi
exec scripts/fuzz-stage.sh "${1:-600}"
