#!/usr/bin/env bash
# The Windows stage: cross-compiles quillon.exe, quillon-cli.exe,
# tessel-sim.exe and the tests with mingw-w64, then runs the tests under Wine
# in a prefix of the build's own. Run after the Linux build: the Windows
# programs are also tried against the Linux tessel-sim in build/, and the
# station's page from quillon-cli.exe in Linux's headless Chromium.
set -euo pipefail
cd "$(dirname "$0")/.."

dir=${1:-build-win}
jobs=${QUILLON_JOBS:-2}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

export WINEPREFIX=$dir/wineprefix
export WINEARCH=win64
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY

cleanup() { timeout 30 wineserver -k 2>/dev/null || true; }
trap cleanup EXIT

# One wineserver for the whole run, started before anything else uses the
# prefix (a second one refuses to start while the first lingers). Its own
# output (a dump of its objects should it get a SIGHUP from a closed pty)
# goes to a file.
mkdir -p "$WINEPREFIX"
timeout 30 wineserver -k 2>/dev/null || true
timeout 30 wineserver -p >"$dir/wineserver.log" 2>&1
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    timeout 300 wineboot -i </dev/null >/dev/null 2>&1
fi
# The prefix's services, started once with their output detached, so that
# nothing inherits ctest's pipes.
timeout 120 wine wineboot </dev/null >/dev/null 2>&1 || true
# The window tests make real windows: without an X display they need Wine's
# null graphics driver.
timeout 60 wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f </dev/null >/dev/null 2>&1

# SQLite and libpq for the records, built from Debian's source once and kept
# in the build tree until Debian's version changes.
QUILLON_JOBS=$jobs scripts/build-sqlite-mingw.sh "$dir/sqlite-mingw"
QUILLON_JOBS=$jobs scripts/build-libpq-mingw.sh "$dir/libpq-mingw"

cmake -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLON_WERROR=ON -DQUILLON_BUILD_TESTS=ON -DQUILLON_BUILD_BENCH=OFF \
    -DQUILLON_SQLITE_MINGW_DIR="$dir/sqlite-mingw" -DQUILLON_LIBPQ_MINGW_DIR="$dir/libpq-mingw" \
    -DQUILLON_HOST_SIM="$PWD/build/bin/tessel-sim" >"$dir/configure.log" 2>&1 ||
    { cat "$dir/configure.log"; exit 1; }
cmake --build "$dir" -j "$jobs"
# A failed test runs once more: under Wine a test process has, rarely, ended
# at once with no output at all (0.02 s, seen once in about ten runs of this
# stage), which is Wine not starting it; a real fault fails both times.
ctest --test-dir "$dir" -j "$jobs" --output-on-failure --repeat until-pass:2
