// Checks the flash image CRC against srecord's srec_cat, an independent
// reading of the same HEX files: both must agree over the same range.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "hex/hex_image.h"
#include "support/temp_file.h"

namespace quillon {
namespace {

std::string HexLine(std::uint8_t type, std::uint16_t address, const std::vector<std::uint8_t>& data,
                    bool lowerCase) {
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
std::string RandomHexFile(unsigned seed, int records, std::uint32_t maxGap) {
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

std::uint16_t SrecCatCrc(const std::string& hexPath, std::uint32_t start, std::uint32_t length) {
    const test::TempFile out("", ".bin");
    char range[64];
    // srec_cat sees the addresses as the file has them, without bit 31.
    std::snprintf(range, sizeof range, "0x%08X 0x%08X", start & 0x7FFFFFFFu,
                  (start + length) & 0x7FFFFFFFu);
    std::ostringstream cmd;
    cmd << SREC_CAT << " '" << hexPath << "' -intel -fill 0xFF " << range << " -crop " << range
        << " -crc16-b-e 0 -xmodem -crop 0 2 -o '" << out.Path() << "' -binary";
    EXPECT_EQ(std::system(cmd.str().c_str()), 0) << cmd.str();
    std::ifstream in(out.Path(), std::ios::binary);
    unsigned char crc[2] = {0, 0};
    in.read(reinterpret_cast<char*>(crc), 2);
    EXPECT_EQ(in.gcount(), 2) << cmd.str();
    return static_cast<std::uint16_t>(crc[0] << 8 | crc[1]);
}

TEST(SrecCatCrossCheck, AgreesOnGeneratedFiles) {
    struct Case {
        unsigned seed;
        int records;
        std::uint32_t maxGap;
    } cases[] = {
        {1, 3, 0},       // a few contiguous records
        {2, 40, 64},     // gaps of unwritten flash
        {3, 3000, 200},  // crosses several 64 KiB pages
        {4, 1, 0},       // a single record
    };
    for (const Case& c : cases) {
        const test::TempFile file(RandomHexFile(c.seed, c.records, c.maxGap));
        CHexImage image;
        ASSERT_TRUE(image.OpenPath(file.Path()));
        std::uint32_t start = 0;
        std::uint32_t length = 0;
        std::uint16_t crc = 0;
        image.BuildImage(start, length, crc);
        ASSERT_GE(start, FLASH_WINDOW_BASE) << c.seed;
        ASSERT_LE(std::uint64_t{start} + length,
                  std::uint64_t{FLASH_WINDOW_BASE} + FLASH_WINDOW_SIZE);
        EXPECT_EQ(crc, SrecCatCrc(file.Path(), start, length)) << "seed " << c.seed;
    }
}

}  // namespace
}  // namespace quillon
