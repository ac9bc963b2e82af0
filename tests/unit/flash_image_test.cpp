/*
 * Checks what building a flash image from Intel HEX text gives: a start address, a length, the
 * CRC-16 over that range and the image bytes. The tests write HEX text to a temporary file, open
 * it through CHexImage and call BuildImage, which hands the range back through its reference
 * arguments. The bytes themselves are read through the free function FlashImage(), so they outlive
 * the CHexImage that built them and are replaced by the next build. A test that looks at the bytes
 * must therefore do so right after the build it means.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "hex/hex_image.h"
#include "protocol/crc16.h"
#include "support/temp_file.h"

namespace quillon {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::TempFile;

struct Built {
    std::uint32_t start = 0;
    std::uint32_t length = 0;
    std::uint16_t crc = 0;
};

// BuildImage gives the CRC twice, as its return value and through its third argument, and both
// must agree. It works with no file open too, so the caller decides whether to open one first.
Built Build(CHexImage& image) {
    Built b;
    const std::uint16_t result = image.BuildImage(b.start, b.length, b.crc);
    EXPECT_EQ(result, b.crc);
    return b;
}

// The temporary file and the image object both end with this call, while the built bytes stay
// readable through FlashImage(). The open is checked with EXPECT because ASSERT needs a function
// that returns void.
Built BuildFile(const std::string& contents) {
    TempFile file(contents);
    CHexImage image;
    EXPECT_TRUE(image.OpenPath(file.Path()));
    return Build(image);
}

// Expected checksums come from the same Crc16 the program has, so a comparison with this proves
// which bytes were covered, not that the CRC itself is right. The literal values in
// PartExamplesGiveTheirChecksums settle that.
std::uint16_t CrcOf(const Bytes& bytes) {
    return Crc16(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
}

// Turns a device address into an offset, so 0x9D000010 reads from offset 0x10. The address and the
// count must stay inside the flash window, as nothing here checks them. The result is a copy,
// which a later build leaves alone.
Bytes ImageAt(std::uint32_t address, std::size_t count) {
    const auto image = FlashImage();
    const std::size_t offset = address - FLASH_WINDOW_BASE;
    return {image.begin() + static_cast<std::ptrdiff_t>(offset),
            image.begin() + static_cast<std::ptrdiff_t>(offset + count)};
}

TEST(BuildImage, RangesAndChecksums) {
    const Bytes noData{0xFF, 0xFF, 0xFF, 0xFF};
    // The start is rounded down to a multiple of 4, and the end, one past the last byte, grows by
    // its own remainder modulo 4. One byte at 0x13 ends at 0x14, remainder 0, so the range is 0x10
    // with length 4. Three bytes at 0x10 end at 0x13, remainder 3, so the end becomes 0x16 and the
    // length 6. rangeBytes must hold exactly length bytes.
    struct Case {
        const char* what;
        std::string hex;
        std::uint32_t start;
        std::uint32_t length;
        Bytes rangeBytes;  // what the CRC runs over
    } cases[] = {
        {"one byte at offset 0x13 (CRC 0x8D6F)",
         ":020000041D00DD\n:010013005597\n:00000001FF\n",
         0x9D000010,
         4,
         {0xFF, 0xFF, 0xFF, 0x55}},
        {"end 4k+3 becomes 4k+6 (CRC 0x4893)",
         ":020000041D00DD\n:03001000010203E7\n:00000001FF\n",
         0x9D000010,
         6,
         {0x01, 0x02, 0x03, 0xFF, 0xFF, 0xFF}},
        {"end 4k+1 becomes 4k+2", ":020000041D00DD\n:0100100001EE\n", 0x9D000010, 2, {0x01, 0xFF}},
        {"end 4k+2 becomes 4k+4",
         ":020000041D00DD\n:020010000102EB\n",
         0x9D000010,
         4,
         {0x01, 0x02, 0xFF, 0xFF}},
        {"segment value shifted by 8, below the window",
         ":020000021000EC\n:0100000055AA\n",
         0x80100000,
         2,
         {0xFF, 0xFF}},
        {"no data records", ":020000041D00DD\n:00000001FF\n", 0xFFFFFFFC, 4, noData},
        {"empty file", "", 0xFFFFFFFC, 4, noData},
        {"data at 0x9FC00000 and above is left out",
         ":020000041D00DD\n:0100130055AA\n:020000041FC01B\n:0100000055AA\n:0100FF0055AA\n",
         0x9D000010,
         4,
         {0xFF, 0xFF, 0xFF, 0x55}},
        {"only boot-flash data", ":020000041FC01B\n:0100000055AA\n", 0xFFFFFFFC, 4, noData},
        {"data after the end-of-file record, bases cleared",
         ":020000041D00DD\n:00000001FF\n:0100000055AA\n",
         0x80000000,
         2,
         {0xFF, 0xFF}},
        {"a later record overwrites an earlier one",
         ":020000041D00DD\n:0200100011220000\n:0100110099000000\n",
         0x9D000010,
         4,
         {0x11, 0x99, 0xFF, 0xFF}},
        {"a gap stays 0xFF inside the CRC",
         ":020000041D00DD\n:0100100011AA\n:0100170022AA\n",
         0x9D000010,
         8,
         {0x11, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x22}},
        {"byte count 0 moves the range",
         ":020000041D00DD\n:0100100011AA\n:00002000AA\n",
         0x9D000010,
         0x10,
         {0x11, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
          0xFF}},
        {"an empty line ends the build",
         ":020000041D00DD\n:0100100011AA\n\n:0100200022AA\n",
         0x9D000010,
         2,
         {0x11, 0xFF}},
        {"data past the window end counts as 0xFF there",
         ":020000041D4FB3\n:04FFFE00A1A2A3A4AA\n",
         0x9D4FFFFC,
         8,
         {0xFF, 0xFF, 0xA1, 0xA2, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"a byte count beyond the line reads the missing bytes as 0",
         ":020000041D00DD\n:04001000AABB\n",
         0x9D000010,
         4,
         {0xAA, 0xBB, 0x00, 0x00}},
        {"a record of fewer than 4 bytes is skipped",
         ":020000041D00DD\n:01\n:0100100011AA\n",
         0x9D000010,
         2,
         {0x11, 0xFF}},
        {"the linear base is the upper half of the address",
         ":020000049D0045\n:0100100011AA\n",
         0x9D000010,
         2,
         {0x11, 0xFF}},
    };
    for (const Case& c : cases) {
        const Built b = BuildFile(c.hex);
        EXPECT_EQ(b.start, c.start) << c.what;
        EXPECT_EQ(b.length, c.length) << c.what;
        EXPECT_EQ(b.crc, CrcOf(c.rangeBytes)) << c.what;
    }
}

TEST(BuildImage, PartExamplesGiveTheirChecksums) {
    // The only checksums compared with literals, so a change to the CRC routine shows here even
    // where the table above still agrees with itself. The CRLF line ends must make no difference.
    EXPECT_EQ(BuildFile(":020000041D00DD\r\n:010013005597\r\n:00000001FF\r\n").crc, 0x8D6F);
    EXPECT_EQ(BuildFile(":020000041D00DD\r\n:03001000010203E7\r\n:00000001FF\r\n").crc, 0x4893);
}

TEST(BuildImage, ImageContents) {
    TempFile file(":020000041D00DD\n:0200100011220000\n:0100110099000000\n:0100170022AA\n");
    CHexImage image;
    ASSERT_TRUE(image.OpenPath(file.Path()));
    const Built first = Build(image);
    EXPECT_EQ(ImageAt(0x9D000010, 8), (Bytes{0x11, 0x99, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x22}));
    EXPECT_EQ(ImageAt(0x9D000000, 1), Bytes{0xFF});

    // Every build starts afresh: the same file gives the same result, and the
    // bytes of a previous file do not linger.
    const Built second = Build(image);
    EXPECT_EQ(second.start, first.start);
    EXPECT_EQ(second.length, first.length);
    EXPECT_EQ(second.crc, first.crc);

    TempFile other(":020000041D00DD\n:0100200033AA\n");
    ASSERT_TRUE(image.OpenPath(other.Path()));
    // Only the effect on the shared image matters here. The new file writes at 0x20 alone, so the
    // 0x11 and 0x99 left at 0x10 by the first file must be 0xFF again.
    Build(image);
    EXPECT_EQ(ImageAt(0x9D000010, 2), (Bytes{0xFF, 0xFF}));
    EXPECT_EQ(ImageAt(0x9D000020, 1), Bytes{0x33});
}

TEST(BuildImage, WideRangeChecksumsEveryImageByte) {
    // A first file writes in the middle; the second spans the whole window
    // with data only at its two ends. Its CRC must equal the CRC of the image
    // bytes themselves, all 0xFF between the ends: nothing of the first file
    // may count, however the build skips the bytes it never wrote.
    BuildFile(":020000041D20BD\n:04000000DEADBEEFC4\n");
    // The last byte lies at 0x9D4FFFFF, so the end is 0x9D500000, already a multiple of 4, and the
    // length is exactly the window's 0x500000 bytes.
    const Built b = BuildFile(":020000041D00DD\n:0100000011EE\n:020000041D4F8E\n:01FFFF0022DF\n");
    ASSERT_EQ(b.start, FLASH_WINDOW_BASE);
    ASSERT_EQ(b.length, FLASH_WINDOW_SIZE);
    Bytes expected(FLASH_WINDOW_SIZE, 0xFF);
    expected.front() = 0x11;
    expected[FLASH_WINDOW_SIZE - 1] = 0x22;
    EXPECT_EQ(b.crc, CrcOf(expected));
    const auto image = FlashImage();
    // Given both ends of both ranges, std::equal also compares the sizes, so an image of another
    // size fails instead of being read past its end.
    EXPECT_TRUE(std::equal(image.begin(), image.end(), expected.begin(), expected.end()));
}

TEST(BuildImage, NoFileOpenGivesTheEmptyRange) {
    CHexImage image;
    const Built b = Build(image);
    EXPECT_EQ(b.start, 0xFFFFFFFCu);
    EXPECT_EQ(b.length, 4u);
    EXPECT_EQ(b.crc, CrcOf({0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST(BuildImage, RangeSpanningFromBelowTheWindowIntoIt) {
    // Segment data at 0x80100000 and window data at 0x9D000000: the CRC covers
    // about 470 MiB, nearly all outside the image, and must not read past it.
    const Built b = BuildFile(":020000021000EC\n:0100000055AA\n:020000041D00DD\n:0100000077AA\n");
    EXPECT_EQ(b.start, 0x80100000u);
    EXPECT_EQ(b.length, 0x9D000002u - 0x80100000u);
    // The 0x1CF00000 bytes below the window are folded in as a run of 0xFF, without a buffer of
    // that size. The 0x55 at 0x80100000 lies outside the image and so counts as 0xFF as well. The
    // two window bytes are then added to the running CRC, the second being the padding that makes
    // the end even.
    const std::uint16_t below = Crc16Repeat(0, 0xFF, FLASH_WINDOW_BASE - 0x80100000u);
    const Bytes inside{0x77, 0xFF};
    EXPECT_EQ(b.crc, Crc16Update(below, inside.data(), inside.size()));
}

}  // namespace
}  // namespace quillon
