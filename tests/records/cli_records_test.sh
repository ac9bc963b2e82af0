#!/usr/bin/env bash
# flash --record against tessel-sim into SQLite: one record per attempt, with
# the outcome each way a flash ends; records lists them, also narrowed by
# --since; a bad URL, or a store that will never take records, stops before
# the device is touched; an unreachable one too, unless --record-offline-ok:
# then the flash's own output stands, it exits 6, and the records wait in
# the user's spool, which `records spool` lists.
# Usage: cli_records_test.sh QUILLON_CLI TESSEL_SIM HEX_FILE VALIDATOR
set -u
cli=$(realpath "$1")
sim=$(realpath "$2")
hex=$(realpath "$3")
validator=$(realpath "$4")
python=/usr/bin/python3
work=$(mktemp -d)
failed=0
simpid=""
cleanup() { [ -n "$simpid" ] && kill "$simpid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
. "$(dirname "$0")/../support/sim.sh"
export XDG_STATE_HOME="$work/state"
unset QUILLON_RECORD_URL

fail() {
    echo "FAIL $*"
    failed=1
}
start_sim() {  # sim options...; sets $link
    start_sim_into "$work/sim.out" "$sim" --udp 127.0.0.1:0 "$@" && return 0
    echo "FAIL: the simulator did not start"; cat "$work/sim.out"; exit 1
}
# flash with --record; checks its exit code.
flash() {  # name, wanted exit code, quillon-cli arguments...
    local name=$1 want=$2
    shift 2
    "$cli" "$@" >"$work/out" 2>"$work/err" </dev/null
    local rc=$?
    if [ "$rc" -ne "$want" ]; then
        fail "$name: exit $rc, expected $want"; cat "$work/out" "$work/err"; return 1
    fi
    echo "ok   $name: exit $rc"
}
# "result:exit_code ..." of every record the store lists, oldest first.
listed() {  # url, records options...
    local url=$1
    shift
    "$cli" --json records --record "$url" "$@" >"$work/list" 2>"$work/list.err" </dev/null ||
        { echo "records failed: $(cat "$work/list.err")"; return; }
    "$python" "$validator" --exit-code 0 "$work/list" >&2 || echo "(invalid JSON)"
    "$python" -c '
import json, sys
rows = [json.loads(l) for l in open(sys.argv[1], encoding="utf-8")]
print(" ".join("%s:%s" % (r["result"], r["exit_code"]) for r in rows if r["event"] == "record"))' \
        "$work/list"
}

mkdir "$work/run"
cd "$work/run" || exit 1
db="sqlite:$work/records.sqlite"
printf ':10000000FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF0\n:00000001FF\n' >"$work/damaged.hex"

# Every way a flash ends, one record each.
start_sim
flash verified 0 --link "$link" flash --record "$db" "$hex"
flash unchanged 0 --link "$link" flash --if-changed --record "$db" "$hex"
grep -qx "El Tessel ya contiene este archivo, no se programó" "$work/out" || fail "unchanged: not skipped"
stop_sim
start_sim --wrong-crc
flash verify_failed 1 --link "$link" flash --record "$db" "$hex"
stop_sim
start_sim --silent
flash no_reply 4 --link "$link" flash --record "$db" "$hex"
stop_sim
flash refused 2 --link udp:127.0.0.1:9 flash --record "$db" "$work/damaged.hex"
flash link_failed 3 --link "serial:$work/no-such-port" flash --record "$db" "$hex"
rows=$(listed "$db")
want="verified:0 unchanged:0 verify_failed:1 no_reply:4 refused:2 link_failed:3"
[ "$rows" = "$want" ] && echo "ok   one record per attempt: $rows" ||
    fail "the records: '$rows', expected '$want'"

# What each record knows, as records prints it for people.
"$cli" records --record "$db" >"$work/text" 2>&1 || fail "records: exit $?"
[ "$(wc -l <"$work/text")" -eq 6 ] || { fail "records: not six lines"; cat "$work/text"; }
line_re='^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}Z verified exit=0 file=[^ ]*blink\.hex crc=0x5A81 range=0x9D000000\+0xC8 device_crc=0x5A81 link=udp:127\.0\.0\.1:[0-9]+ bootloader=1\.2 bytes=200 requests=2 resends=0 [0-9]+\.[0-9]{2}s host=[^ ]+ erased=yes$'
head -n 1 "$work/text" | grep -Eq "$line_re" || fail "records, first line: $(head -n 1 "$work/text")"
sed -n 5p "$work/text" | grep -Eq '^[^ ]+ refused exit=2 file=[^ ]*damaged\.hex link=udp:127\.0\.0\.1:9 bytes=0 ' ||
    fail "records, refused: $(sed -n 5p "$work/text")"
echo "ok   records prints one line each"

# --since: from the third record's start on.
third=$("$python" -c '
import json, sys
rows = [json.loads(l) for l in open(sys.argv[1], encoding="utf-8")]
print([r for r in rows if r["event"] == "record"][2]["started_at"])' "$work/list")
rows=$(listed "$db" --since "$third")
[ "$rows" = "verify_failed:1 no_reply:4 refused:2 link_failed:3" ] || fail "--since $third: '$rows'"
[ -z "$(listed "$db" --since 2999-01-01)" ] || fail "--since 2999-01-01 listed some"
echo "ok   --since"
"$cli" records --record "$db" --since yesterday >/dev/null 2>"$work/err"
rc=$?
[ "$rc" -eq 2 ] && grep -q "^quillon-cli: --since: 'yesterday' is not a UTC date" "$work/err" ||
    fail "records --since yesterday: exit $rc, $(cat "$work/err")"
"$cli" records --record "sqlite:$work/none.sqlite" >/dev/null 2>"$work/err"
rc=$?
[ "$rc" -eq 6 ] && grep -q "^quillon-cli: cannot open the record database $work/none.sqlite: there is no such file" "$work/err" ||
    fail "records of a missing database: exit $rc, $(cat "$work/err")"

# A bad URL: refused before the device is touched.
start_sim
flash "a bad URL" 2 --link "$link" flash --record "mysql://db/records" "$hex"
grep -q "^quillon-cli: --record: 'mysql://db/records' is no record URL" "$work/err" ||
    fail "a bad URL: $(cat "$work/err")"
[ -s "$work/out" ] && fail "a bad URL: the flash began: $(cat "$work/out")"
stop_sim
grep -q "requests seen: version 0, erase 0, program 0, crc 0, run 0, other 0" "$work/sim.out" ||
    fail "a bad URL: the device was touched: $(tail -n 1 "$work/sim.out")"

# A store that will never take the records is refused before the device is
# touched: a folder that does not exist.
start_sim
flash "a folder that does not exist" 2 --link "$link" flash --record "sqlite:$work/later/records.sqlite" "$hex"
grep -q "^quillon-cli: --record: .*$work/later.*; nothing was touched\$" "$work/err" ||
    fail "a folder that does not exist: $(cat "$work/err")"
stop_sim
grep -q "requests seen: version 0, erase 0, program 0, crc 0, run 0, other 0" "$work/sim.out" ||
    fail "a folder that does not exist: the device was touched"

# A server that cannot be reached: refused too, unless --record-offline-ok
# says to go on; then the flash stands and its records wait in the spool,
# the user's own.
pg="postgresql://line@127.0.0.1:1/records"
start_sim
flash "unreachable" 2 --link "$link" flash --record "$pg" "$hex"
grep -q "^quillon-cli: --record: .*(--record-offline-ok goes on" "$work/err" || fail "unreachable: $(cat "$work/err")"
flash "unreachable, offline ok" 6 --link "$link" flash --record "$pg" --record-offline-ok "$hex"
[ "$(tail -n 1 "$work/out")" = "Verificación correcta" ] || fail "offline ok: the log is gone"
grep -q "^quillon-cli: the record of this flash was not stored: .*; it waits in $XDG_STATE_HOME/quillon/records\.spool" \
    "$work/err" || { fail "offline ok: stderr"; cat "$work/err"; }
flash "unreachable, offline ok, --json" 6 --json --link "$link" flash --record "$pg" --record-offline-ok "$hex"
"$python" "$validator" --exit-code 6 "$work/out" || fail "offline ok, --json: invalid"
grep -q '"outcome":"verified".*"recorded":"spooled"' "$work/out" || fail "offline ok, --json: $(tail -n 1 "$work/out")"
# A flash that fails keeps its own code.
flash "refused, not stored" 2 --link "$link" flash --record "$pg" --record-offline-ok "$work/damaged.hex"
grep -q '^quillon-cli: the record of this flash was not stored' "$work/err" || { fail "refused, not stored: stderr"; cat "$work/err"; }
stop_sim
spool="$XDG_STATE_HOME/quillon/records.spool"
[ "$(stat -c %a "$spool")" = 600 ] && [ "$(stat -c %a "$(dirname "$spool")")" = 700 ] &&
    echo "ok   the spool is the user's alone" || fail "the spool's modes: $(stat -c '%a %n' "$spool" "$(dirname "$spool")")"
# Two records (started, then its end) for each flash that reached the device.
[ "$(wc -l <"$spool")" -eq 5 ] || fail "the spool holds $(wc -l <"$spool") lines"
"$cli" records spool >"$work/out" 2>"$work/err"
rc=$?
[ "$rc" -eq 0 ] && grep -q "postgresql://line@127.0.0.1:1/records" "$work/out" &&
    echo "ok   records spool: $(head -n 1 "$work/out")" || { fail "records spool: exit $rc"; cat "$work/out" "$work/err"; }

# --record alone: a SQLite file in the current directory.
flash "--record alone" 2 --link udp:127.0.0.1:9 flash "$work/damaged.hex" --record
[ "$(listed sqlite:quillon-records.sqlite)" = "refused:2" ] || fail "--record alone"
# ... or the store QUILLON_RECORD_URL names, a station's children's way.
QUILLON_RECORD_URL="sqlite:$work/env.sqlite" \
    flash "--record alone, QUILLON_RECORD_URL" 2 --link udp:127.0.0.1:9 flash "$work/damaged.hex" --record
[ "$(listed "sqlite:$work/env.sqlite")" = "refused:2" ] || fail "--record alone, QUILLON_RECORD_URL"

exit $failed
