#include "protocol/crc16.h"

#include <array>

namespace quillon {
namespace {

// kSlices[0][b] is the CRC of the byte b from 0; kSlices[k][b] that CRC
// carried on over k zero bytes. Eight bytes then take eight independent
// lookups instead of a chain of eight: the image's CRC runs over megabytes,
// and a chain of dependent lookups is what bounds it.
constexpr std::size_t kSliceCount = 8;
using SliceTables = std::array<std::array<std::uint16_t, 256>, kSliceCount>;

constexpr SliceTables kSlices = [] {
    SliceTables tables{};
    for (unsigned b = 0; b < 256; ++b) {
        auto crc = static_cast<std::uint16_t>(b << 8);
        for (int i = 0; i < 8; ++i) {
            crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
        }
        tables[0][b] = crc;
    }
    for (std::size_t k = 1; k < kSliceCount; ++k) {
        for (unsigned b = 0; b < 256; ++b) {
            const std::uint16_t prior = tables[k - 1][b];
            tables[k][b] = static_cast<std::uint16_t>(tables[0][prior >> 8] ^ (prior << 8));
        }
    }
    return tables;
}();

constexpr std::uint16_t UpdateByte(std::uint16_t crc, std::uint8_t b) {
    return static_cast<std::uint16_t>(kSlices[0][((crc >> 8) ^ b) & 0xFF] ^ (crc << 8));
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
    const auto& t = kSlices;
    for (; count >= kSliceCount; count -= kSliceCount, data += kSliceCount) {
        // The register's two bytes meet the first two of the eight; each
        // byte's table carries it over the bytes that follow it.
        const unsigned high = ((crc >> 8) ^ data[0]) & 0xFF;
        const unsigned low = (crc ^ data[1]) & 0xFF;
        crc = static_cast<std::uint16_t>(t[7][high] ^ t[6][low] ^ t[5][data[2]] ^ t[4][data[3]] ^
                                         t[3][data[4]] ^ t[2][data[5]] ^ t[1][data[6]] ^
                                         t[0][data[7]]);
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
