// The HEX reader and the image build: arbitrary file contents. The line
// count, the records read and the verification range are checked against a
// plain model of the rules; the image's CRC is recomputed bit by bit from the
// model's own picture of the memory wherever the range is short enough.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>

#include "hex/hex_image.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using namespace quillon;
using quillon::fuzz::Bytes;

struct ModelImage {
    std::map<std::uint32_t, std::uint8_t> memory;  // bytes stored in the window
    std::uint32_t lowest = 0xFFFFFFFF;
    std::uint32_t highest = 0;
};

ModelImage BuildModel(const std::vector<Bytes>& records) {
    ModelImage image;
    std::uint32_t segment = 0;
    std::uint32_t linear = 0;
    for (Bytes r : records) {
        if (r.size() < 4) {
            continue;
        }
        // Fields the line did not supply read as 0.
        r.resize(std::max<std::size_t>(r.size(), 4 + 255), 0);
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
                        image.memory[at] = r[4 + i];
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
    return image;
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

    const ModelImage model = BuildModel(expected);
    const std::uint32_t wantStart = model.lowest - model.lowest % 4;
    const std::uint32_t wantLength = model.highest + model.highest % 4 - wantStart;
    FUZZ_CHECK(start == wantStart);
    FUZZ_CHECK(length == wantLength);

    // Every byte the model stored is in the image; the CRC below shows the rest.
    const std::span<const std::uint8_t> image = FlashImage();
    for (const auto& [address, value] : model.memory) {
        FUZZ_CHECK(image[address - FLASH_WINDOW_BASE] == value);
    }
    if (length <= kLongestCheckedRange) {
        std::uint16_t want = 0;
        for (std::uint64_t a = start; a < std::uint64_t{start} + length; ++a) {
            const auto stored = model.memory.find(static_cast<std::uint32_t>(a));
            const std::uint8_t b = stored == model.memory.end() ? 0xFF : stored->second;
            want = fuzz::SlowCrc16(&b, 1, want);
        }
        FUZZ_CHECK(crc == want);
    }
    return 0;
}
