#!/usr/bin/env bash
# Start-up time of quillon-cli: `--version` and `crc examples/blink.hex` as
# whole processes, beside the floor, a C program that only starts and exits
# (int main(){return 0;}, gcc -O2). The commands take turns, round after
# round, so that a machine whose load changes meanwhile weighs on each alike;
# prints each one's median and its ratio to the floor's (target: within 3x).
# Also lists the libraries the program needs and how many the loader maps.
# Usage: bench/startup_bench.sh [BUILD_DIR] [RUNS] [OTHER_QUILLON_CLI...]
#   (defaults: build, 301). OTHER_QUILLON_CLI: further builds of the program
#   to time in the same rounds, say one from before a change.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${2:-301}
shift $(($# > 2 ? 2 : $#))
command -v gcc >/dev/null || { echo "startup_bench: needs gcc for the floor" >&2; exit 2; }
cmake --build "$build" -j 2 --target quillon-cli >/dev/null
cli=$(realpath "$build/bin/quillon-cli")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo 'int main(void) { return 0; }' >"$work/floor.c"
gcc -O2 -o "$work/floor" "$work/floor.c"

# Each program timed from a copy of its own, which a build that relinks it
# meanwhile leaves alone.
copies=()
for program in "$cli" "$@"; do
    needed=$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
    mapped=$(ldd "$program" | grep -c '=>' || true)
    echo "$program: NEEDED $needed($mapped libraries mapped at start)"
    copy=$work/program-${#copies[@]}
    cp "$program" "$copy"
    copies+=("$program=$copy")
done
echo

python3 - "$runs" "$work/floor" "${copies[@]}" <<'EOF'
import os
import statistics
import sys
import time

runs = int(sys.argv[1])
floor = sys.argv[2]
commands = [("C floor", [floor])]
for i, pair in enumerate(sys.argv[3:]):
    shown, program = pair.rsplit("=", 1)
    name = "quillon-cli" if i == 0 else shown
    commands.append((name + " --version", [program, "--version"]))
    commands.append((name + " crc examples/blink.hex", [program, "crc", "examples/blink.hex"]))

null = os.open(os.devnull, os.O_WRONLY)
actions = [(os.POSIX_SPAWN_DUP2, null, 1), (os.POSIX_SPAWN_DUP2, null, 2)]
times = {name: [] for name, _ in commands}
for round_ in range(runs + 5):  # the first five only warm the caches
    for name, argv in commands:
        start = time.perf_counter_ns()
        pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=actions)
        _, status = os.waitpid(pid, 0)
        took = time.perf_counter_ns() - start
        if os.waitstatus_to_exitcode(status) != 0:
            sys.exit(f"startup_bench: {' '.join(argv)} failed")
        if round_ >= 5:
            times[name].append(took / 1e6)

base = statistics.median(times["C floor"])
width = max(len(name) for name, _ in commands)
print(f"{'command':<{width}} {'median ms':>10} {'p10 ms':>8} {'p90 ms':>8} {'x floor':>8}")
for name, _ in commands:
    t = sorted(times[name])
    median = statistics.median(t)
    ratio = median / base
    verdict = "" if name == "C floor" else ("  ok" if ratio <= 3 else "  OVER 3x")
    print(f"{name:<{width}} {median:10.2f} {t[len(t) // 10]:8.2f} {t[len(t) * 9 // 10]:8.2f} "
          f"{ratio:8.1f}{verdict}")
print(f"({runs} rounds, each command once a round; load average {os.getloadavg()[0]:.1f})")
EOF
