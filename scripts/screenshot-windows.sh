#!/usr/bin/env bash
# Shows the Windows window under Wine on a virtual X screen after a full run
# against the simulated Tessel, and saves it as docs/screenshot-windows.png;
# with QUILLON_ABOUT_SHOT=PATH also the About box. Cross-builds what is
# missing first. QUILLON_WIN_BUILD_DIR picks the build folder (default:
# build-win). Needs mingw-w64, wine, xvfb, imagemagick and fonts-wine.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

build=${QUILLON_WIN_BUILD_DIR:-build-win}
if [ ! -f "$build/build.ninja" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
        -DQUILLON_BUILD_TESTS=OFF -DQUILLON_BUILD_BENCH=OFF >"$build.configure.log" 2>&1 ||
        { cat "$build.configure.log"; exit 1; }
fi
cmake --build "$build" --target quillon_win32_screenshot -j "${QUILLON_JOBS:-2}"
exe=$build/bin/quillon_win32_screenshot.exe

export WINEPREFIX=$root/$build/wine-screenshot WINEARCH=win64 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
work=$(mktemp -d)
xvfb_pid=""
cleanup() {
    timeout 20 wineserver -k >/dev/null 2>&1 || true
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# A display number nobody holds.
display=90
while [ -e "/tmp/.X$display-lock" ] || [ -e "/tmp/.X11-unix/X$display" ]; do
    display=$((display + 1))
done
Xvfb ":$display" -screen 0 800x600x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do
    [ -e "/tmp/.X11-unix/X$display" ] && break
    sleep 0.1
done
export DISPLAY=":$display"

# One wineserver for the whole run; the prefix's services start detached, so
# that they hold none of this script's pipes.
mkdir -p "$WINEPREFIX"
timeout 120 wineserver -p
timeout 300 wine wineboot </dev/null >/dev/null 2>&1
# The caption buttons are drawn with this font.
fonts="$WINEPREFIX/drive_c/windows/Fonts"
mkdir -p "$fonts"
cp -f /usr/share/wine/fonts/marlett.ttf "$fonts/"

# Wine reads the host's files under drive Z:.
about=()
[ -n "${QUILLON_ABOUT_SHOT:-}" ] && about=(--about)
timeout 300 wine explorer /desktop=ci,800x600 "$exe" "Z:$work" "Z:$root/examples/blink.hex" \
    "${about[@]}" </dev/null >"$work/run.log" 2>&1 &
run_pid=$!

# Waits for the program to show `name`, then takes it, cropped to the window.
take() {
    local name=$1 out=$2
    for _ in $(seq 1200); do
        [ -s "$work/$name.ready" ] && break
        kill -0 "$run_pid" 2>/dev/null || { cat "$work/run.log"; exit 1; }
        sleep 0.1
    done
    [ -s "$work/$name.ready" ] || { echo "screenshot-windows: no $name window" >&2; exit 1; }
    sleep 0.5  # the X server draws what Wine has sent
    import -display ":$display" -window root "$work/$name.png"
    convert "$work/$name.png" -crop "$(cat "$work/$name.ready")" +repage "$out"
    touch "$work/$name.taken"
    echo "$out"
}

mkdir -p docs
take main docs/screenshot-windows.png
[ -n "${QUILLON_ABOUT_SHOT:-}" ] && take about "$QUILLON_ABOUT_SHOT"
wait "$run_pid" || { cat "$work/run.log"; exit 1; }
