#pragma once
// Intel HEX text for tests: single lines, and generated files of random
// records inside the flash window.

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "hex/hex_image.h"

namespace quillon::test {

inline std::string HexLine(std::uint8_t type, std::uint16_t address,
                           const std::vector<std::uint8_t>& data, bool lowerCase) {
    std::vector<std::uint8_t> record{static_cast<std::uint8_t>(data.size()),
                                     static_cast<std::uint8_t>(address >> 8),
                                     static_cast<std::uint8_t>(address), type};
    record.insert(record.end(), data.begin(), data.end());
    std::uint8_t sum = 0;
    for (std::uint8_t b : record) {
        sum = static_cast<std::uint8_t>(sum + b);
    }
    record.push_back(static_cast<std::uint8_t>(-sum));
    std::string line = ":";
    char pair[3];
    for (std::uint8_t b : record) {
        std::snprintf(pair, sizeof pair, lowerCase ? "%02x" : "%02X", b);
        line += pair;
    }
    return line + "\r\n";
}

// Non-overlapping records of random length at random places inside the
// window, in address order, with an extended linear record wherever the
// upper half of the address changes.
inline std::string RandomHexFile(unsigned seed, int records, std::uint32_t maxGap) {
    std::mt19937 rng(seed);
    const auto next = [&rng] { return static_cast<std::uint32_t>(rng()); };
    std::string text;
    std::uint32_t address = FLASH_WINDOW_BASE + next() % 0x1000;
    std::uint32_t upper = 0xFFFFFFFF;
    for (int i = 0; i < records; ++i) {
        const std::uint32_t count = 1 + next() % 32;
        // Keep each record within one 64 KiB page, as real files do.
        if ((address & 0xFFFF) + count > 0x10000) {
            address = (address | 0xFFFF) + 1;
        }
        if (address + count > FLASH_WINDOW_BASE + FLASH_WINDOW_SIZE) {
            break;
        }
        if ((address >> 16) != upper) {
            upper = address >> 16;
            // The file carries the address without bit 31, as linkers write it.
            const std::uint16_t value = static_cast<std::uint16_t>((upper & 0x7FFF));
            text += HexLine(
                4, 0, {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)},
                false);
        }
        std::vector<std::uint8_t> data(count);
        for (auto& b : data) {
            b = static_cast<std::uint8_t>(rng());
        }
        text += HexLine(0, static_cast<std::uint16_t>(address), data, (rng() & 1) != 0);
        address += count + next() % (maxGap + 1);
    }
    return text + ":00000001FF\r\n";
}

}  // namespace quillon::test
