#!/usr/bin/env bash
# The run command: builds what is needed, starts the simulated Tessel on
# loopback UDP, flashes examples/blink.hex into it with quillon-cli, shows the
# log, stops the simulator, and exits with the flash's code.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
if [ ! -f build/build.ninja ]; then
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build build -j 2 --target quillon-cli tessel-sim

work=$(mktemp -d)
build/bin/tessel-sim --udp 127.0.0.1:0 >"$work/sim.out" 2>&1 &
sim=$!
trap 'kill "$sim" 2>/dev/null || true; rm -rf "$work"' EXIT

port=""
for _ in $(seq 100); do
    port=$(sed -nE 's/.*listening on udp 127\.0\.0\.1:([0-9]+).*/\1/p' "$work/sim.out")
    [ -n "$port" ] && break
    sleep 0.1
done
if [ -z "$port" ]; then
    echo "demo: the simulator did not start:" >&2
    cat "$work/sim.out" >&2
    exit 1
fi

echo "\$ quillon-cli --link udp:127.0.0.1:$port flash examples/blink.hex"
set +e
build/bin/quillon-cli --link "udp:127.0.0.1:$port" flash examples/blink.hex
rc=$?
set -e
kill -TERM "$sim"
wait "$sim" || true
tail -n 1 "$work/sim.out"
echo "demo: quillon-cli exited with $rc"
exit "$rc"
