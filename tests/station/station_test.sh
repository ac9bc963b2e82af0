#!/usr/bin/env bash
# quillon-cli station against tessel-sim fixtures over UDP: four flashed in
# parallel (one silent), the JSON Lines stream, a hung child bounded by
# --timeout, hostile link text refused or kept verbatim, the same fixture
# twice, --parallel, --count, --if-changed, and Ctrl-C once and twice.
# Usage: station_test.sh QUILLON_CLI TESSEL_SIM HEX_FILE VALIDATOR
set -u
cli=$1
sim=$2
hex=$3
validator=$4
python=/usr/bin/python3
work=$(mktemp -d)
failed=0
sims=()
station=""
cleanup() {
    [ -n "$station" ] && kill -KILL "$station" 2>/dev/null
    for p in "${sims[@]}"; do kill "$p" 2>/dev/null; done
    rm -rf "$work"
}
trap cleanup EXIT

. "$(dirname "$0")/../support/sim.sh"
links=()
start_fixture() {  # name, sim options...; appends --link URI to links
    local name=$1
    shift
    start_sim_into "$work/$name.sim" "$sim" --udp 127.0.0.1:0 "$@" ||
        { echo "FAIL: the simulator $name did not start"; cat "$work/$name.sim"; exit 1; }
    sims+=("$simpid")
    links+=(--link "$link")
}
stop_fixtures() {
    for p in "${sims[@]}"; do kill -TERM "$p" 2>/dev/null; done
    for p in "${sims[@]}"; do wait "$p" 2>/dev/null; done
    sims=()
    links=()
}

fail() { echo "FAIL $*"; failed=1; }
ok() { echo "ok   $*"; }
expect_rc() {  # name, wanted, actual
    if [ "$3" -ne "$2" ]; then
        fail "$1: exit $3, expected $2"; cat "$work/out" "$work/err"; return 1
    fi
    ok "$1"
}
# A field of the JSON lines that match a jq-like selector, by a few lines of
# Python: event, then key=value filters; prints the field of each.
field() {  # file, event, field, [device link]
    "$python" -c '
import json, sys
for raw in open(sys.argv[1], encoding="utf-8"):
    o = json.loads(raw)
    if o["event"] != sys.argv[2]:
        continue
    if len(sys.argv) > 4 and (o.get("device") or {}).get("link") != sys.argv[4]:
        continue
    print(json.dumps(o.get(sys.argv[3]), ensure_ascii=False) if not isinstance(o.get(sys.argv[3]), str) else o[sys.argv[3]])' "$@"
}

flash_image "$hex" "$work/expected.bin"

# Four fixtures at once, one silent: three verified, the silent one no reply.
for n in 1 2 3; do start_fixture "f$n" --dump "$work/f$n.bin"; done
start_fixture silent --silent --dump "$work/silent.bin"
silent_link=${links[7]}
"$cli" station "$hex" "${links[@]}" >"$work/out" 2>"$work/err" </dev/null
expect_rc "four fixtures, one silent: no reply's code" 4 $?
stop_fixtures
for n in 1 2 3; do
    cmp -s "$work/f$n.bin" "$work/expected.bin" && ok "fixture $n holds the file" ||
        fail "fixture $n: its flash differs from the file"
done
[ "$(grep -c ' done .* verified ' "$work/out")" -eq 3 ] && grep -q "^$silent_link .* failed .* no_reply .*no reply from the Tessel" "$work/out" &&
    ok "one line per device: three verified, the silent one no reply" ||
    { fail "the device lines:"; cat "$work/out"; }
grep -qx "station: 3 flashed, 0 unchanged, 1 failed (1 no_reply)" "$work/err" &&
    grep -q "^quillon-cli: 1 of 4 devices failed (1 no_reply); the worst: $silent_link: no reply" "$work/err" &&
    ok "the summary and the failure's line" || { fail "the summary:"; cat "$work/err"; }

# The same with --json: a stream the schema accepts, each device's lines
# tagged, its result among them, and the station's result last.
for n in 1 2 3; do start_fixture "j$n"; done
start_fixture jsilent --silent
"$cli" --json station "$hex" "${links[@]}" >"$work/out" 2>"$work/err" </dev/null
rc=$?
expect_rc "--json: no reply's code" 4 "$rc"
"$python" "$validator" --exit-code "$rc" "$work/out" && ok "--json: the stream passes the schema" ||
    fail "--json: the stream does not pass the schema"
[ "$(field "$work/out" result command | sort | uniq -c | tr -s ' ')" = "$(printf ' 4 flash\n 1 station')" ] &&
    ok "--json: four tagged flash results and the station's" ||
    fail "--json: results $(field "$work/out" result command | tr '\n' ' ')"
[ "$(field "$work/out" finished outcome "${links[7]}")" = no_reply ] &&
    [ "$(field "$work/out" finished outcome "${links[1]}")" = verified ] &&
    ok "--json: each device's outcome" || fail "--json: outcomes $(field "$work/out" finished outcome | tr '\n' ' ')"
tail -n 1 "$work/out" | grep -q '"command":"station",.*"devices":4,"flashed":3,"unchanged":0,"failed":1,"not_recorded":0,"failures":{"no_reply":1}' &&
    ok "--json: the station's result counts" || fail "--json: result $(tail -n 1 "$work/out")"
stop_fixtures

# A child that hangs (the device's replies come later than it waits for)
# fails its own device only, bounded by --timeout.
start_fixture slow --delay-ms 60000
start_fixture quick
start=$(date +%s)
"$cli" --json station "$hex" --timeout 2 "${links[@]}" >"$work/out" 2>"$work/err" </dev/null
expect_rc "a hung child: the station's own code" 7 $?
took=$(($(date +%s) - start))
[ "$took" -lt 30 ] && ok "a hung child is stopped at its time-out (${took} s)" ||
    fail "a hung child took ${took} s"
[ "$(field "$work/out" finished outcome "${links[1]}")" = timeout ] &&
    [ "$(field "$work/out" finished outcome "${links[3]}")" = verified ] &&
    ok "a hung child: timeout, the other verified" ||
    fail "a hung child: outcomes $(field "$work/out" finished outcome | tr '\n' ' ')"
grep -q "the worst: ${links[1]}: the flash was still running after the time-out of 2 s" "$work/err" &&
    ok "a hung child: the cause" || { fail "a hung child: stderr"; cat "$work/err"; }
stop_fixtures

# A child that dies of a signal fails its own device, named as a crash.
start_fixture doomed --delay-ms 60000
start_fixture fine
# A sanitizer build would catch the SIGSEGV in the child and end it with its
# own abort; let the signal kill the child as it would an ordinary build.
: >"$work/out"  # here, not in the child: the wait below must not read the last run's lines
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}handle_segv=0" \
TSAN_OPTIONS="${TSAN_OPTIONS:+$TSAN_OPTIONS:}handle_segv=0" \
    "$cli" --json station "$hex" "${links[@]}" >"$work/out" 2>"$work/err" </dev/null &
station=$!
# The child's own link line: it runs, and has opened its link.
wait_for_line "$work/out" '"event":"link".*'"${links[1]}" "$station" || fail "a crash: no start"
child=$(pgrep -P "$station" -f -- "--link=${links[1]} flash")
[ -n "$child" ] && kill -SEGV "$child"
wait "$station"
rc=$?
station=""
[ "$rc" -eq 7 ] && [ "$(field "$work/out" finished outcome "${links[1]}")" = crashed ] &&
    [ "$(field "$work/out" finished outcome "${links[3]}")" = verified ] &&
    grep -q "the flash's process crashed (SIGSEGV)" "$work/err" &&
    ok "a crashed child: its device failed as crashed, the other verified" ||
    { fail "a crashed child: exit $rc, outcomes $(field "$work/out" finished outcome | tr '\n' ' ')"; cat "$work/err"; }
stop_fixtures

# Every link is read before anything starts: text that is no link refuses
# the station, and none of it reaches a shell.
hostile=("udp:127.0.0.1:9; touch $work/pwned" "\$(touch $work/pwned2)" "--if-changed")
for h in "${hostile[@]}"; do
    "$cli" --json station "$hex" --link udp:127.0.0.1:9 --link="$h" >"$work/out" 2>"$work/err" </dev/null
    rc=$?
    [ "$rc" -eq 2 ] && ! grep -q '"event":"started"' "$work/out" &&
        grep -qF -- "quillon-cli: --link $h: " "$work/err" && ok "[$h] refused before anything started" ||
        { fail "[$h]: exit $rc"; cat "$work/err"; }
done
# A link that reads is handed to the child as one argument, never to a shell.
odd="usb:04D8:003C:path=\`touch $work/pwned3\`"
"$cli" --json station "$hex" --link "$odd" >"$work/out" 2>"$work/err" </dev/null
expect_rc "an odd path: no such device" 3 $?
[ "$(field "$work/out" result link "$odd")" = "$odd" ] && ok "the child got the odd path verbatim" ||
    fail "the child's link: $(field "$work/out" result link "$odd")"
if ls "$work"/pwned* >/dev/null 2>&1; then
    fail "a hostile link ran a command"
else
    ok "no hostile link ran a command"
fi

# The same fixture twice is refused before anything starts: it would be
# flashed by two processes at once, and counted twice.
start_fixture twice
port=${link##*:}
for pair in "udp:127.0.0.1:$port udp:127.0.0.1:$port" "udp:localhost:$port udp:127.0.0.1:$port"; do
    read -r a b <<<"$pair"
    "$cli" station "$hex" --link "$a" --link "$b" >"$work/out" 2>"$work/err" </dev/null
    rc=$?
    [ "$rc" -eq 2 ] && grep -q "name the same fixture" "$work/err" && [ ! -s "$work/out" ] &&
        ok "$a beside $b: refused" || { fail "$a beside $b: exit $rc"; cat "$work/err"; }
done
stop_fixtures

# --parallel 1: one flash at a time; --count 1: one device and no more.
start_fixture p1 --delay-ms 20
start_fixture p2 --delay-ms 20
"$cli" --json station "$hex" --parallel 1 "${links[@]}" >"$work/out" 2>"$work/err" </dev/null
expect_rc "--parallel 1" 0 $?
order=$("$python" -c '
import json, sys
print(" ".join(o["event"] for o in map(json.loads, open(sys.argv[1])) if o["event"] in ("started", "finished")))' "$work/out")
[ "$order" = "started finished started finished" ] && ok "--parallel 1: one after the other" ||
    fail "--parallel 1: $order"
"$cli" --json station "$hex" --count 1 "${links[@]}" >"$work/out" 2>"$work/err" </dev/null
expect_rc "--count 1" 0 $?
[ "$(field "$work/out" started device | wc -l)" -eq 1 ] && ok "--count 1: one device started" ||
    fail "--count 1: started $(field "$work/out" started device | wc -l)"

# The file, each --link (as --link URI or --link=URI, before or after the
# command) and the other options in any order: every device flashed.
a=${links[1]} b=${links[3]}
for order in "station --link @a @hex --link=@b" "station --link=@a --link @b --parallel 1 @hex" \
    "--link @a --link=@b station @hex" "--link @a station @hex --timeout 60 --link @b"; do
    read -ra words <<<"$order"
    args=()
    for w in "${words[@]}"; do
        w=${w//@a/$a}
        w=${w//@b/$b}
        args+=("${w//@hex/$hex}")
    done
    "$cli" --json "${args[@]}" >"$work/out" 2>"$work/err" </dev/null
    rc=$?
    [ "$rc" -eq 0 ] && [ "$(field "$work/out" finished outcome "$a")" = verified ] &&
        [ "$(field "$work/out" finished outcome "$b")" = verified ] && ok "[$order]: both verified" ||
        { fail "[$order]: exit $rc, outcomes $(field "$work/out" finished outcome | tr '\n' ' ')"; cat "$work/err"; }
done

# --if-changed: the devices hold the file now; nothing is programmed.
"$cli" --json station "$hex" --if-changed "${links[@]}" >"$work/out" 2>"$work/err" </dev/null
expect_rc "--if-changed" 0 $?
[ "$(field "$work/out" finished outcome | sort -u)" = unchanged ] &&
    grep -qx "station: 0 flashed, 2 unchanged, 0 failed" "$work/err" && ok "--if-changed: both unchanged" ||
    { fail "--if-changed: $(field "$work/out" finished outcome | tr '\n' ' ')"; cat "$work/err"; }
stop_fixtures

# Ctrl-C once: the running flash ends as it would, none starts after it.
# Twice: the running one is stopped.
start_fixture c1 --delay-ms 150
start_fixture c2 --delay-ms 150
for presses in 1 2; do
    : >"$work/out"; : >"$work/err"
    "$cli" --json station "$hex" --parallel 1 "${links[@]}" >"$work/out" 2>"$work/err" </dev/null &
    station=$!
    wait_for_line "$work/out" '"event":"erase"' "$station" ||
        fail "Ctrl-C x$presses: the flash did not begin"
    kill -INT "$station"
    # The second press only once the first is taken, or the two may merge.
    [ "$presses" -eq 2 ] && wait_for_line "$work/err" "Ctrl-C again stops them" "$station" &&
        kill -INT "$station"
    wait "$station"
    rc=$?
    station=""
    outcomes=$(field "$work/out" finished outcome | tr '\n' ' ')
    # The fixture whose turn never came is told, and counts as failed.
    if [ "$presses" -eq 1 ]; then
        [ "$rc" -eq 7 ] && [ "$outcomes" = "verified not_started " ] &&
            ok "Ctrl-C once: the running flash finished, the other never started" ||
            { fail "Ctrl-C once: exit $rc, outcomes [$outcomes]"; cat "$work/err"; }
    else
        [ "$rc" -eq 8 ] && [ "$outcomes" = "interrupted not_started " ] &&
            ok "Ctrl-C twice: the running flash was stopped, and said how far it got" ||
            { fail "Ctrl-C twice: exit $rc, outcomes [$outcomes]"; cat "$work/err"; }
    fi
    tail -n 1 "$work/out" | grep -q '"event":"result".*"command":"station"' ||
        fail "Ctrl-C x$presses: the station's result is not last"
done
stop_fixtures

exit "$failed"
