#!/usr/bin/env bash
# quillon-cli --json: the offline commands' JSON Lines against the schema in
# docs/json.md, their exit codes, and that they say what the text form says;
# then the device commands against tessel-sim, each ending its own way.
# Usage: json_test.sh QUILLON_CLI FIXTURES_DIR VALIDATOR TESSEL_SIM
set -u
cli=$1
fixtures=$2
validator=$3
sim=$4
python=/usr/bin/python3
failed=0
work=$(mktemp -d)
simpid=""
trap '[ -n "$simpid" ] && kill "$simpid" 2>/dev/null; rm -rf "$work"' EXIT
. "$(dirname "$0")/../support/sim.sh"

fail() {
    echo "FAIL $*"
    failed=1
}

# One field of the last line of $work/out whose event is $1, as JSON text.
field() {  # event, field
    "$python" -c '
import json, sys
value = None
for line in open(sys.argv[1], encoding="utf-8"):
    obj = json.loads(line)
    if obj["event"] == sys.argv[2]:
        value = obj.get(sys.argv[3])
print(json.dumps(value, ensure_ascii=False))' "$work/out" "$1" "$2"
}

# Runs the command with --json and checks what every JSON run must hold:
# stdout is JSON Lines the schema accepts and nothing else, the result is
# last and gives the process's exit code, stderr lines start with
# "quillon-cli: ", and a failure's stderr line (the last, after any message
# box or warning) is the result's error.
run_json() {  # name, expected exit code, args...
    local name=$1 want_rc=$2
    shift 2
    "$cli" "$@" >"$work/out" 2>"$work/err" </dev/null
    local rc=$?
    if [ "$rc" -ne "$want_rc" ]; then
        fail "$name: exit $rc, expected $want_rc"; cat "$work/out" "$work/err"; return 1
    fi
    if ! "$python" "$validator" --exit-code "$rc" "$work/out"; then
        fail "$name: not valid JSON Lines"; cat "$work/out"; return 1
    fi
    # Besides the quillon-cli lines, flash and verify end with their summary.
    if grep -Ev '^(flashed [0-9,]+ bytes in |flash failed after |verified CRC |nothing flashed: )' \
        "$work/err" | grep -qv '^quillon-cli: '; then
        fail "$name: a line on stderr without 'quillon-cli: '"; cat "$work/err"; return 1
    fi
    local error
    error=$(field result error)
    if [ -s "$work/err" ] && [ "$rc" -ne 0 ] &&
        [ "$error" != "$("$python" -c 'import json, sys; print(json.dumps(sys.argv[1]))' \
            "$(grep '^quillon-cli: ' "$work/err" | tail -n 1 | sed 's/^quillon-cli: //')")" ]; then
        fail "$name: the result's error $error is not the stderr line"; cat "$work/err"; return 1
    fi
    return 0
}

expect() {  # name, actual, expected
    if [ "$2" != "$3" ]; then
        fail "$1: got [$2], expected [$3]"
        return 1
    fi
    return 0
}

ok() {
    echo "ok   $1"
}

mkdir "$work/files"
head -n 2 "$fixtures/one_byte.hex" >"$work/files/cut.hex"
printf 'not a record\n:0100000055AA\n' >"$work/files/not_a_record.hex"
: >"$work/files/empty.hex"
# A name with Spanish letters and a quote: the path must come back verbatim.
spanish="$work/files/programación \"nueva\".hex"
cp "$fixtures/one_byte.hex" "$spanish"
missing=$work/files/missing.hex

# crc: the same range and CRC as the text form; refused and missing files
# give no crc line, only the result with the stderr line's error.
for file in one_byte three_bytes; do
    name="crc --json, $file"
    run_json "$name" 0 --json crc "$fixtures/$file.hex" || continue
    text=$("$cli" crc "$fixtures/$file.hex")
    from_json=$("$python" -c '
import json, sys
crc = [json.loads(l) for l in open(sys.argv[1])][0]
print("start=0x%08X length=0x%08X crc=%s" % (crc["start"], crc["length"], crc["crc_hex"]))' "$work/out")
    expect "$name" "$from_json" "$text" &&
        expect "$name: file_crc" "$(field result file_crc)" "$(field crc crc)" &&
        expect "$name: path" "$(field result file)" "\"$fixtures/$file.hex\"" && ok "$name"
done
for case in "segment:$fixtures/segment.hex" "cut:$work/files/cut.hex" "missing:$missing" \
    "directory:$work/files"; do
    name="crc --json, ${case%%:*}"
    run_json "$name" 2 crc --json "${case#*:}" || continue
    expect "$name: lines" "$(wc -l <"$work/out")" 1 && expect "$name: stderr" "$(wc -l <"$work/err")" 1 &&
        ok "$name"
done

# check: one finding a group, then the verdict; the same exit codes as text.
check_case() {  # name, exit code, verdict, findings, file
    local name="check --json, $1"
    run_json "$name" "$2" check --json "$5" || return
    expect "$name: verdict" "$(field check verdict)" "\"$3\"" &&
        expect "$name: findings" "$(grep -c '"event":"finding"' "$work/out")" "$4" &&
        expect "$name: stderr" "$(cat "$work/err")" "" && ok "$name"
}
check_case "whole" 0 verified_whole 0 "$fixtures/one_byte.hex"
check_case "boot flash" 1 not_all_verified 1 "$fixtures/boot_flash.hex"
check_case "outside the flash" 2 refused 1 "$fixtures/segment.hex"
check_case "cut short" 2 refused 1 "$work/files/cut.hex"
check_case "empty" 2 refused 1 "$work/files/empty.hex"
check_case "Spanish path" 0 verified_whole 0 "$spanish"
name="check --json, Spanish path verbatim"
"$cli" --json check "$spanish" >"$work/out" 2>/dev/null
expect "$name" "$(field result file)" \
    "$("$python" -c 'import json, sys; print(json.dumps(sys.argv[1], ensure_ascii=False))' "$spanish")" &&
    ok "$name"
name="check --json, grouped boot flash"
"$cli" --json check "$fixtures/boot_flash.hex" >"$work/out" 2>/dev/null
expect "$name" "$(field finding subject) $(field finding count) $(field finding first_line)..$(field finding last_line) $(field finding low) $(field finding high) $(field check unverified_bytes)" \
    "\"boot_flash\" 3 4..6 $((0x9FC00000)) $((0x9FC02FF3)) 7" && ok "$name"
name="check --json, empty: no range"
"$cli" --json check "$work/files/empty.hex" >"$work/out" 2>/dev/null
expect "$name" "$(field check start) $(field finding subject) $(field finding first_line)" \
    'null "no_record" 0' && ok "$name"
run_json "check --json, missing file" 2 check "$missing" --json &&
    expect "check --json, missing file" "$(wc -l <"$work/out")" 1 && ok "check --json, missing file"

# frames: the frames of the text form, one event each, counted from 0.
for file in one_byte three_bytes boot_flash; do
    name="frames --json, $file"
    run_json "$name" 0 --json frames "$fixtures/$file.hex" || continue
    from_json=$("$python" -c '
import json, sys
frames = [o for o in map(json.loads, open(sys.argv[1])) if o["event"] == "frame"]
assert [f["index"] for f in frames] == list(range(len(frames)))
print("\n".join(f["bytes"] for f in frames))' "$work/out")
    expect "$name" "$from_json" "$("$cli" frames "$fixtures/$file.hex")" && ok "$name"
done
run_json "frames --json, first line not a record" 2 --json frames "$work/files/not_a_record.hex" &&
    ok "frames --json, first line not a record"
run_json "frames --json, missing file" 2 --json frames "$missing" && ok "frames --json, missing file"

# devices: one devices event, an array even with nothing present.
for all in "" --all; do
    name="devices --json $all"
    # shellcheck disable=SC2086
    run_json "$name" 0 devices $all --json || continue
    expect "$name: events" "$(cut -d, -f2 "$work/out" | tr '\n' ' ')" \
        '"event":"devices" "event":"result" ' && ok "$name"
done

# No JSON where no command runs: help, version, argument errors.
for args in "--json --help" "--json --version" "--json help" "--json crc" "--json frobnicate"; do
    # shellcheck disable=SC2086
    "$cli" $args >"$work/out" 2>"$work/err" </dev/null
    if grep -q '"schema"' "$work/out"; then
        fail "$args: wrote JSON"
    else
        ok "$args: no JSON"
    fi
done

# The device commands: every event of each, and each way a command ends.
# The events but the log lines, a run of progress lines as one.
events() {
    "$python" -c '
import json, sys
names = [json.loads(line)["event"] for line in open(sys.argv[1], encoding="utf-8")]
names = [n for i, n in enumerate(names)
         if n != "log" and not (n == "progress" and i > 0 and names[i - 1] == "progress")]
print(" ".join(names))' "$work/out"
}
hex=$fixtures/../../examples/blink.hex
start_sim_into "$work/sim.out" "$sim" --udp 127.0.0.1:0 || { fail "the simulator did not start"; exit 1; }
if run_json "flash --json" 0 --json --link "$link" flash "$hex"; then
    expect "flash --json: events" "$(events)" "link connect file erase progress verify result" &&
        expect "flash --json: the log line" "$(field log line)" '"Verificación correcta"' &&
        expect "flash --json: the log line's code" "$(field log code)" '"verify_ok"' &&
        expect "flash --json: CRCs" "$(field result device_crc)" "$(field result file_crc)" &&
        expect "flash --json: bytes" "$(field result bytes)" "$(field progress total_bytes)" &&
        ok "flash --json"
fi
# In English the same codes, the lines in English; --lang before QUILLON_LANG.
codes() {
    "$python" -c '
import json, sys
print(" ".join(o["code"] + "=" + o["line"] for o in map(json.loads, open(sys.argv[1], encoding="utf-8"))
               if o["event"] == "log"))' "$work/out"
}
if run_json "flash --json, Spanish" 0 --json --link "$link" flash "$hex"; then
    spanish=$(codes)
    if QUILLON_LANG=en run_json "flash --json, QUILLON_LANG=en" 0 --json --link "$link" flash "$hex"; then
        english=$(codes)
        expect "English: the same codes" "$(sed -E 's/=[^ =]*( [^ =]*)*( |$)/ /g' <<<"$english")" \
            "$(sed -E 's/=[^ =]*( [^ =]*)*( |$)/ /g' <<<"$spanish")" &&
            expect "English: the lines" "$(field log line)" '"Verification passed"' &&
            QUILLON_LANG=en run_json "flash --json --lang es" 0 --json --lang es --link "$link" flash "$hex" &&
            expect "--lang before QUILLON_LANG" "$(codes)" "$spanish" &&
            ok "flash --json in English"
    fi
fi
run_json "flash --json --lang fr" 2 --json --lang fr --link "$link" flash "$hex" &&
    expect "--lang fr: the error" "$(field result error)" \
        "\"--lang: no catalogue for the language 'fr'; the languages are es, en (es by default)\"" &&
    ok "flash --json --lang fr"
run_json "flash --json --if-changed" 0 --json --link "$link" flash --if-changed "$hex" &&
    expect "flash --json --if-changed: events" "$(events)" "link connect file result" &&
    expect "flash --json --if-changed: bytes" "$(field result bytes)" 0 &&
    ok "flash --json --if-changed"
for command in "verify $hex" version erase run; do
    # shellcheck disable=SC2086
    run_json "$command --json" 0 $command --json --link "$link" &&
        expect "$command --json: version" "$(field result version)" '"1.2"' &&
        ok "$command --json"
done
run_json "verify --json, erased" 1 --json --link "$link" verify "$hex" &&
    expect "verify --json, erased: verify" "$(field verify ok)" false && ok "verify --json, erased"
run_json "flash --json, refused file" 2 --json --link "$link" flash "$work/files/cut.hex" &&
    expect "flash --json, refused file: events" "$(events)" "result" &&
    ok "flash --json, refused file"
kill "$simpid"
wait "$simpid" 2>/dev/null
start_sim_into "$work/sim.out" "$sim" --udp 127.0.0.1:0 --wrong-crc ||
    { fail "the simulator did not start"; exit 1; }
run_json "flash --json, wrong CRC" 1 --json --link "$link" flash "$hex" &&
    expect "flash --json, wrong CRC: verify" "$(field verify ok)" false &&
    ok "flash --json, wrong CRC"
kill "$simpid"
wait "$simpid" 2>/dev/null
simpid=""
run_json "version --json, link failure" 3 --json --link serial:"$work/no-such-port" version &&
    expect "version --json, link failure: link" "$(field link ok)" false &&
    ok "version --json, link failure"

if [ "$failed" -ne 0 ]; then
    exit 1
fi
