#!/usr/bin/env bash
# Unit serial numbers against tessel-sim into SQLite: a counter started once,
# each flash taking the next number and the device's flash holding it at the
# address, a failed unit keeping its number (the next unit gets a new one),
# three fixtures of a station each with its own, the dry run of crc showing
# the CRC the flash verified, and what is refused before a device is touched.
# Usage: unit_serial_test.sh QUILLON_CLI TESSEL_SIM HEX_FILE VALIDATOR
set -u
cli=$(realpath "$1")
sim=$(realpath "$2")
hex=$(realpath "$3")
validator=$(realpath "$4")
work=$(mktemp -d)
failed=0
simpids=()
cleanup() {
    for pid in "${simpids[@]}"; do kill "$pid" 2>/dev/null; done
    rm -rf "$work"
}
trap cleanup EXIT
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../support/sim.sh"
export XDG_STATE_HOME="$work/state"
unset QUILLON_RECORD_URL
fail() {
    echo "FAIL $*"
    failed=1
}
run() {  # name, wanted exit code, text wanted in stdout or stderr (or ""), arguments...
    local name=$1 want=$2 text=$3
    shift 3
    "$cli" "$@" >"$work/out" 2>"$work/err" </dev/null
    local rc=$?
    if [ "$rc" -ne "$want" ] || { [ -n "$text" ] && ! grep -qF -- "$text" "$work/out" "$work/err"; }; then
        fail "$name: exit $rc (expected $want), looking for '$text'"
        cat "$work/out" "$work/err"
        return 1
    fi
    echo "ok   $name"
}
start_sim() {  # dump, sim options...; sets $link and $simpid
    local dump=$1
    shift
    start_sim_into "$work/sim.out" "$sim" --udp 127.0.0.1:0 --dump "$dump" "$@" ||
        { echo "FAIL: the simulator did not start"; exit 1; }
    simpids+=("$simpid")
}
# The NUL-terminated text at ADDRESS (0x9D...) of a raw dump.
text_at() {  # dump, address
    python3 -c '
import sys
data = open(sys.argv[1], "rb").read()
at = int(sys.argv[2], 16) - 0x9D000000
print(data[at:data.index(b"\0", at)].decode("ascii"))' "$1" "$2"
}
# "unit_serial:result" of every record, oldest first, or of those the
# records options given pass.
units() {
    "$cli" --json records --record "$db" "$@" >"$work/list" 2>&1 </dev/null
    python3 "$validator" --exit-code 0 "$work/list" >&2 || echo "(invalid JSON)"
    python3 -c '
import json, sys
rows = [json.loads(l) for l in open(sys.argv[1], encoding="utf-8")]
print(" ".join("%s:%s" % (r["unit_serial"], r["result"]) for r in rows if r["event"] == "record"))' \
        "$work/list"
}

cd "$work" || exit 1
db="sqlite:$work/records.sqlite"
at=0x9D07F000
stamp=(--unit-serial "$at:TSL-{n:06}" --unit-counter tsl)

# Before any number: the counter must be started, and once only backwards.
start_sim "$work/none.bin"
run "a counter never started" 2 "no counter named tsl" \
    --link "$link" flash --record "$db" "${stamp[@]}" "$hex"
run "records counter --start" 0 "counter tsl: next 123" records counter tsl --start 123 --record "$db"
run "records counter reads it" 0 "counter tsl: next 123" records counter tsl --record "$db"
run "a counter never goes back" 2 "hands out 123 next; starting it at 100 would hand out numbers again" \
    records counter tsl --start 100 --record "$db"
run "--unit-serial needs --record" 2 "--unit-serial needs --record" \
    --link "$link" flash "${stamp[@]}" "$hex"
run "--unit-serial and --if-changed" 2 "--if-changed and --unit-serial together" \
    --link "$link" flash --record "$db" --if-changed "${stamp[@]}" "$hex"
run "an address outside program flash" 2 "is not inside program flash" \
    --link "$link" flash --record "$db" --unit-serial 0x9FC00000:u32le "$hex"
run "a template that does not fit its room" 2 "more than the room of 8" \
    --link "$link" flash --record "$db" --unit-serial "$at+8:TSL-{n:06}" "$hex"
[ "$(units)" = "" ] || fail "refused arguments left records: $(units)"

# A unit: its number is in the device's flash, the record and the result.
run "the dry run's CRC" 0 "" crc --unit-serial "$at:TSL-{n:06}" --unit-number 123 "$hex"
dry_crc=$(sed -nE 's/.*crc=0x([0-9A-F]{4}).*/\1/p' "$work/out")
stop_sim
start_sim "$work/unit1.bin"
run "flash --unit-serial" 0 '"unit_serial":"TSL-000123"' \
    --json --link "$link" flash --record "$db" "${stamp[@]}" --unit LBL-7 --batch B1 "$hex"
file_crc=$(python3 -c '
import json, sys
r = [json.loads(l) for l in open(sys.argv[1])][-1]
print("%04X" % r["file_crc"])' "$work/out")
[ "$file_crc" = "$dry_crc" ] && echo "ok   crc --unit-number shows the CRC the flash verified" ||
    fail "the dry run's CRC $dry_crc, the flash's $file_crc"
stop_sim
[ "$(text_at "$work/unit1.bin" $at)" = "TSL-000123" ] && echo "ok   the device holds TSL-000123" ||
    fail "the device holds '$(text_at "$work/unit1.bin" $at)' at $at"
# Nothing else of the image changed.
flash_image "$hex" "$work/expected.bin"
python3 - "$work/unit1.bin" "$work/expected.bin" "$at" <<'EOF' || fail "the image differs beyond the number"
import sys
got, want = open(sys.argv[1], "rb").read(), open(sys.argv[2], "rb").read()
at = int(sys.argv[3], 16) - 0x9D000000
assert got[:at] == want[:at] and got[at + 11:] == want[at + 11:]
EOF
row=$(sqlite3 "$work/records.sqlite" "SELECT unit_serial, unit_number, unit_counter, unit_text, batch, file_absolute_path FROM flash_records")
[ "$row" = "TSL-000123|123|tsl|LBL-7|B1|$hex" ] && echo "ok   the record names the unit" ||
    fail "the record: '$row'"

# A unit that fails keeps its number; the next gets a new one.
start_sim "$work/unit2.bin" --wrong-crc
run "a unit that fails verification" 1 "Falla en verificación" \
    --link "$link" flash --record "$db" "${stamp[@]}" "$hex"
stop_sim
start_sim "$work/unit3.bin"
run "the next unit" 0 "Verificación correcta" --link "$link" flash --record "$db" "${stamp[@]}" "$hex"
stop_sim
[ "$(text_at "$work/unit3.bin" $at)" = "TSL-000125" ] && echo "ok   the next unit holds TSL-000125" ||
    fail "the next unit holds '$(text_at "$work/unit3.bin" $at)'"

# A file whose data fill the room: refused, the number taken stays with it.
printf ':020000041D07D6\n:04F00000DEADBEEFD4\n:00000001FF\n' >"$work/taken.hex"
run "a file with data where the number goes" 2 "already holds data at 0x9D07F000" \
    --link "$link" flash --record "$db" "${stamp[@]}" "$work/taken.hex"

# A station of three fixtures: three numbers, each in its own unit.
links=()
for i in 1 2 3; do
    start_sim "$work/station$i.bin"
    links+=(--link "bay-$i=$link")
done
run "station --unit-serial, three fixtures" 0 "station: 3 flashed, 0 unchanged, 0 failed" \
    station "$hex" "${links[@]}" --record "$db" "${stamp[@]}"
for pid in "${simpids[@]}"; do kill -TERM "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
simpids=()
got=$(for i in 1 2 3; do text_at "$work/station$i.bin" $at; done | sort | tr '\n' ' ')
[ "$got" = "TSL-000127 TSL-000128 TSL-000129 " ] && echo "ok   each fixture holds its own number" ||
    fail "the fixtures hold: $got"
# Each record names its fixture and the unit that fixture's flash holds.
for i in 1 2 3; do
    row=$(sqlite3 "$work/records.sqlite" "SELECT unit_serial FROM flash_records WHERE fixture = 'bay-$i'")
    [ "$row" = "$(text_at "$work/station$i.bin" $at)" ] ||
        fail "bay-$i's record names '$row', its flash holds '$(text_at "$work/station$i.bin" $at)'"
done
echo "ok   each record names its fixture and that fixture's unit"
run "a fixture's name twice" 2 "the name bay-1 is also" \
    station "$hex" --link bay-1=udp:127.0.0.1:9 --link bay-1=udp:127.0.0.1:10

# Three stations of four fixtures at once, on the one file.
run "records counter --start for the stations" 0 "next 1000" \
    records counter three --start 1000 --record "$db"
"$here/three_stations.sh" "$cli" "$sim" "$hex" "$db" three 1000 || failed=1

want="TSL-000123:verified TSL-000124:verify_failed TSL-000125:verified TSL-000126:refused"
listed=$(units)
[ "${listed%% TSL-00012[789]*}" = "$want" ] && echo "ok   records list every unit's number" ||
    fail "records: '$listed'"
run "records counter after the station" 0 "counter tsl: next 130" records counter tsl --record "$db"

# The supervisor's questions.
for q in "--result failed|TSL-000124:verify_failed TSL-000126:refused" \
    "--unit-serial TSL-000125|TSL-000125:verified" \
    "--unit LBL-7 --batch B1|TSL-000123:verified" \
    "--fixture bay-2 --result verified|$(sqlite3 "$work/records.sqlite" "SELECT unit_serial FROM flash_records WHERE fixture = 'bay-2'"):verified"; do
    # shellcheck disable=SC2086  # the options split into words
    got=$(units ${q%%|*})
    [ "$got" = "${q#*|}" ] && echo "ok   records ${q%%|*}" || fail "records ${q%%|*}: '$got', expected '${q#*|}'"
done
run "records --result of no outcome" 2 "'passed' is no outcome" records --record "$db" --result passed

# The summary by hour says what the rows say.
"$cli" --json records --record "$db" >"$work/all.jsonl" 2>&1 </dev/null
"$cli" --json records summary --by hour --record "$db" >"$work/summary.jsonl" 2>"$work/err" </dev/null ||
    { fail "records summary: exit $?"; cat "$work/err"; }
python3 "$validator" --exit-code 0 "$work/summary.jsonl" >&2 || fail "records summary: JSON"
python3 - "$work/all.jsonl" "$work/summary.jsonl" <<'EOF' && echo "ok   records summary --by hour agrees with the rows" || fail "records summary --by hour"
import json, statistics, sys
rows = [json.loads(l) for l in open(sys.argv[1], encoding="utf-8")]
rows = [r for r in rows if r["event"] == "record"]
got = {s["group"]: s for s in map(json.loads, open(sys.argv[2], encoding="utf-8")) if s["event"] == "summary"}
hours = {}
for r in rows:
    hours.setdefault(r["started_at"][:13] + ":00", []).append(r)
assert sorted(got) == sorted(hours), (sorted(got), sorted(hours))
ok = ("verified", "unchanged")
for hour, attempts in hours.items():
    units = {}
    for r in sorted(attempts, key=lambda r: (r["started_at"], r["id"])):
        units.setdefault(r["unit_text"] or r["id"], []).append(r["result"])
    s = got[hour]
    assert s["attempts"] == len(attempts), s
    assert s["units"] == len(units), s
    assert s["units_verified"] == sum(any(x in ok for x in u) for u in units.values()), s
    assert s["first_pass"] == sum(u[0] in ok for u in units.values()), s
    failures = {}
    for r in attempts:
        if r["result"] not in ok:
            failures[r["result"]] = failures.get(r["result"], 0) + 1
    assert s["failures"] == failures, (s, failures)
    times = [r["duration"] for r in attempts if r["result"] == "verified"]
    assert (s["median_seconds"] is None) == (not times), s
    if times:
        assert abs(s["median_seconds"] - statistics.median(times)) < 1e-6, s
EOF

# The failures as CSV, as a spreadsheet reads them back.
"$cli" records export --csv --record "$db" --result failed >"$work/failed.csv" 2>"$work/err" </dev/null ||
    { fail "records export --csv: exit $?"; cat "$work/err"; }
python3 - "$work/failed.csv" <<'EOF' && echo "ok   records export --csv reads back as the failed units" || fail "records export --csv"
import csv, sys
rows = list(csv.DictReader(open(sys.argv[1], newline="", encoding="utf-8")))
assert [(r["unit_serial"], r["result"]) for r in rows] == [("TSL-000124", "verify_failed"), ("TSL-000126", "refused")], rows
assert rows[0]["cause"].startswith("verification failed: device CRC"), rows[0]["cause"]
assert rows[1]["unit_text"] == "" and rows[1]["file_crc"] == ""
EOF
exit $failed
