#!/usr/bin/env bash
# Builds the packages into BUILD_DIR/packages: quillon_<version>_<arch>.deb
# from the Linux build, and, through scripts/package-windows.sh, the Windows
# setup program and zip from the mingw-w64 build (copied there too).
# Whatever is missing is configured and built first: from a clean clone the
# two builds are made without tests and benchmarks.
# Usage: scripts/package.sh [BUILD_DIR [WIN_BUILD_DIR]]   (default build, build-win)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
win=${2:-build-win}
jobs=${QUILLON_JOBS:-2}

configure_if_missing() {  # dir, cmake args...
    local dir=$1
    shift
    [ -f "$dir/CMakeCache.txt" ] && return 0
    mkdir -p "$dir"
    echo "package: configuring $dir"
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DQUILLON_BUILD_TESTS=OFF -DQUILLON_BUILD_BENCH=OFF "$@" >"$dir/configure.log" 2>&1 ||
        { cat "$dir/configure.log"; return 1; }
}

# The tools the packages need, named before a long build rather than after.
need=()
command -v dpkg-shlibdeps >/dev/null || need+=(dpkg-dev)
if [ -x scripts/package-windows.sh ]; then
    command -v x86_64-w64-mingw32-g++-posix >/dev/null || need+=(g++-mingw-w64-x86-64-posix)
    command -v makensis >/dev/null || need+=(nsis)
    # SQLite and libpq for the Windows programs, from Debian's source
    # (scripts/build-sqlite-mingw.sh, scripts/build-libpq-mingw.sh)
    command -v tclsh >/dev/null || need+=(tcl)
fi
if [ ${#need[@]} -gt 0 ]; then
    echo "package: missing ${need[*]}; scripts/install-deps.sh --test installs them" >&2
    exit 1
fi

configure_if_missing "$build"
cmake --build "$build" -j "$jobs"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
out=$build/packages
mkdir -p "$out"
# No package of an earlier version or run is left to be taken for this one.
rm -f "$out"/quillon_*.deb "$out"/quillon-*-win64-setup.exe "$out"/quillon-*-win64.zip
(cd "$build" && cpack -G DEB) >"$build/cpack-deb.log" 2>&1 || { cat "$build/cpack-deb.log"; exit 1; }
deb=$out/quillon_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || { cat "$build/cpack-deb.log"; echo "package: no $deb"; exit 1; }
echo "package: $deb"

if [ ! -x scripts/package-windows.sh ]; then
    echo "package: no scripts/package-windows.sh; no Windows packages"
    exit 0
fi
# It configures and builds the cross build itself when needed.
scripts/package-windows.sh "$win" >/dev/null
for file in "quillon-$version-win64-setup.exe" "quillon-$version-win64.zip"; do
    [ -f "$win/packages/$file" ] || { echo "package: no $win/packages/$file"; exit 1; }
    cp "$win/packages/$file" "$out/"
    echo "package: $out/$file"
done
