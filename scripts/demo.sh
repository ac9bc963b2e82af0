#!/usr/bin/env bash
# The run command: installs the light set of packages, builds the three
# programs, starts the simulated Tessel on loopback UDP, flashes
# examples/blink.hex into it with quillon-cli, shows the log, stops the
# simulator, tells how to do the same from the window, and exits with the
# flash's code.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
# Tests and benchmarks stay off only in a build/ the demo configures first:
# they need the packages of install-deps.sh --test. A build/ that
# scripts/test.sh configured keeps them, and test.sh turns them on itself.
if [ ! -f build/build.ninja ]; then
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DQUILLON_BUILD_TESTS=OFF -DQUILLON_BUILD_BENCH=OFF >/dev/null
fi
cmake --build build -j "${QUILLON_JOBS:-$(nproc)}" --target quillon quillon-cli tessel-sim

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

# 6234 is a fixed port, so that the two commands can be typed as they stand.
cat <<'EOF'

demo: the same from the window: start a simulator in one terminal,
  build/bin/tessel-sim --udp 127.0.0.1:6234
demo: and the window in another, then press Conectar, open examples/blink.hex
demo: with Abrir archivo Hex, and press Programar:
  build/bin/quillon --link udp:127.0.0.1:6234
EOF
exit "$rc"
