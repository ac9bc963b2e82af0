#pragma once
// A well-formed frame around a body, as the tool and the device put it on the
// wire. It is built here byte by byte rather than with the codec's own
// stuffing, so that the codec's tests compare against something it did not
// make. Shared by the unit and simulator tests and the fuzz harnesses: it
// needs nothing but the CRC.

#include <cstdint>
#include <vector>

#include "protocol/crc16.h"
#include "protocol/frame_codec.h"

namespace quillon::test {

// SOH, the body and its CRC (low byte first) with each SOH, EOT or DLE
// preceded by a DLE, then EOT.
inline std::vector<std::uint8_t> Frame(std::vector<std::uint8_t> body) {
    const std::uint16_t crc = Crc16(body.data(), static_cast<std::uint32_t>(body.size()));
    body.push_back(static_cast<std::uint8_t>(crc));
    body.push_back(static_cast<std::uint8_t>(crc >> 8));
    std::vector<std::uint8_t> wire{SOH};
    for (const std::uint8_t b : body) {
        if (b == SOH || b == EOT || b == DLE) {
            wire.push_back(DLE);
        }
        wire.push_back(b);
    }
    wire.push_back(EOT);
    return wire;
}

}  // namespace quillon::test
