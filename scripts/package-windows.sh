#!/usr/bin/env bash
# The Windows packages from the mingw-w64 cross build: the setup program
# quillon-<version>-win64-setup.exe and the portable
# quillon-<version>-win64.zip (cmake/PackagingWindows.cmake), made by CPack
# with Debian's makensis and left in WIN_BUILD_DIR/packages. Prints their paths, one a
# line, and nothing else on stdout.
# Usage: scripts/package-windows.sh [WIN_BUILD_DIR]   (default build-win)
# A WIN_BUILD_DIR not yet configured is configured for the programs alone:
# packages need no tests (scripts/windows-stage.sh turns them on).
set -euo pipefail
cd "$(dirname "$0")/.."

dir=${1:-build-win}
jobs=${QUILLON_JOBS:-2}

if ! command -v makensis >/dev/null; then
    echo "package-windows: makensis not found (Debian's nsis: scripts/install-deps.sh --test)" >&2
    exit 1
fi

mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
# The packaged quillon-cli.exe records to SQLite and PostgreSQL: the
# libraries as scripts/windows-stage.sh keeps them in the same tree (built
# here if not yet).
QUILLON_JOBS=$jobs scripts/build-sqlite-mingw.sh "$dir/sqlite-mingw" >&2
QUILLON_JOBS=$jobs scripts/build-libpq-mingw.sh "$dir/libpq-mingw" >&2
libraries=(-DQUILLON_SQLITE_MINGW_DIR="$dir/sqlite-mingw" -DQUILLON_LIBPQ_MINGW_DIR="$dir/libpq-mingw")
if [ ! -f "$dir/CMakeCache.txt" ]; then
    cmake -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLON_BUILD_TESTS=OFF \
        -DQUILLON_BUILD_BENCH=OFF "${libraries[@]}" \
        >"$dir/configure.log" 2>&1 || { cat "$dir/configure.log"; exit 1; }
elif ! grep -qx "QUILLON_SQLITE_MINGW_DIR:PATH=$dir/sqlite-mingw" "$dir/CMakeCache.txt" ||
    ! grep -qx "QUILLON_LIBPQ_MINGW_DIR:PATH=$dir/libpq-mingw" "$dir/CMakeCache.txt"; then
    cmake "$dir" "${libraries[@]}" >"$dir/configure.log" 2>&1 ||
        { cat "$dir/configure.log"; exit 1; }
fi
# CPack builds what the install needs itself, but with the build tool's
# own choice of jobs; this keeps to ours. Its output goes to stderr: stdout
# is the packages' paths alone, for scripts/package.sh.
cmake --build "$dir" -j "$jobs" >&2

version=$(sed -nE 's/^CMAKE_PROJECT_VERSION:STATIC=(.+)$/\1/p' "$dir/CMakeCache.txt")
setup=$dir/packages/quillon-$version-win64-setup.exe
zip=$dir/packages/quillon-$version-win64.zip
rm -f "$setup" "$zip"
(cd "$dir" && cpack -G "NSIS;ZIP") >"$dir/cpack.log" 2>&1 || { cat "$dir/cpack.log"; exit 1; }
for f in "$setup" "$zip"; do
    if [ ! -f "$f" ]; then
        echo "package-windows: CPack made no $f" >&2
        cat "$dir/cpack.log" >&2
        exit 1
    fi
    echo "$f"
done
