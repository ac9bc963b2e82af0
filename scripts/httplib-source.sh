#!/usr/bin/env bash
# cpp-httplib for the Windows build. Debian's libcpp-httplib-dev is built as
# a Linux shared library, its header holding declarations only; the Windows
# build needs the whole header-only httplib.h, which Debian's own source
# package holds (with Debian's patches applied). This fetches it with
# apt-get source (through the deb-src entry scripts/install-deps.sh --test
# adds) and keeps only that one file:
#   DEST/httplib.h  DEST/version
# DEST/version names the source package's version: while it matches the
# version apt would fetch, nothing is fetched.
# Usage: scripts/httplib-source.sh DEST
set -euo pipefail

if [ $# -ne 1 ]; then
    echo "usage: scripts/httplib-source.sh DEST" >&2
    exit 2
fi
mkdir -p "$1"
dest=$(cd "$1" && pwd)

dsc=$(apt-get source --print-uris cpp-httplib 2>/dev/null | awk '$2 ~ /\.dsc$/ { print $2 }')
version=${dsc#cpp-httplib_}
version=${version%.dsc}
if [ -z "$version" ]; then
    echo "httplib-source: apt knows no source of cpp-httplib: a deb-src entry is missing" \
        "(scripts/install-deps.sh --test adds one)" >&2
    exit 1
fi
if [ -f "$dest/httplib.h" ] && [ "$(cat "$dest/version" 2>/dev/null)" = "$version" ]; then
    exit 0
fi
# Kept besides in the user's cache, by version, for the next clean tree.
cache=${QUILLON_CACHE_DIR:-${XDG_CACHE_HOME:-${HOME:-/nonexistent}/.cache}/quillon}/httplib-source
if [ -f "$cache/httplib.h" ] && [ "$(cat "$cache/version" 2>/dev/null)" = "$version" ]; then
    cp "$cache/httplib.h" "$dest/httplib.h.new" && mv "$dest/httplib.h.new" "$dest/httplib.h" &&
        echo "$version" >"$dest/version" && exit 0
fi
command -v dpkg-source >/dev/null ||
    { echo "httplib-source: dpkg-source not found (package dpkg-dev)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Readable by apt's own download user, so that root's apt-get source does
# not warn of an unsandboxed download.
chmod 755 "$work"
(cd "$work" && apt-get source -q cpp-httplib >source.log 2>&1) ||
    { cat "$work/source.log" >&2; exit 1; }
header=$(find "$work" -mindepth 2 -maxdepth 2 -name httplib.h | head -n 1)
if [ -z "$header" ] || ! grep -q 'inline bool Server::listen_internal' "$header"; then
    echo "httplib-source: the source package holds no header-only httplib.h" >&2
    exit 1
fi
# Renamed into place, so that an interrupted fetch never leaves a header
# that looks finished.
cp "$header" "$dest/httplib.h.new"
mv "$dest/httplib.h.new" "$dest/httplib.h"
echo "$version" >"$dest/version"
# The cache is a convenience: a home that cannot take it changes nothing.
{ mkdir -p "$cache" && cp "$dest/httplib.h" "$cache/httplib.h.new" &&
    mv "$cache/httplib.h.new" "$cache/httplib.h" && echo "$version" >"$cache/version"; } \
    2>/dev/null || true
