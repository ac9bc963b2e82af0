#!/usr/bin/env bash
# Every attempt leaves a record that tells what the device got: a file
# replaced while a flash waits for its device, SIGINT, SIGTERM and SIGHUP to
# a flash and to a station mid-pass, a flash killed outright (its record
# written ahead stays `started`), and a store's password that never shows in
# a child's arguments, a message, the JSON or the spool.
# Usage: attempt_test.sh QUILLON_CLI TESSEL_SIM HEX_FILE VALIDATOR
set -u
cli=$(realpath "$1")
sim=$(realpath "$2")
hex=$(realpath "$3")
validator=$(realpath "$4")
python=/usr/bin/python3
work=$(mktemp -d)
failed=0
simpid=""
sims=()
bg=""
cleanup() {
    [ -n "$bg" ] && kill -KILL "$bg" 2>/dev/null
    [ -n "$simpid" ] && kill "$simpid" 2>/dev/null
    for p in "${sims[@]}"; do kill "$p" 2>/dev/null; done
    rm -rf "$work"
}
trap cleanup EXIT
. "$(dirname "$0")/../support/sim.sh"
export XDG_STATE_HOME="$work/state"

fail() { echo "FAIL $*"; failed=1; }
ok() { echo "ok   $*"; }
# "result:erased" of every record, oldest first.
records_of() {  # url
    "$cli" --json records --record "$1" 2>"$work/list.err" </dev/null | "$python" -c '
import json, sys
rows = [json.loads(l) for l in sys.stdin]
print(" ".join("%s:%s" % (r["result"], {True: "erased", False: "untouched", None: "?"}[r["erased"]])
               for r in rows if r["event"] == "record"))'
}
# The last JSON line is the result, and the schema takes the stream.
ends_in_result() {  # name, file, exit code, outcome
    local last
    last=$(tail -n 1 "$2")
    "$python" "$validator" --exit-code "$3" "$2" >/dev/null 2>&1 || { fail "$1: the stream fails the schema"; return; }
    case "$last" in
        *'"event":"result"'*'"outcome":"'"$4"'"'*) ok "$1: the result is last, $4" ;;
        *) fail "$1: last line $last" ;;
    esac
}

# A file of 4 KiB at the start of program flash: long enough a pass with a
# slow device to stop it midway.
"$python" - "$work/big.hex" <<'EOF'
import sys
lines = [":020000041D00DD"]
for n in range(256):
    data = bytes((n * 7 + i) & 0xFF for i in range(16))
    rec = bytes([16, (n * 16) >> 8 & 0xFF, (n * 16) & 0xFF, 0]) + data
    lines.append(":" + rec.hex().upper() + "%02X" % (-sum(rec) & 0xFF))
lines.append(":00000001FF")
open(sys.argv[1], "w").write("\n".join(lines) + "\n")
EOF
flash_image "$hex" "$work/blink.bin"
blink_sha=$(sha256sum "$hex" | cut -d' ' -f1)

# The file is replaced by another build while the flash waits for its
# device: the device gets the file as it was read, and the record and the
# result say so.
db="sqlite:$work/swap.sqlite"
port=$("$python" -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cp "$hex" "$work/app.hex"
: >"$work/out"  # here, not in the child: the wait below must not read the last run's lines
"$cli" --json --link "udp:127.0.0.1:$port" --wait 30 flash --record "$db" "$work/app.hex" \
    >"$work/out" 2>"$work/err" </dev/null &
bg=$!
wait_for_line "$work/out" '"event":"link"' "$bg" || fail "swap: the flash did not begin to wait"
cp "$work/big.hex" "$work/app.hex.new" && mv "$work/app.hex.new" "$work/app.hex"
start_sim_into "$work/sim.out" "$sim" --udp "127.0.0.1:$port" --dump "$work/swap.bin" ||
    { echo "FAIL: the simulator did not start"; exit 1; }
wait "$bg"
rc=$?
bg=""
stop_sim
[ "$rc" -eq 0 ] && cmp -s "$work/swap.bin" "$work/blink.bin" &&
    ok "swap: the device holds the file as it was read" || fail "swap: exit $rc, or the device holds another image"
grep -q '"event":"result".*"file_crc":23169,"device_crc":23169' "$work/out" &&
    grep -q "\"sha256\":\"$blink_sha\"" "$work/out" && ok "swap: the result describes what the device holds" ||
    fail "swap: $(tail -n 1 "$work/out")"
"$cli" --json records --record "$db" 2>/dev/null | grep -q "\"file_sha256\":\"$blink_sha\"" &&
    ok "swap: the record names the file flashed" || fail "swap: the record's SHA-256"

# A stop signal mid-pass: the flash stops, its record and its result say
# interrupted, erased, and it exits 8.
db="sqlite:$work/signals.sqlite"
for sig in INT TERM HUP; do
    start_sim_into "$work/sim.out" "$sim" --udp 127.0.0.1:0 --delay-ms 20 ||
        { echo "FAIL: the simulator did not start"; exit 1; }
    : >"$work/out"
    "$cli" --json --link "$link" flash --record "$db" "$work/big.hex" >"$work/out" 2>"$work/err" </dev/null &
    bg=$!
    wait_for_line "$work/out" '"event":"progress"' "$bg" || fail "SIG$sig: the pass did not begin"
    kill "-$sig" "$bg"
    wait "$bg"
    rc=$?
    bg=""
    stop_sim
    [ "$rc" -eq 8 ] && grep -q "^quillon-cli: stopped by SIG$sig during the programming" "$work/err" &&
        ok "SIG$sig: exit 8 and its line" || { fail "SIG$sig: exit $rc"; cat "$work/err"; }
    ends_in_result "SIG$sig" "$work/out" 8 interrupted
done
[ "$(records_of "$db")" = "interrupted:erased interrupted:erased interrupted:erased" ] &&
    ok "each stop left its record" || fail "records after the stops: $(records_of "$db")"

# Killed outright, a flash cannot end its record: the one written ahead
# stays, started.
db="sqlite:$work/killed.sqlite"
start_sim_into "$work/sim.out" "$sim" --udp 127.0.0.1:0 --delay-ms 20 || exit 1
: >"$work/out"
"$cli" --json --link "$link" flash --record "$db" "$work/big.hex" >"$work/out" 2>"$work/err" </dev/null &
bg=$!
wait_for_line "$work/out" '"event":"progress"' "$bg" || fail "KILL: the pass did not begin"
kill -KILL "$bg"
wait "$bg" 2>/dev/null
bg=""
stop_sim
[ "$(records_of "$db")" = "started:untouched" ] && ok "a killed flash leaves its started record" ||
    fail "a killed flash: $(records_of "$db")"

# A station stopped by SIGTERM or SIGHUP mid-pass: the running flash is
# stopped in order and records itself; the fixture never started is
# recorded too; the stream ends with the station's result.
for sig in TERM HUP; do
    db="sqlite:$work/station-$sig.sqlite"
    links=()
    for n in 1 2; do
        start_sim_into "$work/s$n.out" "$sim" --udp 127.0.0.1:0 --delay-ms 20 || exit 1
        sims+=("$simpid")
        links+=(--link "$link")
    done
    simpid=""
    : >"$work/out"
    "$cli" --json station "$work/big.hex" --parallel 1 --record "$db" "${links[@]}" \
        >"$work/out" 2>"$work/err" </dev/null &
    bg=$!
    wait_for_line "$work/out" '"event":"progress"' "$bg" || fail "station SIG$sig: no pass began"
    kill "-$sig" "$bg"
    wait "$bg"
    rc=$?
    bg=""
    for p in "${sims[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
    sims=()
    [ "$rc" -eq 8 ] && ok "station SIG$sig: exit 8" || { fail "station SIG$sig: exit $rc"; cat "$work/err"; }
    tail -n 1 "$work/out" | grep -q '"event":"result".*"command":"station"' &&
        ok "station SIG$sig: its result is last" || fail "station SIG$sig: last $(tail -n 1 "$work/out")"
    [ "$(records_of "$db")" = "interrupted:erased not_started:untouched" ] &&
        ok "station SIG$sig: a record of each fixture" ||
        fail "station SIG$sig: records $(records_of "$db")"
done

# A password in a store's URL: the children get the URL through their
# environment, and no message, JSON line or spool line shows the secret.
secret='s3?cr#t'
url="postgresql://line:s3%3Fcr%23t@127.0.0.1:1/records?sslpassword=k3y-secret"
start_sim_into "$work/sim.out" "$sim" --udp 127.0.0.1:0 --delay-ms 20 || exit 1
: >"$work/out"
"$cli" --json station "$work/big.hex" --record "$url" --record-offline-ok --link "$link" \
    >"$work/out" 2>"$work/err" </dev/null &
bg=$!
wait_for_line "$work/out" '"event":"progress"' "$bg" || fail "secret: no pass began"
args=$(ps -eo args | grep -- "--from-copy" | grep -v grep)
[ -n "$args" ] && ! grep -qE "s3|k3y" <<<"$args" && ok "secret: not in the child's arguments" ||
    fail "secret: the child's arguments: $args"
wait "$bg"
bg=""
stop_sim
leaks=$(grep -lE "s3%3F|s3\?cr|k3y-secret|$secret" "$work/out" "$work/err" "$XDG_STATE_HOME"/quillon/* 2>/dev/null)
[ -z "$leaks" ] && ok "secret: in no message, JSON line or spool line" || fail "secret: shown in $leaks"
[ -s "$XDG_STATE_HOME/quillon/records.spool" ] && ok "secret: the records wait in the spool" ||
    fail "secret: nothing spooled"

exit "$failed"
