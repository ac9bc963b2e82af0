#!/usr/bin/env bash
# The Debian package: lintian, what it holds, and the programs it carries,
# run from the package's own tree (dpkg-deb -x), never from the build.
# Usage: deb_test.sh PACKAGE BUILD_DIR SOURCE_DIR
set -u
deb=$(realpath "$1")
build=$(realpath "$2")
src=$(realpath "$3")
work=$(mktemp -d)
failed=0
simpid=""
cleanup() { [ -n "$simpid" ] && kill "$simpid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

# shellcheck source=../support/sim.sh
. "$src/tests/support/sim.sh"

ok() { echo "ok   $1"; }
fail() { echo "FAIL $1"; failed=1; }
check() {  # name, command...: ok when the command succeeds
    local name=$1
    shift
    if "$@"; then ok "$name"; else fail "$name"; fi
}

# The version the build was configured with: project()'s.
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || { echo "FAIL no project version in $build/CMakeCache.txt"; exit 1; }
arch=$(dpkg --print-architecture)

check "file name quillon_${version}_${arch}.deb" \
    test "$(basename "$deb")" = "quillon_${version}_${arch}.deb"
for field in "Package=quillon" "Version=$version" "Architecture=$arch"; do
    got=$(dpkg-deb -f "$deb" "${field%%=*}")
    check "control: ${field%%=*} $got" test "$got" = "${field#*=}"
done
# Worked out by dpkg-shlibdeps: the C and C++ runtimes and, for the window,
# Qt's widgets; and named by hand, libpq5, which quillon-cli loads only when
# a PostgreSQL URL is used.
dpkg-deb -f "$deb" Depends | tr ',|' '\n' | awk '{print $1}' >"$work/depends"
for lib in libc6 libstdc++6 libqt6widgets6 libpq5; do
    check "Depends names $lib" grep -qxF "$lib" "$work/depends"
done

# Every tag fails, down to the informational and pedantic ones, and an
# override that no longer matches. The tags that are lintian's mistake are
# overridden, each with its reason, in cmake/deb/lintian-overrides.
if lintian --display-info --pedantic --fail-on error,warning,info,pedantic "$deb" \
    >"$work/lintian" 2>&1; then
    ok "lintian --pedantic: no tag"
else
    fail "lintian --pedantic reports tags"
fi
sed 's/^/     /' "$work/lintian"

dpkg-deb -c "$deb" | awk '{print $NF}' | sed 's|^\./||' >"$work/contents"
for path in \
    usr/bin/quillon usr/bin/quillon-cli usr/bin/tessel-sim \
    usr/lib/quillon/plugins/quillon-web.so \
    usr/lib/udev/rules.d/70-tessel.rules \
    usr/share/applications/quillon.desktop \
    usr/share/icons/hicolor/96x96/apps/quillon.png \
    usr/share/man/man1/quillon.1.gz usr/share/man/man1/quillon-cli.1.gz \
    usr/share/man/man1/tessel-sim.1.gz \
    usr/share/bash-completion/completions/quillon-cli \
    usr/share/doc/quillon/copyright usr/share/doc/quillon/changelog.gz \
    usr/share/doc/quillon/json.md usr/share/doc/quillon/THIRD-PARTY-NOTICES; do
    check "holds /$path" grep -qxF "$path" "$work/contents"
done

root=$work/root
dpkg-deb -x "$deb" "$root" || { echo "FAIL dpkg-deb -x"; exit 1; }
# The copyright file in Debian's machine-readable form, granting Apache-2.0.
copyright=$root/usr/share/doc/quillon/copyright
check "copyright: machine-readable, Apache-2.0" \
    grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' "$copyright"
check "copyright: every file Apache-2.0" \
    grep -qxF 'License: Apache-2.0' "$copyright"
for program in quillon quillon-cli tessel-sim; do
    check "/usr/bin/$program is stripped" \
        grep -q ', stripped' <(file -b "$root/usr/bin/$program")
    # The window answers --version before it opens a display.
    got=$("$root/usr/bin/$program" --version 2>&1)
    check "$program --version: $(head -n 1 <<<"$got")" test "$(head -n 1 <<<"$got")" = "$program $version"
    check "$program --version names the licence" grep -qF "Apache License, Version 2.0" <<<"$got"
done
check "quillon-cli NEEDS no libpq" \
    bash -c '! readelf -d "$1" | grep NEEDED | grep -q libpq' _ "$root/usr/bin/quillon-cli"
# It loads libpq for a PostgreSQL URL: the URL parses, and with nothing
# in the spool there is nothing to send.
got=$(XDG_STATE_HOME=$work/state "$root/usr/bin/quillon-cli" records spool --send \
    --record "postgresql://quillon@/line?host=$work/nosock" 2>&1)
check "quillon-cli loads libpq for a PostgreSQL URL: $got" grep -q '^nothing waits' <<<"$got"
# The pages' module loads from where the package puts it: records serve
# gets past it to the store, which is not there (exit 6, not 2).
XDG_STATE_HOME=$work/state timeout 30 "$root/usr/bin/quillon-cli" records serve \
    --record "sqlite:$work/none.sqlite" --http 0 >"$work/serve.out" 2>&1 </dev/null
rc=$?
check "records serve loads the pages' module: exit $rc, $(tail -n 1 "$work/serve.out")" \
    test "$rc" -eq 6
check "quillon-cli NEEDS no HTTP library" \
    bash -c '! readelf -d "$1" | grep NEEDED | grep -q httplib' _ "$root/usr/bin/quillon-cli"
check "the udev rule is the tree's" cmp -s "$root/usr/lib/udev/rules.d/70-tessel.rules" \
    "$src/res/70-tessel.rules"

# A flash from the packaged loader into the packaged simulator, and the
# simulator's flash afterwards: 5 MiB from 0x9D000000, 0xFF where the file
# writes nothing.
hex=$src/examples/blink.hex
flash_image "$hex" "$work/expected.bin"
if start_sim_into "$work/sim.out" "$root/usr/bin/tessel-sim" --udp 127.0.0.1:0 \
    --dump "$work/flash.bin"; then
    "$root/usr/bin/quillon-cli" --link "$link" flash "$hex" >"$work/out" 2>"$work/err" </dev/null
    rc=$?
    stop_sim
    if [ "$rc" -eq 0 ] && [ "$(tail -n 1 "$work/out")" = "Verificación correcta" ]; then
        ok "flash over UDP: $(tail -n 1 "$work/err")"
    else
        fail "flash over UDP: exit $rc"
        cat "$work/out" "$work/err"
    fi
    check "the simulator's flash is the file's image" cmp -s "$work/flash.bin" "$work/expected.bin"
else
    fail "the packaged simulator did not start"
    cat "$work/sim.out"
fi

exit "$failed"
