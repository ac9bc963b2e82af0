// The HEX check behind quillon-cli check and the window's Program: what it
// finds in a file, and that its view of the programming pass is the engine's own.

#include <gtest/gtest.h>

#include <algorithm>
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
const std::string kByte = ":010013005597\n";
const std::string kEnd = ":00000001FF\n";

std::string BigRecord(std::uint16_t address) {
    return test::HexLine(0, address, std::vector<std::uint8_t>(255, 0x5A), false);
}

TEST(HexCheck, Findings) {
    const struct {
        const char* what;
        std::string text;
        bool whole;
        std::int32_t line;  // of the expected finding; -1: none expected
        HexFindingKind kind;
        const char* says;
    } cases[] = {
        {"good", kLinear + kByte + kEnd, true, -1, HexFindingKind::NOTE, ""},
        {"trailing blank line", kLinear + kByte + kEnd + "\n", true, -1, HexFindingKind::NOTE, ""},
        {"record after the end", kLinear + kEnd + kLinear + kByte, true, 3, HexFindingKind::NOTE,
         "after the end-of-file record of line 2"},
        {"bad checksum", kLinear + ":010013005596\n" + kEnd, false, 2, HexFindingKind::DAMAGE,
         "checksum 0x96, the record's bytes call for 0x97"},
        {"byte count", kLinear + ":020013005596\n" + kEnd, false, 2, HexFindingKind::DAMAGE,
         "the byte count says 2, the line carries 1"},
        {"not a digit", kLinear + ":0100130055G7\n" + kEnd, false, 2, HexFindingKind::DAMAGE,
         "'G' at column 12"},
        {"NUL byte",
         kLinear +
             std::string(":0100\0"
                         "13005597\n",
                         15) +
             kEnd,
         false, 2, HexFindingKind::DAMAGE, "NUL byte at column 6"},
        {"5000 characters", kLinear + ":" + std::string(4999, '0') + "\n" + kByte + kEnd, false, 2,
         HexFindingKind::DAMAGE, "5000 characters"},
        {"boot flash", kLinear + kByte + ":020000041FC01B\n:0100000055AA\n" + kEnd, false, 4,
         HexFindingKind::LAYOUT, "at or above 0x9FC00000"},
        {"below the window", ":020000021000EC\n:0100000055AA\n" + kEnd, false, 2,
         HexFindingKind::LAYOUT, "outside the image window"},
        {"empty line mid-chunk", kLinear + kByte + "\n" + kByte + kEnd, false, 3,
         HexFindingKind::DAMAGE, "verification stops here; 2 records after it are programmed"},
        {"empty line at a chunk's start", kLinear + BigRecord(0x100) + "\n" + kByte + kEnd, false,
         3, HexFindingKind::DAMAGE, "the programming pass ends here; the 2 records"},
        {"only the end record", kEnd, false, 0, HexFindingKind::DAMAGE, "no data record"},
        {"empty file", "", false, 0, HexFindingKind::DAMAGE, "no record"},
        {"binary",
         std::string("\x7f"
                     "ELF\x02\x01\x01\0\0\0\n\xff\xfe:",
                     14),
         false, 0, HexFindingKind::DAMAGE, "no record"},
    };
    for (const auto& c : cases) {
        const test::TempFile file(c.text);
        const HexCheck check = CheckHexFile(file.Path());
        ASSERT_TRUE(check.opened) << c.what;
        EXPECT_EQ(CheckHexText(file.Path()).findings.size(), check.findings.size()) << c.what;
        EXPECT_EQ(check.Whole(), c.whole) << c.what;
        EXPECT_EQ(check.FirstDamage() != nullptr, !c.whole && c.kind == HexFindingKind::DAMAGE)
            << c.what;
        if (c.line < 0) {
            EXPECT_TRUE(check.findings.empty()) << c.what << ": " << check.findings[0].text;
            continue;
        }
        bool found = false;
        for (const HexFinding& f : check.findings) {
            found = found || (f.line == c.line && f.kind == c.kind &&
                              f.text.find(c.says) != std::string::npos);
        }
        EXPECT_TRUE(found) << c.what << ": first finding: line "
                           << (check.findings.empty() ? -1 : check.findings[0].line) << " "
                           << (check.findings.empty() ? "" : check.findings[0].text);
    }
}

// Good records, LF and CRLF lines mixed, making exactly `size` characters.
std::string RecordsOfSize(std::size_t size) {
    std::string text = kLinear;
    std::uint16_t address = 0;
    const auto add = [&](std::size_t count, bool crlf) {
        std::string line = test::HexLine(0, address, std::vector<std::uint8_t>(count, 0xA5), false);
        if (!crlf) {
            line.erase(line.size() - 2, 1);
        }
        text += line;
        address = static_cast<std::uint16_t>(address + count);
    };
    while (size - text.size() >= 104) {
        add(16, false);  // 44 characters
    }
    // 12 + 2n characters with LF, 13 + 2n with CRLF.
    const std::size_t gap = size - text.size();
    add(gap % 2 == 0 ? (gap - 12) / 2 : (gap - 13) / 2, gap % 2 != 0);
    return text;
}

// The check reads the file in blocks of 64 KiB and the loader's 999-character
// pieces; a line, a line end or a long line cut by either reads as a whole.
TEST(HexCheck, LinesAcrossReadBlocks) {
    constexpr std::size_t kBlock = std::size_t{1} << 16;
    const std::string crlfByte = ":010013005597\r\n";
    const std::string longLine = ":" + std::string(4999, '0') + "\n";
    const struct {
        const char* what;
        std::string tail;  // after good records that fill the first block but `before` characters
        std::vector<std::size_t> before;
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
         ":" + std::string(997, '0') + "\r\n" + kEnd,
         {0, 998, 999, 1000},
         2,
         1,
         "998 characters"},
    };
    for (const auto& c : cases) {
        for (const std::size_t before : c.before) {
            const std::string head = RecordsOfSize(kBlock - before);
            ASSERT_EQ(head.size(), kBlock - before);
            const test::TempFile file(head + c.tail);
            const HexCheck check = CheckHexText(file.Path());
            const std::string what =
                std::string(c.what) + ", " + std::to_string(before) + " characters before the cut";
            ASSERT_TRUE(check.opened) << what;
            const auto headLines =
                static_cast<std::int32_t>(std::count(head.begin(), head.end(), '\n'));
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
        HexFindingKind kind;
        std::int32_t firstLine;
        const char* firstSays;
    } cases[] = {
        {"bad checksums after an empty line that stops the verification",
         kLinear + kByte + "\n" + repeat(":010013005596\n") + kEnd, HexFindingKind::DAMAGE, 3,
         "verification stops here"},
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
        ASSERT_EQ(check.findings.size(), HEX_FINDINGS_KEPT) << c.what;
        EXPECT_EQ(check.findings.front().line, c.firstLine) << c.what;
        EXPECT_NE(check.findings.front().text.find(c.firstSays), std::string::npos) << c.what;
        // The first lines with a finding, each once, in order.
        for (std::size_t i = 0; i < check.findings.size(); ++i) {
            EXPECT_EQ(check.findings[i].line, c.firstLine + static_cast<std::int32_t>(i)) << c.what;
        }
        EXPECT_EQ(check.Whole(), c.kind == HexFindingKind::NOTE) << c.what;
        EXPECT_EQ(check.FirstDamage() == &check.findings.front(), c.kind == HexFindingKind::DAMAGE)
            << c.what;
    }
}

TEST(HexCheck, FilesThatDoNotOpen) {
    const HexCheck missing = CheckHexFile("/nonexistent/quillon.hex");
    EXPECT_FALSE(missing.opened);
    EXPECT_EQ(missing.openError, ENOENT);
    const HexCheck directory = CheckHexFile("/tmp");
    EXPECT_FALSE(directory.opened);
    EXPECT_EQ(directory.openError, EISDIR);
}

// Random files with lines that are not records dropped in: the check's
// count of records and chunks is what the engine's pass sends.
TEST(HexCheck, PassAsTheEngineRunsIt) {
    for (unsigned seed = 1; seed <= 40; ++seed) {
        std::string text = test::RandomHexFile(seed, 60, 16);
        std::mt19937 rng(seed);
        for (int k = 0; k < 3; ++k) {
            std::size_t at = text.find('\n', rng() % text.size());
            if (at != std::string::npos) {
                text.insert(at + 1, (rng() & 1) ? "\r\n" : "junk\n");
            }
        }
        if (seed % 4 == 0) {
            text.insert(0, BigRecord(0));
        }
        const test::TempFile file(text);
        const HexCheck check = CheckHexFile(file.Path());

        const platform::FileChooser previous = platform::SetFileChooser(
            [&file](const platform::OpenFileRequest&) { return file.Path(); });
        CBootProtocol engine;
        ASSERT_TRUE(engine.OpenHexFile());
        platform::SetFileChooser(previous);
        std::int32_t chunks = 0;
        for (bool built = engine.SendRequest(CMD_PROGRAM, 3, 500); built;
             built = engine.SendNextProgramChunk()) {
            ++chunks;
        }
        EXPECT_EQ(check.chunks, chunks) << "seed " << seed;
        EXPECT_EQ(check.records, engine.HexFile().RecordsRead()) << "seed " << seed;
    }
}

}  // namespace
}  // namespace quillon
