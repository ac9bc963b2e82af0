// The HEX reader and the image build: arbitrary file contents. The line
// count, the records read and the verification range are checked against a
// plain model of the rules; the image's CRC is recomputed bit by bit from the
// model's own picture of the memory wherever the range is short enough.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "hex/hex_image.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using namespace quillon;
using quillon::fuzz::Bytes;

// The window's memory as the model stores it: -1 where nothing was stored.
// Kept for the whole run and cleared input by input through the list of the
// offsets written, so that a model byte costs no allocation of its own.
struct ModelImage {
    std::vector<std::int16_t> memory = std::vector<std::int16_t>(FLASH_WINDOW_SIZE, -1);
    std::vector<std::uint32_t> written;  // offsets, in the order written
    std::uint32_t lowest = 0xFFFFFFFF;
    std::uint32_t highest = 0;

    void Clear() {
        for (const std::uint32_t offset : written) {
            memory[offset] = -1;
        }
        written.clear();
        lowest = 0xFFFFFFFF;
        highest = 0;
    }
    // What the device's address holds after the file: 0xFF where nothing was
    // stored, also outside the window.
    std::uint8_t At(std::uint64_t address) const {
        if (address < FLASH_WINDOW_BASE || address - FLASH_WINDOW_BASE >= FLASH_WINDOW_SIZE) {
            return 0xFF;
        }
        const std::int16_t stored = memory[address - FLASH_WINDOW_BASE];
        return stored < 0 ? 0xFF : static_cast<std::uint8_t>(stored);
    }
};

void BuildModel(const std::vector<Bytes>& records, ModelImage& image) {
    image.Clear();
    std::uint32_t segment = 0;
    std::uint32_t linear = 0;
    for (const Bytes& record : records) {
        if (record.size() < 4) {
            continue;
        }
        // Fields the line did not supply read as 0.
        std::array<std::uint8_t, 4 + MAX_RECORD_BYTES> r{};
        std::copy(record.begin(), record.end(), r.begin());
        const std::uint32_t value = (std::uint32_t{r[4]} << 8) | r[5];
        switch (r[3]) {
            case 0: {
                const std::uint32_t load = (std::uint32_t{r[1]} << 8) | r[2];
                const std::uint32_t address = (load + linear + segment) | 0x80000000u;
                if (address >= FLASH_ADDRESS_LIMIT) {
                    break;
                }
                image.highest = std::max(image.highest, address + r[0]);
                image.lowest = std::min(image.lowest, address);
                for (std::uint32_t i = 0; i < r[0]; ++i) {
                    const std::uint32_t at = address + i;
                    if (at >= FLASH_WINDOW_BASE && at - FLASH_WINDOW_BASE < FLASH_WINDOW_SIZE) {
                        image.memory[at - FLASH_WINDOW_BASE] = r[4 + i];
                        image.written.push_back(at - FLASH_WINDOW_BASE);
                    }
                }
                break;
            }
            case 2:
                segment = value << 8;
                linear = 0;
                break;
            case 4:
                linear = value << 16;
                segment = 0;
                break;
            default:
                segment = 0;
                linear = 0;
                break;
        }
    }
}

constexpr std::uint64_t kLongestCheckedRange = 1 << 12;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzz::MemoryFile file;
    static CHexImage hex;
    file.Write(data, size);
    FUZZ_CHECK(hex.OpenPath(file.Path()));
    FUZZ_CHECK(hex.LineCount() == fuzz::ModelLineCount(data, size));

    // Records as the reader delivers them, with room for the longest line.
    const std::vector<Bytes> expected = fuzz::ModelRecords(data, size);
    FUZZ_CHECK(hex.ReadRecord(nullptr, 0) == 0);  // still at the end after counting
    FUZZ_CHECK(hex.Rewind());
    std::uint8_t record[MAX_RECORD_BYTES + 1];
    std::size_t index = 0;
    for (;;) {
        const std::uint16_t got = hex.ReadRecord(record, sizeof record);
        if (got == 0) {
            break;
        }
        FUZZ_CHECK(index < expected.size());
        FUZZ_CHECK(got == expected[index].size());
        FUZZ_CHECK(std::equal(record, record + got, expected[index].begin()));
        ++index;
        FUZZ_CHECK(hex.RecordsRead() == static_cast<std::int32_t>(index));
    }
    FUZZ_CHECK(index == expected.size());

    std::uint32_t start = 0;
    std::uint32_t length = 0;
    std::uint16_t crc = 0;
    const std::uint16_t result = hex.BuildImage(start, length, crc);
    FUZZ_CHECK(result == crc);

    static ModelImage model;
    BuildModel(expected, model);
    const std::uint32_t wantStart = model.lowest - model.lowest % 4;
    const std::uint32_t wantLength = model.highest + model.highest % 4 - wantStart;
    FUZZ_CHECK(start == wantStart);
    FUZZ_CHECK(length == wantLength);

    // Every byte the model stored is in the image; the CRC below shows the rest.
    const std::span<const std::uint8_t> image = FlashImage();
    for (const std::uint32_t offset : model.written) {
        FUZZ_CHECK(image[offset] == model.memory[offset]);
    }
    if (length <= kLongestCheckedRange) {
        std::uint16_t want = 0;
        for (std::uint64_t a = start; a < std::uint64_t{start} + length; ++a) {
            const std::uint8_t b = model.At(a);
            want = fuzz::SlowCrc16(&b, 1, want);
        }
        FUZZ_CHECK(crc == want);
    }
    return 0;
}
