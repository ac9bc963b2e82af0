#!/usr/bin/env bash
# tessel-sim --uhid where the uhid node cannot be used: one line that names
# it on stderr, nothing on stdout, exit 2. Skipped (77) where the node is
# usable, since the run would plug a device into this machine; the guest
# test checks the same before it loads the uhid module.
# Usage: sim_without_uhid.sh TESSEL_SIM
set -u
sim=$1
if [ -w /dev/uhid ]; then
    echo "SKIP: /dev/uhid is usable here; kernel_hid.guest checks this case"
    exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
timeout 10 "$sim" --uhid >"$work/out" 2>"$work/err" </dev/null
rc=$?
failed=0
[ "$rc" -eq 2 ] || { echo "FAIL: exit $rc, expected 2"; failed=1; }
[ "$(wc -l <"$work/err")" -eq 1 ] && grep -q '/dev/uhid' "$work/err" ||
    { echo "FAIL: expected one line naming /dev/uhid on stderr: $(cat "$work/err")"; failed=1; }
[ -s "$work/out" ] && { echo "FAIL: printed on stdout: $(cat "$work/out")"; failed=1; }
[ "$failed" -eq 0 ] && echo "ok   no uhid: $(cat "$work/err")"
exit "$failed"
