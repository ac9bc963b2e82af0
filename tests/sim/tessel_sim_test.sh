#!/usr/bin/env bash
# tessel-sim as scripts run it: argument errors exit 2 with a usage line, the
# ready lines, a request over the pseudo-terminal, an orderly stop on SIGTERM
# and SIGINT with the summary and the dump.
# Usage: tessel_sim_test.sh TESSEL_SIM
set -u
sim=$1
failed=0
work=$(mktemp -d)
pid=
cleanup() {
    [ -n "$pid" ] && kill "$pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL $*"; failed=1; }

bad_args() {  # name, usage|line, stderr pattern, args...
    local name=$1 kind=$2 want=$3
    shift 3
    "$sim" "$@" >"$work/out" 2>"$work/err" </dev/null
    local rc=$?
    if [ "$rc" -ne 2 ]; then
        fail "$name: exit $rc, expected 2 ($(cat "$work/err"))"; return
    fi
    if ! grep -Eq -- "$want" "$work/err"; then
        fail "$name: stderr [$(cat "$work/err")] does not match /$want/"; return
    fi
    if [ "$kind" = usage ] && ! grep -q '^Usage: tessel-sim' "$work/err"; then
        fail "$name: no usage line: $(cat "$work/err")"; return
    fi
    if [ "$kind" = line ] && [ "$(wc -l <"$work/err")" -ne 1 ]; then
        fail "$name: expected one line on stderr: $(cat "$work/err")"; return
    fi
    if [ -s "$work/out" ]; then
        fail "$name: printed on stdout: $(cat "$work/out")"; return
    fi
    echo "ok   $name"
}

bad_args "no transport"          usage "udp.*pty"         --seed 3
bad_args "two transports"        usage "udp.*pty"         --udp 127.0.0.1:0 --pty
bad_args "probability above 1"   usage "corrupt"          --pty --corrupt 1.5
bad_args "negative probability"  usage "drop-replies"     --pty --drop-replies -0.1
bad_args "not a number"          usage "delay-ms"         --pty --delay-ms soon
bad_args "two pacings"           usage "baud|report"      --pty --baud 9600 --report-interval-ms 1
bad_args "version out of range"  usage "^tessel-sim: --version-major: '256' is not allowed; give a version part, a whole number from 0 to 255$" \
    --pty --version-major 256
# Each refusal names what is allowed in plain numbers.
bad_args "baud 0"                usage "^tessel-sim: --baud: '0' is not allowed; give bits per second, a whole number from 1 to 4294967295$" \
    --pty --baud 0
bad_args "baud, a fraction"      usage "^tessel-sim: --baud: '9600.5' is not allowed" --pty --baud 9600.5
bad_args "chance, not a number"  usage "^tessel-sim: --corrupt-flash: 'nan' is not allowed; give a chance from 0 \(never\) to 1 \(always\), e\.g\. 0\.1$" \
    --pty --corrupt-flash nan
bad_args "delay above an hour"   usage "^tessel-sim: --delay-ms: '3600001' is not allowed; give milliseconds, a whole number from 0 to 3600000$" \
    --pty --delay-ms 3600001
bad_args "negative interval"     usage "^tessel-sim: --report-interval-ms: '-1' is not allowed" \
    --pty --report-interval-ms -1
bad_args "unknown option"        usage "frobnicate"       --pty --frobnicate
bad_args "port out of range"     usage "127.0.0.1:70000"  --udp 127.0.0.1:70000
bad_args "cannot bind"           line  "192.0.2.1:6234"   --udp 192.0.2.1:6234

if "$sim" --help >"$work/help" 2>&1; then
    for option in --udp --pty --version-major --version-minor --drop-requests --drop-replies \
                  --corrupt --split --delay-ms --silent --wrong-crc --seed \
                  --report-interval-ms --baud --dump --version --corrupt-flash --hostile; do
        grep -q -- "$option" "$work/help" || fail "--help does not document $option"
    done
    echo "ok   help"
else
    fail "--help exits non-zero"
fi
[ "$("$sim" --version)" = $'tessel-sim 1.0.0\nCopyright 2026 The Quillon developers\nLicensed under the Apache License, Version 2.0: https://www.apache.org/licenses/LICENSE-2.0' ] && echo "ok   version" || fail "--version"

# Waits for the program's stdout to hold n lines.
wait_lines() {  # n
    for _ in $(seq 100); do
        [ "$(wc -l <"$work/run")" -ge "$1" ] && return 0
        sleep 0.05
    done
    return 1
}

# Stops the program with a signal and checks its exit and summary.
stop_with() {  # signal, name, summary pattern
    kill -"$1" "$pid"
    wait "$pid"
    local rc=$?
    pid=
    [ "$rc" -eq 0 ] || { fail "$2: exit $rc after SIG$1"; return 1; }
    grep -Eq -- "$3" "$work/run" || { fail "$2: no summary /$3/ in: $(cat "$work/run")"; return 1; }
    echo "ok   $2"
}

# Pseudo-terminal: the slave path alone on the first line, then the ready line.
"$sim" --pty --dump "$work/flash.hex" >"$work/run" 2>"$work/err" &
pid=$!
if wait_lines 2; then
    slave=$(sed -n 1p "$work/run")
    if [ -c "$slave" ] && sed -n 2p "$work/run" | grep -q "^tessel-sim: listening on pty $slave\$"; then
        exec 3<>"$slave"
        printf '\x01\x10\x01\x21\x10\x10\x04' >&3  # read version
        reply=$(timeout 5 head -c 9 <&3 | od -An -tx1 | tr -s ' \n' ' ')
        exec 3>&-
        [ "$reply" = " 01 10 01 10 01 02 43 24 04 " ] && echo "ok   pty reply" ||
            fail "pty reply [$reply]"
        stop_with TERM "pty stop" "version 1, erase 0, program 0, crc 0, run 0, other 0; dropped: requests 0, replies 0; flash corrupted 0$" &&
            { [ "$(cat "$work/flash.hex")" = ":00000001FF" ] && echo "ok   dump" ||
                  fail "dump of an erased flash: $(cat "$work/flash.hex")"; }
    else
        fail "pty ready lines: $(cat "$work/run")"
    fi
else
    fail "pty: no ready lines ($(cat "$work/err"))"
fi

# UDP on a port the system picks: the ready line tells the real one.
: >"$work/run" # not the pty run's lines: the wait below reads this file at once
"$sim" --udp 127.0.0.1:0 >"$work/run" 2>"$work/err" &
pid=$!
if wait_lines 1 && grep -Eq '^tessel-sim: listening on udp 127\.0\.0\.1:[1-9][0-9]*$' "$work/run"; then
    echo "ok   udp ready"
    stop_with INT "udp stop" "requests seen: version 0"
else
    fail "udp ready line: $(cat "$work/run") $(cat "$work/err")"
fi

# The summary counts the replies it left out as well as the requests.
: >"$work/run"
"$sim" --udp 127.0.0.1:0 --drop-replies 1 >"$work/run" 2>"$work/err" &
pid=$!
if wait_lines 1 && port=$(sed -nE 's/^tessel-sim: listening on udp 127\.0\.0\.1:([0-9]+)$/\1/p' "$work/run") &&
    [ -n "$port" ]; then
    # Three read-version frames in one datagram: the device takes all three
    # or none. No reply tells when it has; its socket's receive queue does.
    # The loopback queues a datagram before the send returns, and the
    # simulator acts on what it read before it looks at a stop.
    version='\x01\x10\x01\x21\x10\x10\x04'
    printf "$version$version$version" >"/dev/udp/127.0.0.1/$port"
    queued() {  # the receive queue of the socket on $port, in hex
        awk -v end="$(printf ':%04X' "$port")" \
            '$2 ~ end "$" { split($5, q, ":"); print q[2]; exit }' /proc/net/udp
    }
    for _ in $(seq 500); do
        [ "$(queued)" = 00000000 ] && break
        sleep 0.01
    done
    [ "$(queued)" = 00000000 ] || fail "the simulator did not take the datagram in 5 s"
    stop_with TERM "dropped replies counted" "version 3, .*; dropped: requests 0, replies 3;"
else
    fail "udp ready line: $(cat "$work/run") $(cat "$work/err")"
fi

exit "$failed"
