#!/usr/bin/env bash
# Three stations at once, four UDP fixtures each, writing unit serial numbers
# from one counter of one store: twelve numbers, none twice and none
# skipped, each simulator's flash holding its own at the address, and the
# store's records naming each unit with its number.
# Usage: three_stations.sh QUILLON_CLI TESSEL_SIM HEX_FILE URL COUNTER FIRST
# (the counter started at FIRST beforehand). Prints "ok"/"FAIL" lines; exits
# 1 on a failure.
set -u
cli=$1
sim=$2
hex=$3
url=$4
counter=$5
first=$6
work=$(mktemp -d)
simpids=()
failed=0
cleanup() {
    for pid in "${simpids[@]}"; do kill "$pid" 2>/dev/null; done
    rm -rf "$work"
}
trap cleanup EXIT
. "$(dirname "$0")/../support/sim.sh"
at=0x9D07F000

station_links=("" "" "")
for s in 0 1 2; do
    for f in 1 2 3 4; do
        start_sim_into "$work/sim$s$f.out" "$sim" --udp 127.0.0.1:0 --dump "$work/flash$s$f.bin" ||
            { echo "FAIL: a simulator did not start"; exit 1; }
        simpids+=("$simpid")
        station_links[s]+=" --link $link"
    done
done
stations=()
for s in 0 1 2; do
    # shellcheck disable=SC2086  # the links split into their options
    "$cli" station "$hex" ${station_links[s]} --record "$url" --batch "three-$s" \
        --unit-serial "$at:TSL-{n:06}" --unit-counter "$counter" \
        >"$work/station$s.out" 2>"$work/station$s.err" </dev/null &
    stations+=($!)
done
for s in 0 1 2; do
    wait "${stations[s]}"
    rc=$?
    if [ "$rc" -ne 0 ]; then
        echo "FAIL station $s: exit $rc"
        cat "$work/station$s.err"
        failed=1
    fi
done
for pid in "${simpids[@]}"; do kill -TERM "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
simpids=()

# The number in each simulator's flash.
held=$(python3 - "$work" "$at" <<'EOF'
import glob, sys
at = int(sys.argv[2], 16) - 0x9D000000
for path in sorted(glob.glob(sys.argv[1] + "/flash*.bin")):
    data = open(path, "rb").read()
    print(data[at:data.index(b"\0", at)].decode("ascii"))
EOF
)
want=$(for n in $(seq "$first" $((first + 11))); do printf 'TSL-%06d\n' "$n"; done)
if [ "$(sort <<<"$held")" = "$want" ]; then
    echo "ok   three stations of four fixtures: twelve units, TSL-$(printf %06d "$first") on, none twice, none skipped"
else
    echo "FAIL the units hold:"
    sort <<<"$held"
    failed=1
fi
"$cli" --json records --record "$url" >"$work/records" 2>&1 </dev/null
recorded=$(python3 - "$work/records" <<'EOF'
import json, sys
rows = [json.loads(l) for l in open(sys.argv[1], encoding="utf-8")]
rows = [r for r in rows if r["event"] == "record" and (r["batch"] or "").startswith("three-")]
for r in sorted(rows, key=lambda r: r["unit_serial"] or ""):
    print(r["unit_serial"], r["result"], r["unit_number"])
EOF
)
want_rows=$(for n in $(seq "$first" $((first + 11))); do printf 'TSL-%06d verified %d\n' "$n" "$n"; done)
if [ "$recorded" = "$want_rows" ]; then
    echo "ok   the records name each unit with its number"
else
    echo "FAIL the records:"
    echo "$recorded"
    failed=1
fi
exit $failed
