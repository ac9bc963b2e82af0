#!/usr/bin/env bash
# The JSON Lines validator: it accepts a good stream and the examples of
# docs/json.md, and refuses each kind of bad line or stream, naming the line.
# Usage: validator_test.sh VALIDATOR DOC
set -u
validator=$1
doc=$2
python=/usr/bin/python3
failed=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

crc='{"schema":1,"event":"crc","t":0.001,"path":"a.hex","start":2634022912,"length":200,"crc":23169,"crc_hex":"0x5A81"}'
good='{"schema":1,"event":"result","t":0.002,"ok":true,"exit_code":0,"command":"crc","file":"a.hex","file_crc":23169}'
bad='{"schema":1,"event":"result","t":0.002,"ok":false,"exit_code":2,"command":"crc","error":"cannot open a.hex: No such file or directory"}'

# The stream is the lines given, each ended with a newline; $opts holds the
# validator's options for the case.
accepts() {  # name, line...
    local name=$1
    shift
    printf '%s\n' "$@" >"$work/in"
    # shellcheck disable=SC2086
    if "$python" "$validator" ${opts:-} "$work/in" 2>"$work/err"; then
        echo "ok   accepts $name"
    else
        echo "FAIL accepts $name"; cat "$work/err"; failed=1
    fi
}

refuses() {  # name, message pattern, line...
    local name=$1 pattern=$2
    shift 2
    [ "$#" -gt 0 ] && printf '%s\n' "$@" >"$work/in"
    # shellcheck disable=SC2086
    "$python" "$validator" ${opts:-} "$work/in" 2>"$work/err"
    local rc=$?
    if [ "$rc" -ne 1 ] || ! grep -Eq -- "$pattern" "$work/err"; then
        echo "FAIL refuses $name: exit $rc, expected 1 and /$pattern/"; cat "$work/err"; failed=1
    else
        echo "ok   refuses $name"
    fi
}

accepts "a good stream" "$crc" "$good"
opts="--exit-code 2" accepts "a failure" "$bad"
accepts "CRLF line ends" "$crc"$'\r' "$good"$'\r'
# A station's stream: a device's result, tagged with its device, is not the
# stream's result.
tag='"device":{"link":"udp:127.0.0.1:6234","path":null,"serial":null}'
tagged='{"schema":1,"event":"result","t":0.001,"ok":true,"exit_code":0,"command":"flash",'$tag'}'
station='{"schema":1,"event":"result","t":0.002,"ok":true,"exit_code":0,"command":"station","devices":1,"flashed":1,"unchanged":0,"failed":0,"failures":{}}'
accepts "a station's stream with a device's result" "$tagged" "$station"
refuses "a device's result alone" ": no result line" "$tagged"
# The station's first line names its file and fixtures, and no device.
sha=$(printf 'a%.0s' {1..64})
file='"file":{"path":"a.hex","size":599,"sha256":"'$sha'","lines":15,"start":2634022912,"length":200,"crc":23169,"crc_hex":"0x5A81"}'
first='{"schema":1,"event":"station","t":0.0005,'$file',"fixtures":{"udp:127.0.0.1:6234":"bay-1"}}'
accepts "a station's stream with its first line" "$first" "$tagged" "$station"
refuses "a station line with a device" ":1: .*'device' was unexpected" \
    '{"schema":1,"event":"station","t":0.0005,'$file',"fixtures":{},'$tag'}' "$station"
refuses "a station line without its file's digest" ":1: .*'sha256' is a required property" \
    '{"schema":1,"event":"station","t":0.0005,"file":{"path":"a.hex"},"fixtures":{}}' "$station"

# One typo or gap a case; each named with its file and line.
refuses "an unknown field" ":1: .*'colour' was unexpected" "${crc/\"path\"/\"colour\":1,\"path\"}" "$good"
refuses "a missing t" ":2: .*'t' is a required property" "$crc" "${good/\"t\":0.002,/}"
refuses "a negative t" ":1: .*less than the minimum of 0" "${good/0.002/-1}"
refuses "t going back" ":2: t goes back" "${crc/0.001/0.5}" "$good"
refuses "another schema" ":1: .*1 was expected" "${good/\"schema\":1/\"schema\":2}"
refuses "an unknown event" ":1: .*'crcs' is not one of" "${crc/\"crc\",/\"crcs\",}" "$good"
refuses "a missing event field" ":1: .*'crc_hex' is a required property" \
    "${crc/,\"crc_hex\":\"0x5A81\"/}" "$good"
refuses "a lower-case crc_hex" ":1: .*'0x5a81' does not match" "${crc/5A81/5a81}" "$good"
refuses "a text line" ":1: not JSON" "start=0x9D000000" "$good"
refuses "a blank line" ":2: not JSON" "$crc" "" "$good"
refuses "an array" ":1: not a JSON object" "[1]" "$good"
refuses "no result" ": no result line" "$crc"
refuses "two results" ": 2 result lines" "$good" "$good"
refuses "the result not last" ":2: the last line is not the result" "$good" "$crc"
refuses "an error beside ok" ":1: .*should not be valid" "${good/\"ok\":true,/\"ok\":true,\"error\":\"x\",}"
refuses "no error beside not ok" ":1: .*'error' is a required property" "${bad/,\"error\":*\}/\}}"
refuses "ok with a failing code" ":1: .*0 was expected" "${good/\"exit_code\":0/\"exit_code\":3}"
opts="--exit-code 4" refuses "another exit code" ":1: exit_code is 2, the process exited 4" "$bad"
refuses "null for an absent field" ":1: .*None is not of type 'integer'" \
    "${good/\"file_crc\":23169/\"file_crc\":null}"
printf '%s\n%s' "$crc" "$good" >"$work/in"
refuses "no newline at the end" "does not end with a newline"
: >"$work/in"
refuses "an empty stream" ": no lines at all"
printf '\xff\n' >"$work/in"
refuses "bytes that are no UTF-8" "not UTF-8 at byte 0"
printf '%s\n' "$good" | "$python" "$validator" --exit-code 0 &&
    echo "ok   reads stdin" || { echo "FAIL reads stdin"; failed=1; }

# docs/json.md's examples of every event pass the schema of the same page:
# the other events as one stream, closed in turn by each example result.
sed -n '/^```jsonl$/,/^```$/p' "$doc" | grep -v '^```' >"$work/examples"
# Each example comes from a run of its own: give them one clock.
"$python" -c '
import json, sys
lines = [json.loads(l) for l in open(sys.argv[1], encoding="utf-8")]
events = [o for o in lines if o["event"] != "result"]
results = [o for o in lines if o["event"] == "result"]
for n, result in enumerate(results):
    with open(f"{sys.argv[2]}.{n}", "w", encoding="utf-8") as out:
        for i, o in enumerate(events + [result]):
            o["t"] = i / 1000
            print(json.dumps(o, ensure_ascii=False), file=out)' "$work/examples" "$work/stream"
events=$("$python" -c '
import json, sys
print(" ".join(sorted({json.loads(l)["event"] for l in open(sys.argv[1])})))' "$work/examples")
all="check connect counter crc devices erase file finding finished found frame link log progress record removed result spool spool_sent started station summary verify warning"
if [ "$events" != "$all" ]; then
    echo "FAIL the examples: events [$events], expected [$all]"; failed=1
else
    for stream in "$work"/stream.*; do
        if ! "$python" "$validator" --schema-doc "$doc" "$stream"; then
            echo "FAIL the examples ending with $(tail -n 1 "$stream")"; failed=1
        fi
    done
    [ "$failed" -eq 0 ] && echo "ok   the examples of every event"
fi

# A schema block that is not there is an error of its own, not a pass.
printf '# nothing\n' >"$work/doc.md"
"$python" "$validator" --schema-doc "$work/doc.md" "$work/stream.0" 2>"$work/err"
rc=$?
[ "$rc" -eq 2 ] && grep -q "cannot read the schema" "$work/err" && echo "ok   no schema" ||
    { echo "FAIL no schema: exit $rc"; failed=1; }

if [ "$failed" -ne 0 ]; then
    exit 1
fi
