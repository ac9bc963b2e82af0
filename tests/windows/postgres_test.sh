#!/usr/bin/env bash
# The Windows quillon-cli.exe, under Wine, recording to a real PostgreSQL
# server that this test starts on 127.0.0.1 (TCP: a Windows libpq has no Unix
# sockets), with password authentication: a flash over UDP against the Linux
# tessel-sim, a two-fixture station, `records` from the .exe, and every row
# read back by Linux's psql. The password reaches the program only through a
# password file named by PGPASSFILE, never its command line.
# Usage: postgres_test.sh QUILLON_CLI_EXE TESSEL_SIM HEX_FILE
# Needs WINEPREFIX and a running wineserver (scripts/windows-stage.sh).
# Fails when PostgreSQL's server is missing under CI (CI set); skips (77)
# only outside CI.
set -u
cli=$1
sim=$2
hex=$3
: "${WINEPREFIX:?WINEPREFIX must name the test prefix}"
if [ ! -x "$sim" ]; then
    echo "SKIP: no Linux tessel-sim at $sim (build the Linux tree first)"
    exit 77
fi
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

work=$(mktemp -d)
failed=0
simpids=()
pg=""
# The server will not run as root: as root, it runs as nobody.
as_owner=()
if [ "$(id -u)" -eq 0 ]; then
    as_owner=(runuser -u nobody --)
fi
chmod 755 "$work"
mkdir "$work/data" "$work/sock" "$work/log"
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

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
printf '%s\n' "$password" >"$work/pwfile"
chmod 644 "$work/pwfile"
"${as_owner[@]}" "$pgbin/initdb" -D "$work/data" -U quillon --auth-host=scram-sha-256 \
    --auth-local=trust --pwfile="$work/pwfile" -E UTF8 --no-sync >"$work/initdb.log" 2>&1 ||
    { echo "FAIL: initdb"; cat "$work/initdb.log"; exit 1; }
rm -f "$work/pwfile"
"${as_owner[@]}" "$pgbin/pg_ctl" -D "$work/data" -l "$work/log/server.log" -w -t 60 \
    -o "-c listen_addresses='127.0.0.1' -p $port -c unix_socket_directories='$work/sock' -c fsync=off" \
    start >/dev/null || { echo "FAIL: the server did not start"; cat "$work/log/server.log"; exit 1; }
pg=started
sql() {  # statement: its rows, fields split by |
    "$pgbin/psql" -X -A -t -q -v ON_ERROR_STOP=1 -p "$port" -d "postgresql://quillon@/postgres?host=$work/sock" -c "$1"
}

# The password in the user's own file, as libpq on Windows reads it.
printf '127.0.0.1:%s:postgres:quillon:%s\n' "$port" "$password" >"$work/pgpass.conf"
chmod 600 "$work/pgpass.conf"
export PGPASSFILE
PGPASSFILE=$(timeout 30 winepath -w "$work/pgpass.conf" 2>/dev/null)
url="postgresql://quillon@127.0.0.1:$port/postgres"

wine_cli() {  # arguments...; output in $work/out.txt and $work/err.txt, exit code in $rc
    timeout 120 wine "$cli" "$@" >"$work/out" 2>"$work/err" </dev/null
    rc=$?
    tr -d '\r' <"$work/out" >"$work/out.txt"
    tr -d '\r' <"$work/err" >"$work/err.txt"
}

# One flash over UDP, recorded.
start_sim_into "$work/sim.out" "$sim" --udp 127.0.0.1:0 || { echo "FAIL: sim"; exit 1; }
simpids+=("$simpid")
wine_cli --link "$link" flash --record "$url" "$hex"
if [ "$rc" -eq 0 ] && grep -q "Verificación correcta" "$work/out.txt"; then
    echo "ok   udp flash --record postgresql"
else
    fail "udp flash --record postgresql: exit $rc"
    cat "$work/out.txt" "$work/err.txt"
fi
first=$link
row=$(sql "SELECT result, exit_code, file_crc = device_crc FROM flash_records WHERE link = '$first'")
[ "$row" = "verified|0|t" ] && echo "ok   its row, read by Linux's psql" || fail "the flash's row: '$row'"

# A station of two fixtures, each child writing its own row at once.
links=()
for i in 1 2; do
    start_sim_into "$work/sim$i.out" "$sim" --udp 127.0.0.1:0 || { echo "FAIL: sim"; exit 1; }
    simpids+=("$simpid")
    links+=("$link")
done
wine_cli station "$hex" --link "${links[0]}" --link "${links[1]}" --record "$url"
if [ "$rc" -eq 0 ] && grep -q "station: 2 flashed, 0 unchanged, 0 failed" "$work/err.txt"; then
    echo "ok   station with two fixtures, --record postgresql"
else
    fail "station: exit $rc"
    cat "$work/out.txt" "$work/err.txt"
fi
rows=$(sql "SELECT result || ' ' || link FROM flash_records ORDER BY link")
want=$(printf '%s\n' "verified $first" "verified ${links[0]}" "verified ${links[1]}" | sort)
[ "$rows" = "$want" ] && echo "ok   the station's rows, read by Linux's psql" ||
    { fail "the rows are"; echo "$rows"; echo "expected"; echo "$want"; }

# The listing from the Windows program, and nothing of the password on show.
wine_cli records --record "$url"
if [ "$rc" -eq 0 ] && [ "$(grep -c ' verified ' "$work/out.txt")" -eq 3 ]; then
    echo "ok   records lists the three flashes"
else
    fail "records: exit $rc"
    cat "$work/out.txt" "$work/err.txt"
fi
grep -qF -- "$password" "$work/out.txt" "$work/err.txt" && fail "the password shows in the output"

# A wrong password is refused, before the device is touched.
printf '127.0.0.1:%s:postgres:quillon:%s\n' "$port" "not-$password" >"$work/pgpass.conf"
wine_cli --link "$first" flash --record "$url" "$hex"
if [ "$rc" -eq 2 ] && grep -q "password authentication failed" "$work/err.txt"; then
    echo "ok   a wrong password: exit 2 with the server's reason"
else
    fail "a wrong password: exit $rc"
    cat "$work/out.txt" "$work/err.txt"
fi
exit $failed
