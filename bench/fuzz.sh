#!/usr/bin/env bash
# Runs every fuzz harness for longer than the CI stage does, one process each
# in turn, and prints executions, coverage (cov/ft) and crashes per harness.
# The inputs found grow build-fuzz/fuzz-corpus, so each run starts where the
# last one ended.
# Usage: bench/fuzz.sh [SECONDS_PER_HARNESS]   (default 600)
set -euo pipefail
cd "$(dirname "$0")/.."
exec scripts/fuzz-stage.sh "${1:-600}"
