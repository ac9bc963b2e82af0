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
#include "support/hex_text.h"
#include "support/temp_file.h"

namespace quillon {
namespace {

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
        const test::TempFile file(test::RandomHexFile(c.seed, c.records, c.maxGap));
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
