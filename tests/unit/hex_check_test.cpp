// The HEX check behind quillon-cli check and the window's Program: what it
// finds in a file, and that its view of the programming pass is the engine's own.

#include <gtest/gtest.h>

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
