#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "hex/hex_image.h"
#include "platform/virtual/recording_file_chooser.h"
#include "support/temp_file.h"

namespace quillon {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::TempFile;

constexpr const char* kThreeRecords = ":020000041D00DD\r\n:0100000055AA\r\n:00000001FF\r\n";

// Every record up to the first 0, as the callers read them.
std::vector<Bytes> ReadAll(CHexImage& image, std::size_t capacity = MAX_RECORD_BYTES) {
    std::vector<Bytes> records;
    Bytes area(capacity);
    while (std::uint16_t n = image.ReadRecord(area.data(), capacity)) {
        records.emplace_back(area.begin(), area.begin() + n);
    }
    return records;
}

TEST(HexRecords, ReadsTheRecordsOfAFile) {
    TempFile file(kThreeRecords);
    CHexImage image;
    ASSERT_TRUE(image.OpenPath(file.Path()));
    EXPECT_EQ(image.LineCount(), 4);

    Bytes area(64);
    EXPECT_EQ(image.ReadRecord(area.data(), area.size()), 0) << "counting left the file at its end";
    ASSERT_TRUE(image.Rewind());
    const std::vector<Bytes> expected = {
        {0x02, 0x00, 0x00, 0x04, 0x1D, 0x00, 0xDD},
        {0x01, 0x00, 0x00, 0x00, 0x55, 0xAA},
        {0x00, 0x00, 0x00, 0x01, 0xFF},
    };
    EXPECT_EQ(ReadAll(image), expected);
    EXPECT_EQ(image.RecordsRead(), 3);

    // Going round again gives the same records and restarts the counter.
    ASSERT_TRUE(image.Rewind());
    EXPECT_EQ(image.RecordsRead(), 0);
    EXPECT_EQ(ReadAll(image), expected);
}

TEST(HexRecords, LineCount) {
    const std::string longLine = ":" + std::string(600, '0');  // 601 characters: 3 pieces of 254
    struct Case {
        const char* what;
        std::string contents;
        std::int32_t lines;
    } cases[] = {
        {"CR LF after every line", kThreeRecords, 4},
        {"no line end after the last line", ":020000041D00DD\r\n:0100000055AA\r\n:00000001FF", 3},
        {"LF alone", ":020000041D00DD\n:0100000055AA\n:00000001FF\n", 4},
        {"empty file", "", 1},
        {"one long line", longLine + "\n", 3 + 1},
        {"253 characters", std::string(253, 'A') + "\n", 2},
        {"254 characters", std::string(254, 'A') + "\n", 3},
    };
    for (const Case& c : cases) {
        TempFile file(c.contents);
        CHexImage image;
        ASSERT_TRUE(image.OpenPath(file.Path())) << c.what;
        EXPECT_EQ(image.LineCount(), c.lines) << c.what;
    }
}

TEST(HexRecords, LineEndsAndDigitCaseGiveTheSameRecords) {
    const char* variants[] = {
        ":0100000055AA\r\n:02000000abCD84\r\n",
        ":0100000055AA\n:02000000ABCD84\n",
        ":0100000055aa\n:02000000AbcD84",
    };
    const std::vector<Bytes> expected = {{0x01, 0x00, 0x00, 0x00, 0x55, 0xAA},
                                         {0x02, 0x00, 0x00, 0x00, 0xAB, 0xCD, 0x84}};
    for (const char* contents : variants) {
        TempFile file(contents);
        CHexImage image;
        ASSERT_TRUE(image.OpenPath(file.Path()));
        ASSERT_TRUE(image.Rewind());
        EXPECT_EQ(ReadAll(image), expected) << contents;
    }
}

TEST(HexRecords, LinesThatAreNotRecords) {
    // Each line below is rejected: ReadRecord gives 0, the counter stays, and
    // the next call reads the record after it.
    const char* rejected[] = {
        "",                // empty line
        ":",               // colon alone
        ":0",              // odd number of digits
        "0100000055AA",    // no colon
        " :0100000055AA",  // leading space
        ":0100000055AA ",  // trailing space makes the count odd
    };
    for (const char* line : rejected) {
        TempFile file(std::string(":0100000055AA\n") + line + "\n:00000001FF\n");
        CHexImage image;
        ASSERT_TRUE(image.OpenPath(file.Path()));
        ASSERT_TRUE(image.Rewind());
        Bytes area(64);
        EXPECT_EQ(image.ReadRecord(area.data(), area.size()), 6) << '"' << line << '"';
        EXPECT_EQ(image.ReadRecord(area.data(), area.size()), 0) << '"' << line << '"';
        EXPECT_EQ(image.RecordsRead(), 1) << '"' << line << '"';
        EXPECT_EQ(image.ReadRecord(area.data(), area.size()), 5) << '"' << line << '"';
    }
}

TEST(HexRecords, RecordsAreDeliveredAsTheyStand) {
    // Wrong checksum, byte count that disagrees with the line, non-hex pairs:
    // the line's length decides the record's, and a bad pair reads as 0.
    TempFile file(":0100000055AB\n:05000000AA\n:01000000G5zz\n");
    CHexImage image;
    ASSERT_TRUE(image.OpenPath(file.Path()));
    ASSERT_TRUE(image.Rewind());
    const std::vector<Bytes> expected = {{0x01, 0x00, 0x00, 0x00, 0x55, 0xAB},
                                         {0x05, 0x00, 0x00, 0x00, 0xAA},
                                         {0x01, 0x00, 0x00, 0x00, 0x00, 0x00}};
    EXPECT_EQ(ReadAll(image), expected);
}

TEST(HexRecords, CapacityAndOverlongLines) {
    // A record longer than the caller's area is rejected whole, and consumed;
    // nothing is written past the area.
    TempFile file(":0100000055AA\n:02000000AABB99\n:00000001FF\n");
    CHexImage image;
    ASSERT_TRUE(image.OpenPath(file.Path()));
    ASSERT_TRUE(image.Rewind());
    Bytes area(8, 0xEE);
    EXPECT_EQ(image.ReadRecord(area.data(), 6), 6);
    EXPECT_EQ(image.ReadRecord(area.data(), 6), 0);
    EXPECT_EQ(area[6], 0xEE);
    EXPECT_EQ(Bytes(area.begin(), area.begin() + 6), (Bytes{0x01, 0x00, 0x00, 0x00, 0x55, 0xAA}));
    EXPECT_EQ(image.ReadRecord(area.data(), 6), 5);

    // A line of 1001 characters is read as 999 (499 bytes) and then the rest,
    // which lacks the colon.
    TempFile longFile(":" + std::string(1000, '1') + "\n:00000001FF\n");
    ASSERT_TRUE(image.OpenPath(longFile.Path()));
    ASSERT_TRUE(image.Rewind());
    Bytes big(MAX_RECORD_BYTES);
    EXPECT_EQ(image.ReadRecord(big.data(), big.size()), MAX_RECORD_BYTES);
    EXPECT_EQ(big.back(), 0x11);
    EXPECT_EQ(image.ReadRecord(big.data(), big.size()), 0);
    EXPECT_EQ(image.ReadRecord(big.data(), big.size()), 5);
}

TEST(HexRecords, OpenAndChoose) {
    TempFile file(kThreeRecords);
    CHexImage image;
    Bytes area(64);
    EXPECT_FALSE(image.Rewind()) << "no file yet";
    EXPECT_EQ(image.ReadRecord(area.data(), area.size()), 0);

    platform::RecordingFileChooser chooser;
    chooser.Confirm(file.Path());
    const auto chosen = CHexImage::ChooseHexFile();
    ASSERT_TRUE(chosen);
    EXPECT_EQ(*chosen, file.Path());
    ASSERT_EQ(chooser.Requests().size(), 1u);
    ASSERT_EQ(chooser.Requests()[0].filters.size(), 1u);
    EXPECT_EQ(chooser.Requests()[0].filters[0].description, "Hex File (*.hex)");
    EXPECT_EQ(chooser.Requests()[0].filters[0].pattern, "*.hex");
    ASSERT_TRUE(image.OpenPath(*chosen));

    // A cancelled dialog changes nothing: the open file goes on working.
    chooser.Cancel();
    EXPECT_FALSE(CHexImage::ChooseHexFile());
    ASSERT_TRUE(image.Rewind());
    EXPECT_EQ(image.ReadRecord(area.data(), area.size()), 7);

    // A failed open leaves no file open, and says why.
    const std::string missing = file.Path() + ".missing";
    EXPECT_FALSE(image.OpenPath(missing));
    EXPECT_EQ(image.Path(), missing);
    EXPECT_EQ(image.OpenError(), ENOENT);
    EXPECT_FALSE(image.Rewind());
    EXPECT_EQ(image.ReadRecord(area.data(), area.size()), 0);

    // A directory opens on some systems but cannot be read; it must not hang the count.
    EXPECT_FALSE(image.OpenPath(std::filesystem::temp_directory_path().string()));
    EXPECT_NE(image.OpenError(), 0);
    EXPECT_FALSE(image.IsOpen());
}

TEST(HexRecords, HexToBytes) {
    Bytes out(8, 0xEE);
    EXPECT_EQ(CHexImage::HexToBytes("00FFa5", out.data()), 3);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), (Bytes{0x00, 0xFF, 0xA5, 0xEE}));
    EXPECT_EQ(CHexImage::HexToBytes("123", out.data()), 1) << "a trailing odd digit is ignored";
    EXPECT_EQ(out[1], 0xFF) << "nothing written past the last pair";
    EXPECT_EQ(CHexImage::HexToBytes("", out.data()), 0);
}

}  // namespace
}  // namespace quillon
