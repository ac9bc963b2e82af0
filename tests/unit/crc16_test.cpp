/*
 * Checks the CRC-16 routines three ways: fixed inputs with known results, random data against a
 * slow bit-by-bit reference, and repeated bytes against the same bytes fed one buffer at a time.
 * The fixed cases also test the reference itself, so the random comparison rests on more than two
 * routines agreeing.
 */
#include <gtest/gtest.h>

#include <random>
#include <string_view>
#include <vector>

#include "protocol/crc16.h"

namespace quillon {
namespace {

// Bit-at-a-time CRC-16/XMODEM, written from the definition, to check the
// nibble-table version against.
std::uint16_t BitwiseCrc(const std::vector<std::uint8_t>& data) {
    std::uint16_t crc = 0;
    for (std::uint8_t b : data) {
        crc = static_cast<std::uint16_t>(crc ^ (b << 8));
        for (int i = 0; i < 8; ++i) {
            // The cast drops the bit shifted out of the top. For the single byte 0x01, crc starts
            // at 0x0100, seven shifts bring it to 0x8000, and the eighth gives 0x10000 ^ 0x1021,
            // cut to 0x1021.
            crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
        }
    }
    return crc;
}

std::vector<std::uint8_t> Bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

TEST(Crc16, KnownValues) {
    struct Case {
        std::vector<std::uint8_t> data;
        std::uint16_t crc;
    } cases[] = {
        {Bytes("123456789"), 0x31C3},  // the published check value
        {{}, 0x0000},
        {{0x01}, 0x1021},
        {{0x02}, 0x2042},
        {{0x04, 0x00, 0x00, 0x00, 0x9D, 0x00, 0x10, 0x00, 0x00, 0x34, 0x12}, 0xD8B7},
        {{0xFF, 0xFF, 0xFF, 0x55}, 0x8D6F},
        {{0x01, 0x02, 0x03, 0xFF, 0xFF, 0xFF}, 0x4893},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Crc16(c.data.data(), static_cast<std::uint32_t>(c.data.size())), c.crc);
        EXPECT_EQ(BitwiseCrc(c.data), c.crc) << "reference disagrees with the vector";
    }
}

TEST(Crc16, MatchesBitwiseReferenceAndContinuesAcrossPieces) {
    // The fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 rng(1234);
    for (std::size_t size : {1u, 2u, 7u, 8u, 9u, 15u, 256u, 4099u}) {
        std::vector<std::uint8_t> data(size);
        for (auto& b : data) {
            b = static_cast<std::uint8_t>(rng());
        }
        const std::uint16_t whole = Crc16(data.data(), static_cast<std::uint32_t>(size));
        EXPECT_EQ(whole, BitwiseCrc(data)) << size;
        // Sizes 1 and 2 cut at 0, so the first piece is empty and the whole buffer goes through
        // the update call.
        const std::size_t cut = size / 3;
        EXPECT_EQ(Crc16Update(Crc16(data.data(), static_cast<std::uint32_t>(cut)),
                              data.data() + cut, size - cut),
                  whole)
            << size;
    }
}

TEST(Crc16, RepeatEqualsFeedingTheBytes) {
    for (std::uint8_t value : {std::uint8_t{0x00}, std::uint8_t{0xFF}, std::uint8_t{0x5A}}) {
        // A seed other than zero is needed: from 0x0000, a run of 0x00 bytes leaves the CRC at
        // zero whatever the count, which would hide a wrong count.
        for (std::uint16_t seed : {std::uint16_t{0x0000}, std::uint16_t{0x8D6F}}) {
            for (std::uint64_t count : {0ull, 1ull, 2ull, 3ull, 4ull, 255ull, 4096ull, 100003ull}) {
                const std::vector<std::uint8_t> run(count, value);
                EXPECT_EQ(Crc16Repeat(seed, value, count),
                          Crc16Update(seed, run.data(), run.size()))
                    << int{value} << " " << seed << " " << count;
            }
        }
    }
}

}  // namespace
}  // namespace quillon
