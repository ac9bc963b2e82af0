# Sourced by the shell tests and benches that run tessel-sim.

# wait_for_line FILE PATTERN PID [SECONDS]: true once a line of FILE, which
# process PID writes, matches the extended PATTERN; false when PID ends first
# or the time runs out. tail follows the file as it grows (inotify), so the
# wait ends when the line is written.
wait_for_line() {
    timeout "${4:-20}" grep -m1 -qE -- "$2" < <(tail --pid="$3" -n +1 -f "$1" 2>/dev/null)
}

# start_sim_into OUT SIM ARGS...: starts the simulator with its output in OUT
# and, once it says where it listens, sets simpid and link (udp:127.0.0.1:PORT,
# or serial:PATH for --pty). False when it ends or says nothing in 20 s.
start_sim_into() {
    local out=$1 sim=$2
    shift 2
    # Empty OUT here, not in the child: the wait below must never read the
    # line of an earlier simulator that wrote to the same file.
    : >"$out"
    "$sim" "$@" >"$out" 2>&1 </dev/null &
    simpid=$!
    link=""
    if [ "${1:-}" = --pty ]; then
        wait_for_line "$out" . "$simpid" || return 1
        link="serial:$(head -n 1 "$out")"
    else
        wait_for_line "$out" "listening on udp" "$simpid" || return 1
        link="udp:127.0.0.1:$(sed -nE 's/.*listening on udp 127\.0\.0\.1:([0-9]+).*/\1/p' "$out")"
    fi
}

# stop_sim: ends the simulator started last with SIGTERM, so that it writes
# its --dump, and waits for it.
stop_sim() {
    kill -TERM "$simpid" 2>/dev/null
    wait "$simpid" 2>/dev/null
    simpid=""
}

# flash_image HEX OUT: the simulator's whole 5 MiB flash as a flash of HEX
# leaves it (erased bytes 0xFF), to compare with its --dump.
flash_image() {
    srec_cat "$1" -intel -fill 0xFF 0x1D000000 0x1D500000 -crop 0x1D000000 0x1D500000 \
        -offset -0x1D000000 -o "$2" -binary
}
