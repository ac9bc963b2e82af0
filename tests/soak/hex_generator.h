#pragma once
// Random Intel HEX files for the soak, and the flash they should leave in the
// device. The expected flash is worked out here, from the records as they are
// generated, by the device's address rule; nothing of the loader is used, so
// a fault in the loader's image cannot agree with itself.

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace quillon::soak {

inline constexpr std::uint32_t WINDOW_BASE = 0x9D000000;
inline constexpr std::uint32_t WINDOW_SIZE = 0x500000;

struct GeneratedHex {
    std::string text;
    // Byte i is device address WINDOW_BASE + i; 0xFF where nothing is written.
    std::vector<std::uint8_t> flash;
    // The verification range as the device's address rule and the loader's
    // rounding give it.
    std::uint32_t start = 0;
    std::uint32_t length = 0;
    std::size_t dataBytes = 0;
    std::string features;  // what this file exercises, for the failure report
};

struct HexShape {
    std::size_t maxDataBytes = 4096;
};

// Data records of random sizes in random 64 KiB pages of the window, with
// gaps, extended linear records, a start address record, records after the
// end-of-file record, lower-case digits and CRLF or LF line ends.
GeneratedHex GenerateHex(std::mt19937_64& random, const HexShape& shape);

}  // namespace quillon::soak
