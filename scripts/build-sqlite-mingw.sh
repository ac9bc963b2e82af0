#!/usr/bin/env bash
# SQLite for the Windows build: Debian has no mingw-w64 SQLite, so this builds
# one from Debian's own sqlite3 source package (apt-get source, through the
# deb-src entry scripts/install-deps.sh --test adds). SQLite's own build makes
# the amalgamation sqlite3.c with the host's compiler and tclsh; mingw-w64
# then compiles it into a static library:
#   DEST/include/sqlite3.h  DEST/lib/libsqlite3.a  DEST/version
# DEST/version names the source package's version: while it matches the
# version apt would fetch, the library is kept and nothing is built.
# Usage: scripts/build-sqlite-mingw.sh DEST
set -euo pipefail

if [ $# -ne 1 ]; then
    echo "usage: scripts/build-sqlite-mingw.sh DEST" >&2
    exit 2
fi
mkdir -p "$1"
dest=$(cd "$1" && pwd)
jobs=${QUILLON_JOBS:-2}
cc=x86_64-w64-mingw32-gcc-posix

# The .dsc's name carries the version apt-get source would fetch.
dsc=$(apt-get source --print-uris sqlite3 2>/dev/null | awk '$2 ~ /\.dsc$/ { print $2 }')
version=${dsc#sqlite3_}
version=${version%.dsc}
if [ -z "$version" ]; then
    echo "build-sqlite-mingw: apt knows no source of sqlite3: a deb-src entry is missing" \
        "(scripts/install-deps.sh --test adds one)" >&2
    exit 1
fi
if [ -f "$dest/lib/libsqlite3.a" ] && [ "$(cat "$dest/version" 2>/dev/null)" = "$version" ]; then
    exit 0
fi
# Kept besides in the user's cache, by version, for the next clean tree.
cache=${QUILLON_CACHE_DIR:-${XDG_CACHE_HOME:-${HOME:-/nonexistent}/.cache}/quillon}/sqlite-mingw
if [ -f "$cache/lib/libsqlite3.a" ] && [ "$(cat "$cache/version" 2>/dev/null)" = "$version" ]; then
    rm -rf "$dest.new" && cp -a "$cache" "$dest.new" && rm -rf "$dest" && mv "$dest.new" "$dest" &&
        exit 0
    rm -rf "$dest.new"
fi
for tool in "$cc" x86_64-w64-mingw32-ar tclsh dpkg-source; do
    if ! command -v "$tool" >/dev/null; then
        echo "build-sqlite-mingw: $tool not found (scripts/install-deps.sh --test)" >&2
        exit 1
    fi
done

echo "build-sqlite-mingw: building SQLite $version for mingw-w64 into $dest"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Readable by apt's own download user, so that root's apt-get source does
# not warn of an unsandboxed download.
chmod 755 "$work"
(cd "$work" && apt-get source -q sqlite3 >source.log 2>&1) ||
    { cat "$work/source.log" >&2; exit 1; }
src=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'sqlite3-*' | head -n 1)

# The amalgamation, by SQLite's own rules, built out of the source tree.
# Only its generators run here (lemon, mkkeywordhash, the tcl scripts): the
# library, the shell and the Tcl binding are not built.
mkdir "$work/host"
(cd "$work/host" && "$src/configure" --disable-tcl >configure.log 2>&1 &&
    make -j "$jobs" sqlite3.c >make.log 2>&1) ||
    { tail -n 40 "$work/host"/*.log >&2; exit 1; }

# THREADSAFE=1 (SQLite's default, not 0): a station's threads and the
# record's own thread each open connections, which SQLITE_OPEN_NOMUTEX leaves
# unlocked but which share SQLite's process-wide state. OMIT_LOAD_EXTENSION:
# nothing here loads extensions, so no code that loads DLLs named in SQL.
# DQS=0: a double-quoted word in our SQL is a column name or an error, never
# a string quietly taken for one.
mkdir -p "$work/out/include" "$work/out/lib"
"$cc" -O2 -DSQLITE_THREADSAFE=1 -DSQLITE_OMIT_LOAD_EXTENSION -DSQLITE_DQS=0 \
    -c "$work/host/sqlite3.c" -o "$work/sqlite3.o"
x86_64-w64-mingw32-ar rcs "$work/out/lib/libsqlite3.a" "$work/sqlite3.o"
cp "$work/host/sqlite3.h" "$work/out/include/"
echo "$version" >"$work/out/version"

# Swapped in whole, so that an interrupted build never leaves a library that
# looks finished.
rm -rf "$dest.old"
mv "$dest" "$dest.old"
mv "$work/out" "$dest"
rm -rf "$dest.old"
# The cache is a convenience: a home that cannot take it changes nothing.
{ mkdir -p "$(dirname "$cache")" && rm -rf "$cache.new" && cp -a "$dest" "$cache.new" &&
    rm -rf "$cache" && mv "$cache.new" "$cache"; } 2>/dev/null || rm -rf "$cache.new" 2>/dev/null || true
