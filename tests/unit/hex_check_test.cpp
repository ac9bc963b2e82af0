// The HEX check behind quillon-cli check and the window's Program: what it
// finds in a file, and that its view of the programming pass is the engine's own.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "hex/hex_check.h"
#include "platform/file_chooser.h"
#include "protocol/boot_protocol.h"
#include "support/hex_text.h"
#include "support/temp_file.h"

namespace quillon {
namespace {

const std::string kLinear = ":020000041D00DD\n";
// One data byte, 0x55, at offset 0x0013. The checksum is the two's complement of the sum of the
// other bytes: 0x01 + 0x13 + 0x55 = 0x69, and 0x100 - 0x69 = 0x97. The bad-checksum cases are this
// line with 0x96 at its end.
const std::string kByte = ":010013005597\n";
const std::string kEnd = ":00000001FF\n";
// Two lines, not one: an address record for 0x1FC0 and one data byte at 0x1FC00000, the device's
// 0x9FC00000. A finding about the data is therefore one line below where this text starts.
const std::string kBootFlash = ":020000041FC01B\n:0100000055AA\n";

// A record of the largest data size a one-byte count can state. It is 260 bytes long with count,
// address, type and checksum, so it takes a chunk past the 256 bytes it is filled to. After
// kLinear the body is 1 + 7 + 260 = 268 bytes, the chunk is closed, and the next line starts a new
// one. With kByte in its place the body is only 14 bytes and the next line still falls inside the
// chunk.
std::string BigRecord(std::uint16_t address) {
    return test::HexLine(0, address, std::vector<std::uint8_t>(255, 0x5A), false);
}

// The address record for any upper half, high byte first as the format has it. Linear(0x1D50)
// moves the data to 0x1D500000, the first address past the program flash: the device's view sets
// the top bit, giving 0x9D500000, and the flash ends at 0x9D4FFFFF.
std::string Linear(std::uint16_t upper) {
    return test::HexLine(
        4, 0, {static_cast<std::uint8_t>(upper >> 8), static_cast<std::uint8_t>(upper)}, false);
}

// NOT_ALL_VERIFIED is a file that is accepted although part of its data, the boot flash, is left
// out of the verification. Only damage makes a file REFUSED; a mere note, such as a record after
// the end, leaves it WHOLE.
enum class Verdict { WHOLE, NOT_ALL_VERIFIED, REFUSED };

// Damage has to be asked for first. Whole() is false both for a damaged file and for one with boot
// flash data, so on its own it can't tell a refusal from an incomplete verification.
Verdict VerdictOf(const HexCheck& check) {
    if (check.FirstDamage() != nullptr) {
        return Verdict::REFUSED;
    }
    return check.Whole() ? Verdict::WHOLE : Verdict::NOT_ALL_VERIFIED;
}

// The one table of damaged files, with the nearest files that are not. The
// window, crc, flash and verify all refuse by FirstDamage(), and the window
// names its line, so the line asked of a refused file is that of its first
// damage.
TEST(HexCheck, DamagedFiles) {
    using S = HexSubject;
    // Some literals in the rows are split on purpose. A hex escape takes in every hex digit that
    // follows, so "\xE9" and "7" written together would be one escape, and "\0" before "13" would
    // become the octal "\013". For the segment row, 0x1000 shifted by 4 bits gives the file's
    // 0x00010000, while the device's shift of 8 gives 0x00100000, seen as 0x80100000.
    const struct {
        const char* what;
        // A std::string, since two rows hold NUL bytes. These are built with an explicit length,
        // 15 and 14 characters; without it the text would end at the first NUL and the case would
        // test a shorter file.
        std::string text;
        Verdict verdict;
        std::int32_t line;  // of the expected finding; -1: none expected
        // Not looked at in rows whose line is -1; the value there only fills the place.
        HexSubject subject;
        // A part of the finding's text, found anywhere in it, so that a row pins the facts that
        // matter and not the whole sentence.
        const char* says;
    } cases[] = {
        {"good", kLinear + kByte + kEnd, Verdict::WHOLE, -1, S::NOT_A_RECORD, ""},
        {"trailing blank line", kLinear + kByte + kEnd + "\n", Verdict::WHOLE, -1, S::NOT_A_RECORD,
         ""},
        {"last line without a line end", kLinear + kByte + ":00000001FF", Verdict::WHOLE, -1,
         S::NOT_A_RECORD, ""},
        {"record after the end", kLinear + kEnd + kLinear + kByte, Verdict::WHOLE, 3,
         S::AFTER_END_OF_FILE, "after the end-of-file record of line 2"},
        {"data record without data", kLinear + ":00001000F0\n" + kByte + kEnd, Verdict::WHOLE, 2,
         S::EMPTY_DATA, "without data at 0x1D000010 (the device's 0x9D000010)"},
        {"boot flash", kLinear + kByte + kBootFlash + kEnd, Verdict::NOT_ALL_VERIFIED, 4,
         S::BOOT_FLASH,
         "data at 0x1FC00000..0x1FC00000 (the device's 0x9FC00000..0x9FC00000), at or above "
         "0x9FC00000 (boot flash, configuration words): the verification leaves it out"},
        {"bad checksum", kLinear + ":010013005596\n" + kEnd, Verdict::REFUSED, 2, S::CHECKSUM,
         "checksum 0x96, the record's bytes call for 0x97"},
        {"byte count", kLinear + ":020013005596\n" + kEnd, Verdict::REFUSED, 2, S::BYTE_COUNT,
         "the byte count says 2, the line carries 1"},
        {"not a digit", kLinear + ":0100130055G7\n" + kEnd, Verdict::REFUSED, 2, S::NOT_A_DIGIT,
         "'G' at column 12 is not a hex digit"},
        {"a byte that is not ASCII",
         kLinear +
             ":0100130055\xE9"
             "7\n" +
             kEnd,
         Verdict::REFUSED, 2, S::NOT_A_DIGIT, "byte 0xE9 at column 12 is not a hex digit"},
        {"NUL byte",
         kLinear +
             std::string(":0100\0"
                         "13005597\n",
                         15) +
             kEnd,
         Verdict::REFUSED, 2, S::NUL_BYTE, "NUL byte at column 6"},
        {"5000 characters", kLinear + ":" + std::string(4999, '0') + "\n" + kByte + kEnd,
         Verdict::REFUSED, 2, S::LONG_LINE, "5000 characters"},
        {"empty line mid-chunk", kLinear + kByte + "\n" + kByte + kEnd, Verdict::REFUSED, 3,
         S::VERIFICATION_STOPS,
         "verification would stop here; 2 records after it would be programmed"},
        {"empty line at a chunk's start", kLinear + BigRecord(0x100) + "\n" + kByte + kEnd,
         Verdict::REFUSED, 3, S::PASS_ENDS, "the programming pass would end here; the 2 records"},
        {"byte-order mark", "\xEF\xBB\xBF" + kLinear + kByte + kEnd, Verdict::REFUSED, 1,
         S::BYTE_ORDER_MARK, "a UTF-8 byte-order mark makes this line no record"},
        {"byte-order mark of a second file",
         kLinear + kByte + "\xEF\xBB\xBF" + kLinear + kByte + kEnd, Verdict::REFUSED, 3,
         S::BYTE_ORDER_MARK, "byte-order mark makes this line"},
        {"byte-order mark inside a record",
         kLinear +
             ":010013005597\xEF\xBB\xBF"
             "0\n" +
             kEnd,
         Verdict::REFUSED, 2, S::BYTE_ORDER_MARK, "a UTF-8 byte-order mark at column 14"},
        {"short record", kLinear + ":0100\n" + kByte + kEnd, Verdict::REFUSED, 2, S::SHORT_RECORD,
         "only 2 bytes"},
        {"address record of 3 bytes", test::HexLine(4, 0, {0x1D, 0x00, 0x00}, false) + kByte + kEnd,
         Verdict::REFUSED, 1, S::ADDRESS_RECORD_SIZE, "this one says 3"},
        {"record type 6", kLinear + test::HexLine(6, 0, {}, false) + kByte + kEnd, Verdict::REFUSED,
         2, S::RECORD_TYPE, "record type 6 is not"},
        {"cut short", kLinear + kByte, Verdict::REFUSED, 2, S::NO_END_OF_FILE,
         "the file ends at line 2 without an end-of-file record"},
        {"cut short, then a blank line", kLinear + kByte + kByte + "\n", Verdict::REFUSED, 4,
         S::NO_END_OF_FILE, "the file ends at line 4 without an end-of-file record"},
        {"only data at the window's end",
         Linear(0x1D50) + test::HexLine(0, 0, {0x55}, false) + kEnd, Verdict::REFUSED, 2,
         S::OUTSIDE_FLASH,
         "data at 0x1D500000..0x1D500000 (the device's 0x9D500000..0x9D500000) lies outside the "
         "device's program flash 0x9D000000..0x9D4FFFFF"},
        // Named as the file and its map give them, so that they can be found
        // there; the device's view only where it differs.
        {"data for another device", Linear(0x0800) + test::HexLine(0, 0x0100, {1, 2}, false) + kEnd,
         Verdict::REFUSED, 2, S::OUTSIDE_FLASH,
         "data at 0x08000100..0x08000101 (the device's 0x88000100..0x88000101) lies outside the "
         "device's program flash 0x9D000000..0x9D4FFFFF"},
        {"data past the window, at the device's own addresses",
         Linear(0x9D50) + test::HexLine(0, 0, {0x55}, false) + kEnd, Verdict::REFUSED, 2,
         S::OUTSIDE_FLASH,
         "data at 0x9D500000..0x9D500000 lies outside the device's program flash "
         "0x9D000000..0x9D4FFFFF"},
        {"data across the window's end",
         Linear(0x1D4F) + test::HexLine(0, 0xFFFE, {1, 2, 3, 4}, false) + kEnd, Verdict::REFUSED, 2,
         S::OUTSIDE_FLASH,
         "data at 0x1D4FFFFE..0x1D500001 (the device's 0x9D4FFFFE..0x9D500001) lies outside"},
        {"data below the window", Linear(0x0000) + test::HexLine(0, 0x10, {1}, false) + kEnd,
         Verdict::REFUSED, 2, S::OUTSIDE_FLASH,
         "data at 0x00000010..0x00000010 (the device's 0x80000010..0x80000010) lies outside"},
        {"data after an extended segment address", ":020000021000EC\n:0100000055AA\n" + kEnd,
         Verdict::REFUSED, 2, S::OUTSIDE_FLASH,
         "data at 0x00010000..0x00010000 (the device's 0x80100000..0x80100000: it shifts the "
         "extended segment address of line 1 by 8 bits, not 4) lies outside the device's "
         "program flash 0x9D000000..0x9D4FFFFF"},
        {"no data, below the window", Linear(0x0000) + ":0000000000\n" + kLinear + kByte + kEnd,
         Verdict::REFUSED, 2, S::OUTSIDE_FLASH,
         "without data at 0x00000000 (the device's 0x80000000), outside"},
        {"only the end record", kEnd, Verdict::REFUSED, 0, S::NO_DATA, "no data record"},
        {"only boot flash", kBootFlash + kEnd, Verdict::REFUSED, 0, S::NO_DATA, "no data record"},
        {"text", "this is not a HEX file\n", Verdict::REFUSED, 0, S::NO_RECORD, "no record"},
        {"empty file", "", Verdict::REFUSED, 0, S::NO_RECORD, "no record"},
        {"binary",
         std::string("\x7f"
                     "ELF\x02\x01\x01\0\0\0\n\xff\xfe:",
                     14),
         Verdict::REFUSED, 1, S::NUL_BYTE, "a NUL byte at column 8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const test::TempFile file(c.text);
        const HexCheck check = CheckHexFile(file.Path());
        // An ASSERT leaves the test function, so a file that can't be opened ends the whole table
        // and not just its own row.
        ASSERT_TRUE(check.opened);
        // The two entry points must find the same number of things in a file; only the number is
        // compared here, and the details are checked on CheckHexFile()'s result.
        EXPECT_EQ(CheckHexText(file.Path()).findings.size(), check.findings.size());
        EXPECT_EQ(VerdictOf(check), c.verdict);
        // Asked only of accepted files: data left out of the verification is exactly what
        // separates NOT_ALL_VERIFIED from WHOLE. A refused file may hold boot flash data too, as
        // the row with nothing else does.
        if (c.verdict != Verdict::REFUSED) {
            EXPECT_EQ(check.unverifiedBytes > 0, c.verdict == Verdict::NOT_ALL_VERIFIED);
        }
        if (c.verdict == Verdict::REFUSED) {
            const HexFinding* damage = check.FirstDamage();
            // The pointer is null when nothing is damaged. Recording the failure and going on,
            // rather than asserting, keeps the null from being used below and still lets the
            // remaining rows run.
            if (damage == nullptr) {
                ADD_FAILURE() << "not refused";
                continue;
            }
            EXPECT_EQ(damage->line, c.line) << damage->text;
            EXPECT_EQ(damage->subject, c.subject) << damage->text;
            EXPECT_NE(damage->text.find(c.says), std::string::npos) << damage->text;
            // A refused file is never sent: nothing may say what the device gets of it.
            for (const HexFinding& f : check.findings) {
                // The search is for plain substrings in all the findings, not just in the first
                // damage. "would be programmed" and "the programming pass" get through, because
                // neither contains "programs"; a new wording for a damage finding has to keep
                // clear of these four.
                for (const char* sent : {"unchanged", "as it is", "sends", "programs"}) {
                    EXPECT_EQ(f.text.find(sent), std::string::npos) << f.text;
                }
            }
            continue;
        }
        // Rows without an expected finding must have none at all, notes included. The streamed
        // text is evaluated only when the expectation fails, and then there is a first finding to
        // print.
        if (c.line < 0) {
            EXPECT_TRUE(check.findings.empty()) << check.findings[0].text;
            continue;
        }
        // An accepted file has no first damage to ask for, so the finding is looked for in the
        // whole list. Line, subject and text must all match in one finding; three findings that
        // match one each don't count.
        const auto said =
            std::find_if(check.findings.begin(), check.findings.end(), [&](const HexFinding& f) {
                return f.line == c.line && f.subject == c.subject &&
                       f.text.find(c.says) != std::string::npos;
            });
        EXPECT_NE(said, check.findings.end())
            << "first finding: " << (check.findings.empty() ? "" : check.findings[0].text);
    }
}

// An address record cut short takes its missing byte as 0, in the check as in
// the image build: the check names the addresses the device is verified at,
// beside the file's.
TEST(HexCheck, AddressesOfAShortAddressRecordAreTheBuilds) {
    using S = HexSubject;
    // The missing low byte counts as 0, so the value A0 gives an upper half of 0xA000 and data at
    // 0xA0000000. That already has its top bit set, hence no second address in the text. 1F gives
    // 0x1F000000, the device's 0x9F000000: past the program flash but below the boot flash limit
    // 0x9FC00000, so it is outside flash and not boot flash.
    const struct {
        const char* what;
        std::string record;  // 5 bytes: count, address, type and one byte of the value
        HexSubject subject;
        const char* says;
        // Boot flash data is not counted as a data record, so the first row has only kByte. The
        // other two rows count the record at the wrong address as well.
        std::int32_t dataRecords;
    } cases[] = {
        {"linear 0xA0", ":02000004A0\n", S::BOOT_FLASH,
         "data at 0xA0000000..0xA0000000, at or above", 1},
        {"linear 0x1F", ":020000041F\n", S::OUTSIDE_FLASH,
         "data at 0x1F000000..0x1F000000 (the device's 0x9F000000..0x9F000000) lies", 2},
        {"segment 0x10", ":0200000210\n", S::OUTSIDE_FLASH,
         "data at 0x00010000..0x00010000 (the device's 0x80100000..0x80100000: it shifts the "
         "extended segment address of line 3",
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string text = kLinear + kByte;
        text += c.record;
        text += ":0100000055AA\n";
        text += kEnd;
        const test::TempFile file(text);
        const HexCheck check = CheckHexFile(file.Path());
        ASSERT_TRUE(check.opened);
        const auto said =
            std::find_if(check.findings.begin(), check.findings.end(), [&](const HexFinding& f) {
                return f.line == 4 && f.subject == c.subject &&
                       f.text.find(c.says) != std::string::npos;
            });
        EXPECT_NE(said, check.findings.end()) << check.findings.back().text;
        EXPECT_EQ(check.dataRecords, c.dataRecords);
    }
}

// Findings about one subject make one group, whatever lies between them,
// with the lines and addresses they span; the data the verification leaves
// out is counted for the warning of flash and verify.
TEST(HexCheck, GroupsFindingsBySubject) {
    const std::string text =
        kLinear + ":010013005596\n" + ":020000041FC01B\n" +
        test::HexLine(0, 0x0000, {1, 2}, false) + test::HexLine(0, 0x0010, {3}, false) +
        test::HexLine(0, 0x2FF0, {4, 5, 6, 7}, false) + kLinear + ":010014005595\n" + kEnd;
    const test::TempFile file(text);
    const HexCheck check = CheckHexText(file.Path());
    ASSERT_TRUE(check.opened);
    ASSERT_EQ(check.groups.size(), 2u);
    const HexFindingGroup& sums = check.groups[0];
    EXPECT_EQ(sums.subject, HexSubject::CHECKSUM);
    EXPECT_EQ(sums.kind, HexFindingKind::DAMAGE);
    EXPECT_EQ(sums.count, 2u);
    EXPECT_EQ(sums.firstLine, 2);
    EXPECT_EQ(sums.lastLine, 8);
    // A bad checksum says nothing about addresses, so the group has no span; a group's address
    // fields are read only where addressed is set.
    EXPECT_FALSE(sums.addressed);
    EXPECT_NE(sums.firstText.find("checksum 0x96"), std::string::npos) << sums.firstText;
    const HexFindingGroup& boot = check.groups[1];
    EXPECT_EQ(boot.subject, HexSubject::BOOT_FLASH);
    EXPECT_EQ(boot.kind, HexFindingKind::LAYOUT);
    EXPECT_EQ(boot.count, 3u);
    EXPECT_EQ(boot.firstLine, 4);
    EXPECT_EQ(boot.lastLine, 6);
    ASSERT_TRUE(boot.addressed);
    EXPECT_EQ(boot.lowAddress, 0x9FC00000u);
    // A group's high address is that of the last byte, inclusive: four bytes from 0x2FF0 end at
    // 0x2FF3.
    EXPECT_EQ(boot.highAddress, 0x9FC02FF3u);
    EXPECT_EQ(boot.fileLowAddress, 0x1FC00000u);
    EXPECT_EQ(boot.fileHighAddress, 0x1FC02FF3u);
    // Counts the bytes of the three records, 2 + 1 + 4, and not the gaps between them, although
    // the span from low to high covers those too.
    EXPECT_EQ(check.unverifiedBytes, 7u);
    EXPECT_EQ(check.unverifiedLow, 0x9FC00000u);
    // Unlike the group's high address, this one is exclusive, one past the last byte: 0x2FF4 here
    // against 0x2FF3 above. Code that takes one for the other is off by a byte.
    EXPECT_EQ(check.unverifiedHigh, 0x9FC02FF4u);

    const test::TempFile good(kLinear + kByte + kEnd);
    const HexCheck whole = CheckHexText(good.Path());
    EXPECT_TRUE(whole.groups.empty());
    EXPECT_EQ(whole.unverifiedBytes, 0u);
    EXPECT_EQ(whole.unverifiedLow, 0u);
    EXPECT_EQ(whole.unverifiedHigh, 0u);
}

// Real application images, read where the build found them or from
// QUILLON_REALHEX_DIR: the linkers' boot flash and configuration words are no
// reason to refuse.
TEST(HexCheck, RealImagesAreProgrammed) {
    const char* named = std::getenv("QUILLON_REALHEX_DIR");
    // The environment goes before the directory set by the build. The null test is needed because
    // a std::string can't be made from a null pointer.
    const std::string directory = named != nullptr ? named : QUILLON_REALHEX_DEFAULT_DIR;
    // A machine without the images skips the test. A directory that is there but holds no image
    // fails it at the end, so a wrong path to an existing directory doesn't pass unnoticed.
    if (!std::filesystem::is_directory(directory)) {
        GTEST_SKIP() << "no real images in " << directory << "; set QUILLON_REALHEX_DIR";
    }
    int images = 0;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        // The comparison is case-sensitive: a file ending in ".HEX" is passed over and not
        // counted.
        if (entry.path().extension() != ".hex") {
            continue;
        }
        ++images;
        SCOPED_TRACE(entry.path().filename().string());
        const HexCheck check = CheckHexFile(entry.path().string());
        ASSERT_TRUE(check.opened);
        if (const HexFinding* damage = check.FirstDamage()) {
            ADD_FAILURE() << "refused: line " << damage->line << ": " << damage->text;
        }
        // This equality holds for images without damage; a damaged one is not whole either,
        // whatever its count of unverified bytes.
        EXPECT_EQ(check.Whole(), check.unverifiedBytes == 0);
        if (check.unverifiedBytes > 0) {
            EXPECT_GE(check.unverifiedLow, FLASH_ADDRESS_LIMIT);
            // Strictly greater, because the high end is exclusive: a single byte left out already
            // gives low + 1.
            EXPECT_GT(check.unverifiedHigh, check.unverifiedLow);
        }
    }
    EXPECT_GT(images, 0);
}

// Good records, LF and CRLF lines mixed, making exactly `size` characters.
std::string RecordsOfSize(std::size_t size) {
    // These 16 characters count towards the size. The caller must ask for at least 12 more, the
    // shortest line add() can make, since the subtractions below are unsigned and would wrap. The
    // address can't wrap at the sizes used here: a full 64 KiB of text carries under 24,000 data
    // bytes.
    std::string text = kLinear;
    std::uint16_t address = 0;
    const auto add = [&](std::size_t count, bool crlf) {
        std::string line = test::HexLine(0, address, std::vector<std::uint8_t>(count, 0xA5), false);
        if (!crlf) {
            // HexLine() ends its line with CRLF; this takes out the CR, the last character but
            // one, and leaves the LF.
            line.erase(line.size() - 2, 1);
        }
        text += line;
        address = static_cast<std::uint16_t>(address + count);
    };
    // Stopping below 104 leaves a gap of 60 to 103 characters, which a single record of 24 to 45
    // data bytes always fills. For 65536 characters, 1487 lines of 44 follow the first 16, leaving
    // 92.
    while (size - text.size() >= 104) {
        add(16, false);  // 44 characters
    }
    // 12 + 2n characters with LF, 13 + 2n with CRLF.
    const std::size_t gap = size - text.size();
    // A line with LF has an even length and one with CRLF an odd length, so the gap's parity picks
    // the line end. A gap of 92 takes 40 bytes with LF; one of 93 takes 40 with CRLF.
    add(gap % 2 == 0 ? (gap - 12) / 2 : (gap - 13) / 2, gap % 2 != 0);
    return text;
}

// The check reads the file in blocks of 64 KiB and the loader's 999-character
// pieces; a line, a line end or a long line cut by either reads as a whole.
TEST(HexCheck, LinesAcrossReadBlocks) {
    constexpr std::size_t kBlock = std::size_t{1} << 16;
    const std::string crlfByte = ":010013005597\r\n";
    const std::string longLine = std::string(":").append(4999, '0') + "\n";
    const struct {
        const char* what;
        std::string tail;  // after good records that fill the first block but `before` characters
        // How far into the tail the block ends. For a CRLF line of 15 characters, 13 cuts before
        // the CR, 14 between CR and LF, 15 right after the line and 16 after the next line's
        // colon; 0 starts the tail on the new block. The long lines add cuts at or next to the
        // 999-character pieces, such as 1013 = 14 + 999.
        std::vector<std::size_t> before;
        // A last line without a line end counts as a line.
        std::int32_t tailLines;
        std::int32_t line;  // in the tail, of the expected finding; 0: none expected
        const char* says;
    } cases[] = {
        {"CRLF lines at every cut",
         crlfByte + crlfByte + kEnd,
         {0, 1, 5, 13, 14, 15, 16},
         3,
         0,
         ""},
        {"LF lines at every cut", kByte + kByte + kEnd, {0, 1, 5, 12, 13, 14}, 3, 0, ""},
        {"last line without a line end", kByte + ":00000001FF", {1, 5, 13, 14, 24}, 2, 0, ""},
        {"5000 characters",
         longLine + kByte + kEnd,
         {0, 1, 500, 999, 1000, 4999, 5000},
         3,
         1,
         "5000 characters"},
        {"3000 characters, last, without a line end",
         kByte + ":" + std::string(2999, '0'),
         {0, 1, 14, 1013, 3013},
         2,
         2,
         "3000 characters"},
        {"998 characters and CRLF: the LF is a piece of its own",
         std::string(":").append(997, '0') + "\r\n" + kEnd,
         {0, 998, 999, 1000},
         2,
         1,
         "998 characters"},
    };
    for (const auto& c : cases) {
        for (const std::size_t before : c.before) {
            const std::string head = RecordsOfSize(kBlock - before);
            // The case rests on this: with a head one character off, the cut would fall elsewhere
            // in the tail and the test would pass without trying what it names.
            ASSERT_EQ(head.size(), kBlock - before);
            const test::TempFile file(head + c.tail);
            const HexCheck check = CheckHexText(file.Path());
            const std::string what =
                std::string(c.what) + ", " + std::to_string(before) + " characters before the cut";
            ASSERT_TRUE(check.opened) << what;
            const auto headLines =
                static_cast<std::int32_t>(std::count(head.begin(), head.end(), '\n'));
            // A cut line counted twice, or two lines run together at the cut, would show here even
            // where no finding comes of it.
            EXPECT_EQ(check.lines, headLines + c.tailLines) << what;
            if (c.line == 0) {
                EXPECT_TRUE(check.Whole()) << what << ": " << check.findings[0].text;
                EXPECT_EQ(check.FindingCount(), 0u) << what;
                continue;
            }
            // The pieces of a long line are also what the pass makes of them,
            // which depends on where its chunks fall; the head gives nothing.
            ASSERT_FALSE(check.findings.empty()) << what;
            EXPECT_GT(check.findings[0].line, headLines) << what << ": " << check.findings[0].text;
            const auto said = std::find_if(
                check.findings.begin(), check.findings.end(), [&](const HexFinding& f) {
                    return f.line == headLines + c.line && f.text.find(c.says) != std::string::npos;
                });
            EXPECT_NE(said, check.findings.end()) << what << ": " << check.findings[0].text;
        }
    }
}

// A file damaged on every line keeps the first findings of each kind, in
// file order, and counts them all; one that is told only once the whole file
// is read still takes its place among them.
TEST(HexCheck, KeepsTheFirstFindingsOfEachKind) {
    // More than the check keeps, so that the list is cut off while the counts go on.
    constexpr std::size_t kMany = HEX_FINDINGS_KEPT + 500;
    const auto repeat = [](const std::string& line) {
        std::string text;
        for (std::size_t i = 0; i < kMany; ++i) {
            text += line;
        }
        return text;
    };
    const struct {
        const char* what;
        std::string text;
        // Each text yields findings of one kind only, so the limit for that kind is also the
        // length of the whole list.
        HexFindingKind kind;
        std::int32_t firstLine;
        const char* firstSays;
    } cases[] = {
        {"bad checksums after an empty line that stops the verification",
         kLinear + kByte + "\n" + repeat(":010013005596\n") + kEnd, HexFindingKind::DAMAGE, 3,
         "verification would stop here"},
        {"data records without data", kLinear + repeat(":0000000000\n") + kEnd,
         HexFindingKind::NOTE, 2, "without data"},
        {"boot flash", kLinear + kByte + ":020000041FC01B\n" + repeat(":0100000055AA\n") + kEnd,
         HexFindingKind::LAYOUT, 4, "at or above 0x9FC00000"},
    };
    for (const auto& c : cases) {
        const test::TempFile file(c.text);
        const HexCheck check = CheckHexText(file.Path());
        ASSERT_TRUE(check.opened) << c.what;
        const std::size_t counted = c.kind == HexFindingKind::NOTE     ? check.notes
                                    : c.kind == HexFindingKind::LAYOUT ? check.layouts
                                                                       : check.damages;
        const std::size_t others = check.FindingCount() - counted;
        EXPECT_EQ(counted, c.kind == HexFindingKind::DAMAGE ? kMany + 1 : kMany) << c.what;
        EXPECT_EQ(others, 0u) << c.what;
        // The group counts them all, and spans them all.
        ASSERT_FALSE(check.groups.empty()) << c.what;
        // The damage case has two groups, the single stop and the repeated checksums; the largest
        // is the one whose count and span are known.
        const HexFindingGroup& most = *std::max_element(
            check.groups.begin(), check.groups.end(),
            [](const HexFindingGroup& a, const HexFindingGroup& b) { return a.count < b.count; });
        EXPECT_EQ(most.count, kMany) << c.what;
        EXPECT_EQ(most.lastLine - most.firstLine + 1, static_cast<std::int32_t>(kMany)) << c.what;
        ASSERT_EQ(check.findings.size(), HEX_FINDINGS_KEPT) << c.what;
        EXPECT_EQ(check.findings.front().line, c.firstLine) << c.what;
        EXPECT_NE(check.findings.front().text.find(c.firstSays), std::string::npos) << c.what;
        // The first lines with a finding, each once, in order.
        for (std::size_t i = 0; i < check.findings.size(); ++i) {
            EXPECT_EQ(check.findings[i].line, c.firstLine + static_cast<std::int32_t>(i)) << c.what;
        }
        EXPECT_EQ(check.Whole(), c.kind == HexFindingKind::NOTE) << c.what;
        // Compares addresses, not contents: the first damage is the very element at the front of
        // the list. For notes and layouts there is no damage, so the two differ.
        EXPECT_EQ(check.FirstDamage() == &check.findings.front(), c.kind == HexFindingKind::DAMAGE)
            << c.what;
    }
}

TEST(HexCheck, FilesThatDoNotOpen) {
    const HexCheck missing = CheckHexFile("/nonexistent/quillon.hex");
    EXPECT_FALSE(missing.opened);
    EXPECT_EQ(missing.openError, ENOENT);
    // On Linux a directory can be opened for reading and fails with EISDIR only when it is read,
    // so opening alone doesn't settle whether there is a file to check.
    const HexCheck directory = CheckHexFile("/tmp");
    EXPECT_FALSE(directory.opened);
    EXPECT_EQ(directory.openError, EISDIR);
}

// Random files with lines that are not records dropped in: the check's
// count of records and chunks is what the engine's pass sends, and its CRC
// the one the engine verifies.
TEST(HexCheck, PassAsTheEngineRunsIt) {
    // The seeds are fixed and also seed the generator for the dropped-in lines, so a failing seed
    // named in a message gives the same file again.
    for (unsigned seed = 1; seed <= 40; ++seed) {
        std::string text = test::RandomHexFile(seed, 60, 16);
        std::mt19937 rng(seed);
        for (int k = 0; k < 3; ++k) {
            // Looks for the next line end from a random place and inserts behind it, so the new
            // text is a line of its own and splits no record. Past the last line end nothing is
            // found and that round adds nothing.
            std::size_t at = text.find('\n', rng() % text.size());
            if (at != std::string::npos) {
                text.insert(at + 1, (rng() & 1) ? "\r\n" : "junk\n");
            }
        }
        // Every fourth seed starts with a record that passes a chunk's 256 bytes on its own. The
        // chunk still takes a second record after it, a rule the check's count of chunks has to
        // follow too.
        if (seed % 4 == 0) {
            text.insert(0, BigRecord(0));
        }
        const test::TempFile file(text);
        const HexCheck check = CheckHexFile(file.Path());

        // The chooser is shared by the whole process and this one refers to the loop's file, so
        // the previous one is put back as soon as the engine has opened it, before the file goes
        // away.
        const platform::FileChooser previous = platform::SetFileChooser(
            [&file](const platform::OpenFileRequest&) { return file.Path(); });
        CBootProtocol engine;
        ASSERT_TRUE(engine.OpenHexFile());
        platform::SetFileChooser(previous);
        std::int32_t chunks = 0;
        // No link is open and no worker runs: each call only builds the next chunk, and the first
        // one that can't be built ends the pass. The loop has to run to that end, as the count of
        // records read is compared with the check's total for the file.
        for (bool built = engine.SendRequest(CMD_PROGRAM, 3, 500); built;
             built = engine.SendNextProgramChunk()) {
            ++chunks;
        }
        EXPECT_EQ(check.chunks, chunks) << "seed " << seed;
        EXPECT_EQ(check.records, engine.HexFile().RecordsRead()) << "seed " << seed;
        // The check's range and CRC come from the same reading as its findings;
        // the verification's build reads the file again and must agree.
        EXPECT_EQ(engine.GetImageCrc(), check.crc) << "seed " << seed;
    }
}

}  // namespace
}  // namespace quillon
