#!/usr/bin/env bash
# Renders the operator's window offscreen after a full run against the
# simulated Tessel, and saves it as docs/screenshot.png; with QUILLON_LANG=en,
# in English as docs/screenshot-en.png. Builds what is missing first.
# QUILLON_BUILD_DIR picks the build folder (default: build).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${QUILLON_BUILD_DIR:-build}
if [ ! -f "$build/build.ninja" ]; then
    cmake -S . -B "$build" -G Ninja >"$build.configure.log" 2>&1 || { cat "$build.configure.log"; exit 1; }
fi
cmake --build "$build" --target quillon_qt_screenshot -j "${QUILLON_JOBS:-2}"
mkdir -p docs
out=docs/screenshot${QUILLON_LANG:+-$QUILLON_LANG}.png
QT_QPA_PLATFORM=offscreen "$build/bin/quillon_qt_screenshot" "$out" examples/blink.hex \
    ${QUILLON_ABOUT_SHOT:+"$QUILLON_ABOUT_SHOT"}
echo "$out"
