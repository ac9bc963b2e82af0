#!/usr/bin/env bash
# The test command: installs what is missing, then builds and runs the whole
# suite twice, plainly and under AddressSanitizer + UndefinedBehaviorSanitizer,
# the threaded parts under ThreadSanitizer, static analysis, the Windows build
# under Wine (and on real kernel HID devices in a qemu guest), the packages
# (.deb, Windows setup program and zip) and the fuzzers.
# Prints how long each stage took.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${QUILLON_JOBS:-2}
timings=()

stage() {  # name, command...
    local name=$1 begin end
    shift
    echo "=== $name"
    begin=$(date +%s)
    "$@"
    end=$(date +%s)
    timings+=("$(printf '%-28s %4ds' "$name" $((end - begin)))")
    echo "=== $name: $((end - begin))s"
}

configure_and_build() {  # build dir, cmake args...  (QUILLON_TARGETS: what to build, default all)
    local dir=$1
    shift
    mkdir -p "$dir"
    # Warnings are errors here, never in a user's build.
    cmake -S . -B "$dir" -G Ninja -DQUILLON_WERROR=ON "$@" >"$dir/configure.log" 2>&1 ||
        { cat "$dir/configure.log"; return 1; }
    # shellcheck disable=SC2086
    cmake --build "$dir" -j "$jobs" ${QUILLON_TARGETS:+--target $QUILLON_TARGETS}
}

stage "install dependencies" scripts/install-deps.sh --test
stage "format check" scripts/check-format.sh

# Tests and benchmarks on by name: scripts/demo.sh configures build/ without them.
# Release here, RelWithDebInfo in the sanitizer builds: the optimisers of -O3 and
# -O2 warn about different things, and both fail the run.
stage "build" configure_and_build build -DCMAKE_BUILD_TYPE=Release \
    -DQUILLON_BUILD_TESTS=ON -DQUILLON_BUILD_BENCH=ON
stage "test" ctest --test-dir build -j "$jobs" --output-on-failure -LE soak
# Many flashes through random faults and a hostile device; prints the outcome counts.
stage "soak" ctest --test-dir build --output-on-failure -V -L soak
grep -hE '^GUEST: (wall time|flash rate)' build/tests/kernel_hid/guest/console.log 2>/dev/null || true

# Static analysis of the project's own sources (clang-tidy, cppcheck).
stage "static analysis" scripts/static-analysis.sh

# The Windows programs, cross-compiled, their tests under Wine; the Windows
# CLI is also tried against the Linux simulator just built.
stage "windows (mingw-w64, wine)" scripts/windows-stage.sh build-win
# The Windows CLI under Wine on real kernel HID devices, in a qemu guest.
stage "wine-hid" scripts/wine-hid-stage.sh build build-win
# The .deb and the Windows setup program and zip, built from the two trees
# above and tested as installed: unpacked, and under Wine.
stage "package" scripts/package-stage.sh build build-win

# libFuzzer harnesses, about a minute each.
stage "fuzz" scripts/fuzz-stage.sh 60

export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
stage "build (asan+ubsan)" configure_and_build build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUILLON_SANITIZE=address,undefined -DQUILLON_BUILD_BENCH=OFF
stage "test (asan+ubsan)" ctest --test-dir build-asan -j "$jobs" --output-on-failure

# The threaded parts (engine, worker, window logic) once more under TSan.
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
QUILLON_TARGETS="quillon_engine_tests quillon_qt_tests" \
    stage "build (tsan)" configure_and_build build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUILLON_SANITIZE=thread -DQUILLON_BUILD_BENCH=OFF
stage "test (tsan)" ctest --test-dir build-tsan -j "$jobs" --output-on-failure -L threads

echo "=== stage times"
printf '%s\n' "${timings[@]}"
