#!/usr/bin/env bash
# PostgreSQL's client library for the Windows build: Debian has no mingw-w64
# libpq, so this builds one from Debian's own postgresql-15 source package
# (apt-get source, through the deb-src entry scripts/install-deps.sh --test
# adds), with PostgreSQL's own configure for the mingw-w64 host, without
# TLS, readline, ICU or zlib:
#   DEST/include/libpq-fe.h ...  DEST/lib/libpq.a (with its pgcommon and
#   pgport parts)  DEST/version
# DEST/version names the source package's version: while it matches the
# version apt would fetch, the library is kept and nothing is built.
# Usage: scripts/build-libpq-mingw.sh DEST
set -euo pipefail

if [ $# -ne 1 ]; then
    echo "usage: scripts/build-libpq-mingw.sh DEST" >&2
    exit 2
fi
mkdir -p "$1"
dest=$(cd "$1" && pwd)
jobs=${QUILLON_JOBS:-2}
package=postgresql-15
cc=x86_64-w64-mingw32-gcc-posix

dsc=$(apt-get source --print-uris "$package" 2>/dev/null | awk '$2 ~ /\.dsc$/ { print $2 }')
version=${dsc#"$package"_}
version=${version%.dsc}
if [ -z "$version" ]; then
    echo "build-libpq-mingw: apt knows no source of $package: a deb-src entry is missing" \
        "(scripts/install-deps.sh --test adds one)" >&2
    exit 1
fi
if [ -f "$dest/lib/libpq.a" ] && [ "$(cat "$dest/version" 2>/dev/null)" = "$version" ]; then
    exit 0
fi
# Kept besides in the user's cache, by version, for the next clean tree.
cache=${QUILLON_CACHE_DIR:-${XDG_CACHE_HOME:-${HOME:-/nonexistent}/.cache}/quillon}/libpq-mingw
if [ -f "$cache/lib/libpq.a" ] && [ "$(cat "$cache/version" 2>/dev/null)" = "$version" ]; then
    rm -rf "$dest.new" && cp -a "$cache" "$dest.new" && rm -rf "$dest" && mv "$dest.new" "$dest" &&
        exit 0
    rm -rf "$dest.new"
fi
for tool in "$cc" x86_64-w64-mingw32-ar x86_64-w64-mingw32-objcopy dpkg-source; do
    if ! command -v "$tool" >/dev/null; then
        echo "build-libpq-mingw: $tool not found (scripts/install-deps.sh --test)" >&2
        exit 1
    fi
done

echo "build-libpq-mingw: building libpq $version for mingw-w64 into $dest"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Readable by apt's own download user, so that root's apt-get source does
# not warn of an unsandboxed download.
chmod 755 "$work"
(cd "$work" && apt-get source -q "$package" >source.log 2>&1) ||
    { cat "$work/source.log" >&2; exit 1; }
src=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'postgresql-*' | head -n 1)

# Only what libpq is made of: the generated headers, the client's variants
# of pgcommon and pgport (those built for a shared library, as libpq is),
# and libpq itself.
(cd "$src" &&
    ./configure --host=x86_64-w64-mingw32 CC="$cc" --without-readline --without-icu \
        --without-zlib --without-openssl >"$work/configure.log" 2>&1 &&
    make -j "$jobs" -C src/include >"$work/make.log" 2>&1 &&
    make -j "$jobs" -C src/common libpgcommon_shlib.a >>"$work/make.log" 2>&1 &&
    make -j "$jobs" -C src/port libpgport_shlib.a >>"$work/make.log" 2>&1 &&
    make -j "$jobs" -C src/interfaces/libpq >>"$work/make.log" 2>&1) ||
    { tail -n 40 "$work/configure.log" "$work/make.log" >&2; exit 1; }

# On Windows libpq's make gives a DLL and its import library; the static
# library is its objects (not the DLL's version resource). libpq brings its
# own small pthread for Windows, whose names would clash with the C++
# runtime's winpthreads: libpq's are renamed within its objects, so each
# side keeps its own.
mkdir -p "$work/objects" "$work/out/include" "$work/out/lib"
for name in pthread_self pthread_setspecific pthread_getspecific pthread_mutex_init \
    pthread_mutex_lock pthread_mutex_unlock; do
    echo "$name pq_$name"
done >"$work/renames"
for object in "$src"/src/interfaces/libpq/*.o; do
    case $(basename "$object") in win32ver.o) continue ;; esac
    x86_64-w64-mingw32-objcopy --redefine-syms="$work/renames" "$object" \
        "$work/objects/$(basename "$object")"
done
x86_64-w64-mingw32-ar rcs "$work/out/lib/libpq.a" "$work"/objects/*.o
cp "$src/src/common/libpgcommon_shlib.a" "$work/out/lib/libpgcommon.a"
cp "$src/src/port/libpgport_shlib.a" "$work/out/lib/libpgport.a"
cp "$src/src/interfaces/libpq/libpq-fe.h" "$src/src/interfaces/libpq/libpq-events.h" \
    "$src/src/include/postgres_ext.h" "$src/src/include/pg_config_ext.h" "$work/out/include/"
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
