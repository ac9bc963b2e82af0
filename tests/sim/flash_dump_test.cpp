// The flash dump tessel-sim writes on exit.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "sim/flash_dump.h"
#include "sim/tessel_device.h"
#include "support/sim_requests.h"
#include "support/temp_file.h"

namespace quillon::sim {
namespace {

using test::Bytes;
using test::Data;
using test::Linear;
using test::ProgramBody;

// Binary mode keeps line endings as written, so the comparison is byte for byte. A file that
// cannot be opened reads as an empty string.
std::string Contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class FlashDump : public ::testing::Test {
  protected:
    void SetUp() override {
        // Two lines in different 64 KiB pages, each mostly erased.
        test::Ask(device, ProgramBody({Linear(0x1D00), Data(0x0000, {0x11, 0x22, 0x33}),
                                       Linear(0x1D01), Data(0x0005, {0xAB})}));
    }
    CTesselDevice device;
};

TEST_F(FlashDump, IntelHexOfTheProgrammedLines) {
    // Only 16-byte lines holding a programmed byte appear, with FF in the gaps. The last byte of a
    // record brings its sum to zero modulo 256: 02+00+00+04+1D+00 is 23 hex, so DD. The address
    // records leave out bit 31.
    EXPECT_EQ(FlashToIntelHex(device.Flash()),
              ":020000041D00DD\n"
              ":10000000112233FFFFFFFFFFFFFFFFFFFFFFFFFF97\n"
              ":020000041D01DC\n"
              ":10000000FFFFFFFFFFABFFFFFFFFFFFFFFFFFFFF54\n"
              ":00000001FF\n");
    const CTesselDevice erased;
    EXPECT_EQ(FlashToIntelHex(erased.Flash()), ":00000001FF\n");
}

TEST_F(FlashDump, FileKindFollowsTheName) {
    std::string error;
    // An upper-case suffix must still choose Intel HEX.
    const test::TempFile hex("", ".HEX");
    ASSERT_TRUE(WriteFlashDump(device.Flash(), hex.Path(), error)) << error;
    EXPECT_EQ(Contents(hex.Path()), FlashToIntelHex(device.Flash()));

    const test::TempFile raw("", ".bin");
    ASSERT_TRUE(WriteFlashDump(device.Flash(), raw.Path(), error)) << error;
    const std::string bytes = Contents(raw.Path());
    // The sizes must agree first, because the std::equal below walks the flash for as many bytes
    // as the file has.
    ASSERT_EQ(bytes.size(), TESSEL_FLASH_SIZE);
    // A plain char may be signed, and an erased FF would then compare as -1 against 255 without
    // the cast.
    EXPECT_TRUE(
        std::equal(bytes.begin(), bytes.end(), device.Flash().begin(),
                   [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }));
}

TEST_F(FlashDump, UnwritablePathSaysWhy) {
    std::string error;
    // An existing folder cannot be opened as a file, so the write fails whatever the user's
    // permissions.
    const std::string folder = std::filesystem::temp_directory_path().string();
    EXPECT_FALSE(WriteFlashDump(device.Flash(), folder, error));
    EXPECT_NE(error.find(folder), std::string::npos) << error;
    EXPECT_NE(error.find("directory"), std::string::npos) << error;
}

}  // namespace
}  // namespace quillon::sim
