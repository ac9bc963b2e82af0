#!/bin/sh
# Runs the window's unreadable-file test as an unprivileged user. Root reads a
# file whatever its mode, so run as root the test can only skip; here it runs
# again as nobody through setpriv. Exit 77 (skipped) when that cannot be
# arranged.
#
# usage: unreadable_file_test.sh QUILLON_QT_TESTS
set -u
tests="$1"
filter=WindowDoor.UnreadableFile

run() {
    out=$("$@" --gtest_filter="$filter" 2>&1)
    status=$?
    printf '%s\n' "$out"
    [ "$status" -eq 0 ] || exit "$status"
    # A skip inside the test is no pass.
    printf '%s\n' "$out" | grep -q "^\[       OK \] $filter" || exit 77
    exit 0
}

if [ "$(id -u)" -ne 0 ]; then
    run "$tests"
fi
if ! command -v setpriv >/dev/null 2>&1; then
    echo "setpriv not found: cannot drop root for $filter"
    exit 77
fi
nobody="setpriv --reuid=65534 --regid=65534 --clear-groups"
if ! $nobody test -x "$tests"; then
    echo "uid 65534 cannot reach $tests (a folder on the way is closed to others)"
    exit 77
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
chown 65534:65534 "$scratch"
chmod 700 "$scratch"
run $nobody env HOME="$scratch" TMPDIR="$scratch" XDG_RUNTIME_DIR="$scratch" \
    QT_QPA_PLATFORM=offscreen "$tests"
