#!/usr/bin/env bash
# quillon-cli's records in a real PostgreSQL server that this test starts in
# a temporary folder, on a Unix socket of its own: the store cases of the
# records unit tests, two stations flashing at once, a crowd of writers
# making the tables at once and bringing them up to date at once, a table
# held locked (each call ends within its bound; a flash spools its record
# and `records spool --send` sends it later), an unreachable server
# (refused, or with --record-offline-ok exit 6, the spool, and the next run
# sending it on) and a table layout from a later version (refused).
# Usage: postgres_test.sh QUILLON_CLI TESSEL_SIM RECORDS_TESTS HEX_FILE VALIDATOR
# Fails when PostgreSQL's server is missing under CI (CI set); skips (77)
# only outside CI, where scripts/install-deps.sh --test may not have run.
set -u
cli=$(realpath "$1")
sim=$(realpath "$2")
unit=$(realpath "$3")
hex=$(realpath "$4")
validator=$(realpath "$5")
failed=0
simpids=()
pg=""
work=$(mktemp -d)

pgbin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
if [ -z "$pgbin" ] || [ ! -x "$pgbin/initdb" ]; then
    message="PostgreSQL's server is not installed (scripts/install-deps.sh --test installs postgresql)"
    if [ -n "${CI:-}" ]; then
        echo "FAIL: $message"
        exit 1
    fi
    echo "SKIP: $message"
    exit 77
fi

. "$(dirname "$0")/../support/sim.sh"

# The server will not run as root: as root, it runs as nobody.
as_owner=()
if [ "$(id -u)" -eq 0 ]; then
    as_owner=(runuser -u nobody --)
fi
chmod 755 "$work"
mkdir "$work/data" "$work/sock" "$work/log" "$work/run"
# The spool is the user's own: here, this test's.
export XDG_STATE_HOME="$work/state"
spool="$XDG_STATE_HOME/quillon/records.spool"
[ ${#as_owner[@]} -gt 0 ] && chown nobody "$work/data" "$work/sock" "$work/log"

cleanup() {
    for pid in "${simpids[@]}"; do kill "$pid" 2>/dev/null; done
    [ -n "$pg" ] && "${as_owner[@]}" "$pgbin/pg_ctl" -D "$work/data" -m immediate -w stop >/dev/null 2>&1
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAIL $*"
    failed=1
}

start_server() {
    "${as_owner[@]}" "$pgbin/pg_ctl" -D "$work/data" -l "$work/log/server.log" -w -t 60 \
        -o "-c listen_addresses='' -c unix_socket_directories='$work/sock' -p 5432 -c fsync=off" \
        start >/dev/null || { echo "FAIL: the server did not start"; cat "$work/log/server.log"; exit 1; }
    pg=started
}
stop_server() {
    "${as_owner[@]}" "$pgbin/pg_ctl" -D "$work/data" -m fast -w stop >/dev/null
    pg=""
}
sql() {  # database, statement: its rows, fields split by |
    "$pgbin/psql" -X -A -t -q -v ON_ERROR_STOP=1 -d "postgresql://quillon@/$1?host=$work/sock" -c "$2"
}

"${as_owner[@]}" "$pgbin/initdb" -D "$work/data" -U quillon --auth=trust -E UTF8 --no-sync \
    >"$work/initdb.log" 2>&1 || { echo "FAIL: initdb"; cat "$work/initdb.log"; exit 1; }
start_server
url="postgresql://quillon@/postgres?host=$work/sock"
cd "$work/run" || exit 1

# Two stations flash at once into a database that has no tables yet.
links=()
for i in 1 2; do
    start_sim_into "$work/sim$i.out" "$sim" --udp 127.0.0.1:0 || { echo "FAIL: sim"; exit 1; }
    simpids+=("$simpid")
    links+=("$link")
done
for i in 0 1; do
    "$cli" --link "${links[$i]}" flash --record "$url" "$hex" >"$work/out$i" 2>"$work/err$i" </dev/null &
    flashes[$i]=$!
done
for i in 0 1; do
    wait "${flashes[$i]}"
    rc=$?
    [ "$rc" -eq 0 ] || { fail "station $i: exit $rc"; cat "$work/out$i" "$work/err$i"; }
done
for i in 0 1; do
    row=$(sql postgres "SELECT result, exit_code, file_crc, device_crc, bootloader_version, file_path
                        FROM flash_records WHERE link = '${links[$i]}'")
    [ "$row" = "verified|0|23169|23169|1.2|$hex" ] || fail "station $i's row: '$row'"
done
echo "ok   two stations at once, one row each"

# A crowd of writers, each making the tables of a fresh database at once.
# A refused file needs no device: each is an attempt all the same.
printf ':10000000FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF0\n:00000001FF\n' >"$work/damaged.hex"
sql postgres "CREATE DATABASE crowd" || exit 1
crowd="postgresql://quillon@/crowd?host=$work/sock"
pids=()
for i in $(seq 1 8); do
    "$cli" --link udp:127.0.0.1:9 flash --record "$crowd" "$work/damaged.hex" \
        >/dev/null 2>"$work/crowd$i.err" </dev/null &
    pids+=($!)
done
for i in "${!pids[@]}"; do
    wait "${pids[$i]}"
    rc=$?
    n=$((i + 1))
    [ "$rc" -eq 2 ] || fail "crowd writer $n: exit $rc"
    grep -q "not stored" "$work/crowd$n.err" && { fail "crowd writer $n:"; cat "$work/crowd$n.err"; }
done
rows=$(sql crowd "SELECT count(*), min(result), max(result) FROM flash_records")
[ "$rows" = "8|refused|refused" ] || fail "crowd: '$rows'"
echo "ok   eight writers making the tables at once: $rows"

# The same crowd on tables an earlier version made: each brings them up to
# date, or finds them so, under the same lock.
sql crowd "ALTER TABLE flash_records DROP COLUMN erased, DROP COLUMN cause, DROP COLUMN unit_serial,
           DROP COLUMN unit_number, DROP COLUMN unit_counter, DROP COLUMN unit_text,
           DROP COLUMN batch, DROP COLUMN fixture, DROP COLUMN file_absolute_path;
           DROP TABLE quillon_counters;
           UPDATE quillon_records_schema SET version = 1"
pids=()
for i in $(seq 1 8); do
    "$cli" --link udp:127.0.0.1:9 flash --record "$crowd" "$work/damaged.hex" \
        >/dev/null 2>"$work/crowd$i.err" </dev/null &
    pids+=($!)
done
for i in "${!pids[@]}"; do
    wait "${pids[$i]}"
    n=$((i + 1))
    grep -q "not stored" "$work/crowd$n.err" && { fail "upgrading writer $n:"; cat "$work/crowd$n.err"; }
done
rows=$(sql crowd "SELECT (SELECT count(*) FROM flash_records),
                         (SELECT string_agg(version::text, ',') FROM quillon_records_schema),
                         (SELECT string_agg(column_name, ',' ORDER BY column_name)
                          FROM information_schema.columns WHERE table_name = 'flash_records'
                          AND column_name IN ('erased', 'cause', 'unit_serial')),
                         (SELECT count(*) FROM information_schema.tables
                          WHERE table_name = 'quillon_counters')")
[ "$rows" = "16|3|cause,erased,unit_serial|1" ] || fail "upgrading crowd: '$rows'"
echo "ok   eight writers bringing layout 1 up to date at once: $rows"

# The store cases of the unit tests, here against PostgreSQL.
QUILLON_TEST_POSTGRES_URL=$url "$unit" --gtest_filter='Stores/*Postgres*:PostgresRecords.*' \
    --gtest_brief=1 >"$work/unit.out" 2>&1 ||
    { fail "the store cases against PostgreSQL"; cat "$work/unit.out"; }
grep -q "SKIPPED" "$work/unit.out" && grep -q "TellsARefusal" "$work/unit.out" &&
    { fail "a PostgreSQL case was skipped"; cat "$work/unit.out"; }
echo "ok   the store cases against PostgreSQL"

# Another session holds the table locked: each call ends within its bound.
"$pgbin/psql" -X -q -d "$url" -c "BEGIN; LOCK TABLE flash_records IN ACCESS EXCLUSIVE MODE;
                                  SELECT pg_sleep(120)" >/dev/null 2>&1 &
locker=$!
# Until the server says the lock is held: bounded, and never past the
# locker's own end.
for _ in $(seq 150); do
    [ "$(sql postgres "SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation
                       WHERE c.relname = 'flash_records' AND l.mode = 'AccessExclusiveLock'
                       AND l.granted")" = 1 ] && break
    kill -0 "$locker" 2>/dev/null || break
    sleep 0.2
done
started=$(date +%s)
QUILLON_TEST_POSTGRES_URL=$url QUILLON_TEST_POSTGRES_LOCKED=1 "$unit" \
    --gtest_filter='PostgresRecords.ACallEndsWithinItsBound*' --gtest_brief=1 >"$work/unit.out" 2>&1 ||
    { fail "calls on a locked table"; cat "$work/unit.out"; }
grep -q SKIPPED "$work/unit.out" && { fail "the locked table's case was skipped"; cat "$work/unit.out"; }
echo "ok   a locked table: each call ended within its bound ($(($(date +%s) - started)) s in all)"
# A verified flash against the locked table: it ends in bounded time, and
# its record waits in the spool rather than hanging or being lost.
started=$(date +%s)
"$cli" --json --link "${links[0]}" flash --record "$url" "$hex" >"$work/out" 2>"$work/err" </dev/null
rc=$?
took=$(($(date +%s) - started))
[ "$rc" -eq 6 ] && [ "$took" -le 40 ] && grep -q '"outcome":"verified".*"recorded":"spooled"' "$work/out" &&
    echo "ok   a locked table: the flash ended in $took s, its record spooled" ||
    { fail "a locked table: exit $rc after $took s"; cat "$work/err"; tail -n 1 "$work/out"; }
sql postgres "SELECT pg_terminate_backend(pid) FROM pg_stat_activity
              WHERE query LIKE '%pg_sleep(120)%' AND pid <> pg_backend_pid()" >/dev/null
wait "$locker" 2>/dev/null
# Unlocked, the spool goes on to the store without a device.
before=$(sql postgres "SELECT count(*) FROM flash_records")
"$cli" records spool --send --record "$url" >"$work/out" 2>"$work/err" </dev/null
rc=$?
after=$(sql postgres "SELECT count(*) FROM flash_records")
[ "$rc" -eq 0 ] && [ ! -s "$spool" ] && [ "$after" -eq $((before + 1)) ] &&
    echo "ok   records spool --send: $(cat "$work/out")" ||
    { fail "records spool --send: exit $rc, $before rows before, $after after"; cat "$work/out" "$work/err"; }

# The server goes away: without --record-offline-ok nothing is touched;
# with it, the flash stands, exits 6, and its records wait.
before=$(sql postgres "SELECT count(*) FROM flash_records")
stop_server
"$cli" --json --link "${links[0]}" flash --record "$url" "$hex" >"$work/out" 2>"$work/err" </dev/null
rc=$?
[ "$rc" -eq 2 ] && ! grep -q '"event":"link"' "$work/out" &&
    grep -q "^quillon-cli: --record: cannot reach the record database .*(--record-offline-ok goes on" "$work/err" &&
    echo "ok   unreachable server: refused before the device was touched" ||
    { fail "unreachable server: exit $rc, expected 2"; cat "$work/err"; }
"$cli" --json --link "${links[0]}" flash --record "$url" --record-offline-ok "$hex" >"$work/out" 2>"$work/err" </dev/null
rc=$?
[ "$rc" -eq 6 ] || { fail "unreachable server: exit $rc, expected 6"; cat "$work/err"; }
/usr/bin/python3 "$validator" --exit-code 6 "$work/out" 2>&1 | head -n 5
[ "${PIPESTATUS[0]}" -eq 0 ] || fail "unreachable server: JSON"
grep -q '"event":"verify".*"ok":true' "$work/out" || fail "unreachable server: the flash's events"
grep -Eq "^quillon-cli: the record of this flash was not stored: cannot reach the record database postgresql://quillon@/postgres.*; it waits in .*records\.spool" \
    "$work/err" || { fail "unreachable server: stderr"; cat "$work/err"; }
# A failed flash keeps its own code.
"$cli" --link "${links[0]}" flash --record "$url" --record-offline-ok "$work/damaged.hex" >/dev/null 2>"$work/err" </dev/null
rc=$?
[ "$rc" -eq 2 ] || fail "unreachable server, refused file: exit $rc, expected 2"
# The flash's record written ahead and its end, and the refusal's.
[ "$(wc -l <"$spool")" -eq 3 ] || fail "the spool: $(head -c 600 "$spool")"
echo "ok   unreachable server: exit 6, the records in the spool"

start_server
"$cli" --link "${links[1]}" flash --record "$url" "$hex" >/dev/null 2>"$work/err" </dev/null
rc=$?
[ "$rc" -eq 0 ] || { fail "server back: exit $rc"; cat "$work/err"; }
[ -s "$spool" ] && fail "the spool was not sent on: $(head -c 600 "$spool")"
after=$(sql postgres "SELECT count(*) FROM flash_records")
[ "$after" -eq $((before + 3)) ] || fail "server back: $before rows before, $after after"
# The last two of fixture 0: the flash made while the server was away, and
# the refused file; none left started.
late=$(sql postgres "SELECT string_agg(result, ',' ORDER BY started_at) FROM
                     (SELECT result, started_at FROM flash_records WHERE link = '${links[0]}'
                      ORDER BY started_at DESC LIMIT 2) AS last")
[ "$late" = "verified,refused" ] || fail "server back: station 0's last rows are $late"
[ "$(sql postgres "SELECT count(*) FROM flash_records WHERE result = 'started'
                     AND link IN ('${links[0]}', '${links[1]}')")" -eq 0 ] ||
    fail "server back: a record still reads started"
echo "ok   the next run sends the spool on: $late"

# A station's own role may add, end and read records, and nothing more:
# with the tables there, it needs no right to make any.
sql postgres "CREATE ROLE station LOGIN;
              GRANT SELECT, INSERT, UPDATE ON flash_records TO station;
              GRANT SELECT, UPDATE ON quillon_counters TO station;
              GRANT SELECT ON quillon_records_schema TO station"
station="postgresql://station@/postgres?host=$work/sock"
"$cli" --link "${links[1]}" flash --record "$station" "$hex" >/dev/null 2>"$work/err" </dev/null
rc=$?
[ "$rc" -eq 0 ] && echo "ok   a role that may only add, end and read records" ||
    { fail "a role that may only add, end and read records: exit $rc"; cat "$work/err"; }

# A table layout from a later quillon-cli is left alone.
sql postgres "UPDATE quillon_records_schema SET version = 4"
"$cli" --link "${links[1]}" flash --record "$url" "$hex" >/dev/null 2>"$work/err" </dev/null
rc=$?
[ "$rc" -eq 2 ] || fail "later layout: exit $rc, expected 2 (refused before the device is touched)"
grep -q "has table layout 4, newer than this quillon-cli's 3: use a newer quillon-cli" "$work/err" ||
    { fail "later layout: stderr"; cat "$work/err"; }
"$cli" records --record "$url" >/dev/null 2>"$work/err" </dev/null
rc=$?
[ "$rc" -eq 6 ] || fail "records, later layout: exit $rc, expected 6"
sql postgres "UPDATE quillon_records_schema SET version = 3"
echo "ok   a later table layout is refused"

# Three stations at once, one counter on the server.
"$cli" records counter three --start 1000 --record "$url" >/dev/null 2>"$work/err" </dev/null ||
    { fail "records counter --start"; cat "$work/err"; }
"$(dirname "$0")/three_stations.sh" "$cli" "$sim" "$hex" "$url" three 1000 || failed=1

# records lists what the stations stored.
"$cli" --json records --record "$url" --since 2000-01-01 >"$work/out" 2>"$work/err" </dev/null
rc=$?
[ "$rc" -eq 0 ] || { fail "records: exit $rc"; cat "$work/err"; }
/usr/bin/python3 "$validator" --exit-code 0 "$work/out" 2>&1 | head -n 5
[ "${PIPESTATUS[0]}" -eq 0 ] || fail "records: JSON"
listed=$(grep -c '"event":"record"' "$work/out")
total=$(sql postgres "SELECT count(*) FROM flash_records")
[ "$listed" -eq "$total" ] || fail "records listed $listed of $total"
echo "ok   records lists all $listed"

exit $failed
