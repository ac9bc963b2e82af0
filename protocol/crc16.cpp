#include "protocol/crc16.h"

#include <array>

namespace quillon {
namespace {

// Entry i is i * 0x1021; two lookups per byte, high nibble first. The small
// table is a deliberate choice over a 256-entry one: 32 bytes of read-only data.
constexpr std::array<std::uint16_t, 16> kNibbleTable = {
    0x0000, 0x1021, 0x2042, 0x3063, 0x4084, 0x50A5, 0x60C6, 0x70E7,
    0x8108, 0x9129, 0xA14A, 0xB16B, 0xC18C, 0xD1AD, 0xE1CE, 0xF1EF,
};

constexpr std::uint16_t Step(std::uint16_t crc, unsigned nibble) {
    return static_cast<std::uint16_t>(kNibbleTable[((crc >> 12) ^ nibble) & 0x0F] ^ (crc << 4));
}

constexpr std::uint16_t UpdateByte(std::uint16_t crc, std::uint8_t b) {
    crc = Step(crc, static_cast<unsigned>(b >> 4));
    return Step(crc, b);
}

// One byte of input acts on the register as an affine map over GF(2)^16:
// crc' = M * crc + c, where c depends on the byte and M does not. A run of k
// equal bytes is that map applied k times, which squaring composes in
// O(log k) steps instead of k.
struct AffineMap {
    std::array<std::uint16_t, 16> column{};  // column[i] = M * (1 << i)
    std::uint16_t offset = 0;

    std::uint16_t Apply(std::uint16_t x) const {
        std::uint16_t y = offset;
        for (unsigned i = 0; i < 16; ++i) {
            if (x & (1u << i)) {
                y = static_cast<std::uint16_t>(y ^ column[i]);
            }
        }
        return y;
    }
    std::uint16_t ApplyLinear(std::uint16_t x) const {
        return static_cast<std::uint16_t>(Apply(x) ^ offset);
    }
    // (this after first)
    AffineMap After(const AffineMap& first) const {
        AffineMap result;
        for (unsigned i = 0; i < 16; ++i) {
            result.column[i] = ApplyLinear(first.column[i]);
        }
        result.offset = Apply(first.offset);
        return result;
    }
};

AffineMap ByteMap(std::uint8_t value) {
    AffineMap map;
    map.offset = UpdateByte(0, value);
    for (unsigned i = 0; i < 16; ++i) {
        map.column[i] = static_cast<std::uint16_t>(
            UpdateByte(static_cast<std::uint16_t>(1u << i), value) ^ map.offset);
    }
    return map;
}

}  // namespace

std::uint16_t Crc16Update(std::uint16_t crc, const std::uint8_t* data, std::size_t count) {
    // Each byte waits on two table lookups of the byte before, so one chain
    // runs at the speed of that latency. Long runs go as four independent
    // chains over four quarters, joined afterwards: the CRC is linear, so
    // crc(A then B) = crc(A) advanced over |B| zero bytes, XOR crc(B) from 0.
    constexpr std::size_t kLanes = 4;
    constexpr std::size_t kMinSplit = 4096;
    if (count >= kMinSplit) {
        const std::size_t quarter = count / kLanes;
        std::uint16_t lane[kLanes] = {crc, 0, 0, 0};
        for (std::size_t i = 0; i < quarter; ++i) {
            for (std::size_t k = 0; k < kLanes; ++k) {
                lane[k] = UpdateByte(lane[k], data[k * quarter + i]);
            }
        }
        crc = lane[0];
        for (std::size_t k = 1; k < kLanes; ++k) {
            crc = static_cast<std::uint16_t>(Crc16Repeat(crc, 0x00, quarter) ^ lane[k]);
        }
        data += kLanes * quarter;
        count -= kLanes * quarter;
    }
    for (std::size_t i = 0; i < count; ++i) {
        crc = UpdateByte(crc, data[i]);
    }
    return crc;
}

std::uint16_t Crc16(const std::uint8_t* data, std::uint32_t count) {
    return Crc16Update(0, data, count);
}

std::uint16_t Crc16Repeat(std::uint16_t crc, std::uint8_t value, std::uint64_t count) {
    AffineMap power = ByteMap(value);
    while (count != 0) {
        if (count & 1u) {
            crc = power.Apply(crc);
        }
        count >>= 1;
        if (count != 0) {
            power = power.After(power);
        }
    }
    return crc;
}

}  // namespace quillon
