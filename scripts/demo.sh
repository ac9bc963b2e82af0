#!/usr/bin/env bash
# The run command: builds the tools and shows the verification range and
# CRC-16 of the example firmware's flash image.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j 2 --target quillon-cli
echo "\$ quillon-cli crc examples/blink.hex"
build/bin/quillon-cli crc examples/blink.hex
