#pragma once
// CRC-16/XMODEM: polynomial 0x1021, initial value 0, no reflection, no final
// XOR. It protects every frame and checksums the flash image.

#include <cstddef>
#include <cstdint>

namespace quillon {

std::uint16_t Crc16(const std::uint8_t* data, std::uint32_t count);

// Continues a CRC over more bytes, so that a run can be checksummed in pieces:
// Crc16Update(Crc16(a, n), b, m) equals the CRC of a followed by b.
std::uint16_t Crc16Update(std::uint16_t crc, const std::uint8_t* data, std::size_t count);

// Continues a CRC over `count` copies of `value` without touching memory for
// them; used for the parts of a verification range that hold no image bytes.
std::uint16_t Crc16Repeat(std::uint16_t crc, std::uint8_t value, std::uint64_t count);

}  // namespace quillon
