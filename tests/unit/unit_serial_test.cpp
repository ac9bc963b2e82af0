// A unit's serial number in its image: the option read, the number's bytes,
// and the HEX text it is added to, checked by the loader's own reading.

#include "hex/unit_serial.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hex/hex_check.h"
#include "hex/hex_image.h"
#include "support/temp_file.h"

namespace quillon {
namespace {

TEST(UnitSerial, ReadsTheOption) {
    struct Case {
        const char* option;
        std::uint32_t address;
        std::uint32_t room;
        UnitSerialForm form;
        const char* prefix;
        const char* suffix;
        int width;
    };
    const Case cases[] = {
        {"0x9D07F000:TSL-{n:06}", 0x9D07F000, 11, UnitSerialForm::TEXT, "TSL-", "", 6},
        // The HEX file's own address for the same place.
        {"0x1D07F000+32:SN{n}/A", 0x9D07F000, 32, UnitSerialForm::TEXT, "SN", "/A", 1},
        {"0x9D000000:u32le", 0x9D000000, 4, UnitSerialForm::U32_LE, "", "", 0},
        {"2634022912+8:u32be", 0x9D000000, 8, UnitSerialForm::U32_BE, "", "", 0},
        // The last four bytes of the window.
        {"0x9D4FFFFC:u32le", 0x9D4FFFFC, 4, UnitSerialForm::U32_LE, "", "", 0},
    };
    for (const Case& c : cases) {
        std::string error;
        const std::optional<UnitSerialFormat> f = ParseUnitSerial(c.option, &error);
        ASSERT_TRUE(f) << c.option << ": " << error;
        EXPECT_EQ(f->address, c.address) << c.option;
        EXPECT_EQ(f->room, c.room) << c.option;
        EXPECT_EQ(f->form, c.form) << c.option;
        EXPECT_EQ(f->prefix, c.prefix) << c.option;
        EXPECT_EQ(f->suffix, c.suffix) << c.option;
        EXPECT_EQ(f->width, c.width) << c.option;
    }
}

TEST(UnitSerial, RefusesWhatItCannotWriteSafely) {
    const std::pair<const char*, const char*> cases[] = {
        {"TSL-{n:06}", "32-bit number"},
        {"0x9D07F000", "ADDRESS[+ROOM]:FORMAT"},
        {"0x9D07F000:", "ADDRESS[+ROOM]:FORMAT"},
        {"zz:u32le", "32-bit number"},
        {"0x1FFFFFFFF:u32le", "32-bit number"},
        {"0x9D07F000+0:u32le", "number of bytes"},
        {"0x9D07F000+x:u32le", "number of bytes"},
        {"0x9D07F000:u16le", "{n} or {n:0W}"},
        {"0x9D07F000:TSL-{n}-{n}", "once"},
        {"0x9D07F000:TSL-{x:06}", "not {x:06}"},
        {"0x9D07F000:TSL-{n:06", "once"},
        {"0x9D07F000:{n:021}", "1 to 20 digits"},
        {"0x9D07F000:Nº{n}", "printable ASCII"},
        {"0x9D07F000+10:TSL-{n:06}", "takes 11 bytes, more than the room of 10"},
        {"0x9D07F000+3:u32le", "takes 4 bytes"},
        // Boot flash, configuration words, past the window's end.
        {"0x9FC00000:u32le", "not inside program flash"},
        {"0x9D4FFFFD:u32le", "not inside program flash"},
        {"0x9CFFFFFC:u32le", "not inside program flash"},
    };
    for (const auto& [option, why] : cases) {
        std::string error;
        EXPECT_FALSE(ParseUnitSerial(option, &error)) << option;
        EXPECT_NE(error.find(why), std::string::npos) << option << ": " << error;
    }
}

TEST(UnitSerial, RendersTheNumberOrSaysWhyItDoesNotFit) {
    std::string error;
    const UnitSerialFormat text = *ParseUnitSerial("0x9D07F000:TSL-{n:06}", &error);
    const std::string tsl = "TSL-000123";
    std::vector<std::uint8_t> expected(tsl.begin(), tsl.end());
    expected.push_back(0);
    EXPECT_EQ(UnitSerialBytes(text, 123, &error), expected);
    // A seventh digit has no room; given room, it fits.
    EXPECT_FALSE(UnitSerialBytes(text, 1000000, &error));
    EXPECT_NE(error.find("more than the room of 11"), std::string::npos) << error;
    const UnitSerialFormat roomy = *ParseUnitSerial("0x9D07F000+16:TSL-{n:06}", &error);
    EXPECT_EQ(UnitSerialBytes(roomy, 1000000, &error)->size(), 12u);

    const UnitSerialFormat le = *ParseUnitSerial("0x9D07F000:u32le", &error);
    const UnitSerialFormat be = *ParseUnitSerial("0x9D07F000:u32be", &error);
    EXPECT_EQ(UnitSerialBytes(le, 0x11223344, &error),
              (std::vector<std::uint8_t>{0x44, 0x33, 0x22, 0x11}));
    EXPECT_EQ(UnitSerialBytes(be, 0x11223344, &error),
              (std::vector<std::uint8_t>{0x11, 0x22, 0x33, 0x44}));
    EXPECT_FALSE(UnitSerialBytes(le, 0x100000000ull, &error));
    EXPECT_NE(error.find("32 bits"), std::string::npos) << error;
}

// The file of the image-build examples: one byte at 0x9D000013, then more
// after an address record that the stamp's own must not disturb.
const std::string kFile =
    ":020000041D00DD\n"
    ":010013005597\n"
    ":00000001FF\n";

TEST(UnitSerial, TheStampedFileProgramsAndVerifiesTheNumber) {
    std::string error;
    const UnitSerialFormat f = *ParseUnitSerial("0x1D00FFF8:TSL-{n:06}", &error);
    const std::vector<std::uint8_t> bytes = *UnitSerialBytes(f, 42, &error);
    const std::optional<std::string> stamped = StampUnitSerial(kFile, f, bytes, &error);
    ASSERT_TRUE(stamped) << error;
    // Before the end-of-file record, split at the 64 KiB boundary 8 bytes in.
    EXPECT_EQ(*stamped,
              ":020000041D00DD\n"
              ":010013005597\n"
              ":020000041D00DD\n"
              ":08FFF80054534C2D3030303021\n"
              ":020000041D01DC\n"
              ":0300000034320097\n"
              ":00000001FF\n");

    // The loader reads it whole, and its image holds the number where it
    // was asked for, inside the verified range.
    const test::TempFile file(*stamped);
    const HexCheck check = CheckHexFile(file.Path());
    EXPECT_TRUE(check.Whole());
    EXPECT_EQ(check.start, 0x9D000010u);
    EXPECT_GE(check.start + check.length, 0x9D010003u);
    const auto image = FlashImage();
    const std::string written(reinterpret_cast<const char*>(image.data()) + 0xFFF8, 11);
    EXPECT_EQ(written, std::string("TSL-000042\0", 11));
}

TEST(UnitSerial, KeepsTheLineEndingAndWritesOnlyOverErasedBytes) {
    std::string error;
    const UnitSerialFormat f = *ParseUnitSerial("0x9D000010+4:u32le", &error);
    const std::vector<std::uint8_t> bytes = *UnitSerialBytes(f, 7, &error);

    // CRLF lines get CRLF records.
    const std::string crlf = ":020000041D00DD\r\n:00000001FF\r\n";
    const std::optional<std::string> stamped = StampUnitSerial(crlf, f, bytes, &error);
    ASSERT_TRUE(stamped) << error;
    EXPECT_EQ(*stamped,
              ":020000041D00DD\r\n:020000041D00DD\r\n:0400100007000000E5\r\n:00000001FF\r\n");

    // A placeholder the firmware left erased may be written over.
    const std::string placeholder = ":020000041D00DD\n:04001000FFFFFFFFDC\n:00000001FF\n";
    EXPECT_TRUE(StampUnitSerial(placeholder, f, bytes, &error)) << error;
    // Data is not, even one byte of it in the room.
    EXPECT_FALSE(StampUnitSerial(kFile, f, bytes, &error));
    EXPECT_NE(error.find("already holds data at 0x9D000013"), std::string::npos) << error;
    // Nor a file that never ends.
    EXPECT_FALSE(StampUnitSerial(":020000041D00DD\n", f, bytes, &error));
    EXPECT_NE(error.find("no end-of-file record"), std::string::npos) << error;
}

}  // namespace
}  // namespace quillon
