#!/usr/bin/env bash
# Writes to stdout an Intel HEX file of BYTES of data from 0x1D000000 (where
# a linker puts the Tessel's program flash), 16 bytes a record and an
# extended linear address record for each 64 KiB. The data is pseudo-random,
# so that a record stored at the wrong address shows in the image.
# Usage: make_hex.sh BYTES
set -euo pipefail
awk -v size="$(($1))" '
function record(count, address, type, data,    sum, i, line) {
    sum = count + int(address / 256) + address % 256 + type
    line = sprintf(":%02X%04X%02X", count, address, type)
    for (i = 0; i < count; i++) {
        line = line sprintf("%02X", data[i])
        sum += data[i]
    }
    printf "%s%02X\r\n", line, (256 - sum % 256) % 256
}
BEGIN {
    seed = 42
    base = 486539264  # 0x1D000000: POSIX awk reads no hex constants
    for (offset = 0; offset < size; offset += 16) {
        address = base + offset
        if (address % 65536 == 0) {
            upper[0] = int(address / 16777216) % 256
            upper[1] = int(address / 65536) % 256
            record(2, 0, 4, upper)
        }
        count = size - offset < 16 ? size - offset : 16
        for (i = 0; i < count; i++) {
            # The minimal standard generator (16807, 2^31 - 1): exact in doubles.
            seed = (seed * 16807) % 2147483647
            data[i] = int(seed / 8388608) % 256
        }
        record(count, address % 65536, 0, data)
    }
    record(0, 0, 1, data)
}'
