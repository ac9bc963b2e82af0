#!/usr/bin/env bash
# quillon-cli without libpq: the library is none of its NEEDED entries, as
# it is loaded only once a PostgreSQL URL is used; and where it cannot be
# loaded (HIDE_LIBPQ preloaded, as on a machine without the package libpq5)
# a PostgreSQL URL is refused before the device is touched, naming the
# library and the package, the records the spool holds for such a store
# stay there, and SQLite records go on as before.
# Usage: no_libpq_test.sh QUILLON_CLI TESSEL_SIM HIDE_LIBPQ HEX_FILE
set -u
cli=$(realpath "$1")
sim=$(realpath "$2")
hide=$(realpath "$3")
hex=$(realpath "$4")
work=$(mktemp -d)
failed=0
simpid=""
cleanup() { [ -n "$simpid" ] && kill "$simpid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

# shellcheck source=../support/sim.sh
. "$(dirname "$0")/../support/sim.sh"

ok() { echo "ok   $1"; }
fail() { echo "FAIL $1"; failed=1; }

readelf -d "$cli" >"$work/dynamic" || { echo "FAIL readelf -d $cli"; exit 1; }
if grep NEEDED "$work/dynamic" | grep -q 'libpq'; then
    fail "quillon-cli NEEDS libpq"
    grep NEEDED "$work/dynamic"
else
    ok "libpq is none of quillon-cli's NEEDED entries"
fi

export XDG_STATE_HOME="$work/state"
spool="$XDG_STATE_HOME/quillon/records.spool"
# A server that is not there: its socket's folder is empty.
mkdir "$work/nosock"
url="postgresql://quillon@/line?host=$work/nosock"
start_sim_into "$work/sim.out" "$sim" --udp 127.0.0.1:0 ||
    { echo "FAIL the simulator did not start"; cat "$work/sim.out"; exit 1; }

# With libpq there (loaded on demand), an unreachable store's record goes to
# the spool.
"$cli" --link "$link" flash --record "$url" --record-offline-ok "$hex" >"$work/out" 2>"$work/err" </dev/null
rc=$?
if [ "$rc" -eq 6 ] && [ -s "$spool" ]; then
    ok "libpq loaded on demand: unreachable store, exit 6, the record in the spool"
else
    fail "unreachable store: exit $rc, expected 6 and a spool"
    cat "$work/err"
fi
cp "$spool" "$work/spool.before" 2>/dev/null

# Without libpq.
hidden() {
    ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0 LD_PRELOAD="$hide" \
        "$cli" "$@" >"$work/out" 2>"$work/err" </dev/null
}
names_libpq() {
    grep -q 'libpq\.so\.5' "$1" && grep -q 'the package libpq5' "$1"
}
for offline in "" --record-offline-ok; do
    hidden --json --link "$link" flash --record "$url" $offline "$hex"
    rc=$?
    if [ "$rc" -eq 2 ] && ! grep -q '"event":"link"' "$work/out" && names_libpq "$work/err" &&
        cmp -s "$spool" "$work/spool.before"; then
        ok "no libpq, flash --record ${offline:+$offline }: exit 2 before the link, $(cut -c1-110 "$work/err")"
    else
        fail "no libpq, flash --record $offline: exit $rc, expected 2 naming libpq.so.5 and libpq5"
        cat "$work/out" "$work/err"
    fi
done
hidden records spool --send
rc=$?
if [ "$rc" -ne 0 ] && names_libpq "$work/out" && cmp -s "$spool" "$work/spool.before"; then
    ok "no libpq, records spool --send: exit $rc, the spool kept"
else
    fail "no libpq, records spool --send: exit $rc, expected a failure naming libpq and the spool kept"
    cat "$work/out" "$work/err"
fi
hidden records spool
rc=$?
if [ "$rc" -eq 0 ] && grep -q " for postgresql://quillon@/line" "$work/out"; then
    ok "no libpq, records spool: $(head -n 1 "$work/out")"
else
    fail "no libpq, records spool: exit $rc"
    cat "$work/out" "$work/err"
fi
hidden --link "$link" flash --record "sqlite:$work/records.sqlite" "$hex"
rc=$?
if [ "$rc" -eq 0 ] && [ -s "$work/records.sqlite" ]; then
    ok "no libpq, flash --record sqlite: exit 0"
else
    fail "no libpq, flash --record sqlite: exit $rc"
    cat "$work/err"
fi

exit "$failed"
