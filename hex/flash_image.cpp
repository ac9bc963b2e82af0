#include <algorithm>
#include <cstring>

#include "hex/hex_image.h"
#include "protocol/crc16.h"

namespace quillon {
namespace {

// Static rather than allocated: refilled on every build, never freed.
std::uint8_t g_flashImage[FLASH_WINDOW_SIZE];
// Offsets [g_writtenBegin, g_writtenEnd) may hold file data; every other byte
// is 0xFF. A build refills only what the last one wrote, and the CRC counts
// the 0xFF around it without reading it. Until the first build the whole
// image counts as written (it starts as zeros).
std::size_t g_writtenBegin = 0;
std::size_t g_writtenEnd = FLASH_WINDOW_SIZE;

constexpr std::uint8_t kRecordData = 0;
constexpr std::uint8_t kRecordExtendedSegment = 2;
constexpr std::uint8_t kRecordExtendedLinear = 4;

// Count, address (2), type, up to 255 data bytes, checksum.
constexpr std::size_t kLongestFieldEnd = 4 + 255;
// Room for any line's record, so that the build sees every record the
// programming pass sends; a record the build skipped would go unverified.
constexpr std::size_t kRecordAreaSize = 512;
static_assert(kRecordAreaSize >= MAX_RECORD_BYTES && kRecordAreaSize >= kLongestFieldEnd);

struct Range {
    std::uint32_t lowest = 0xFFFFFFFF;
    std::uint32_t highest = 0;
};

void PlaceData(const std::uint8_t* record, std::uint32_t address, Range& range) {
    const std::uint8_t count = record[0];
    if (address >= FLASH_ADDRESS_LIMIT) {
        return;  // boot flash and above: neither stored nor verified
    }
    // address < 0x9FC00000, so address + count cannot wrap.
    range.highest = std::max(range.highest, address + count);
    range.lowest = std::min(range.lowest, address);

    const std::uint64_t first = std::max<std::uint64_t>(address, FLASH_WINDOW_BASE);
    const std::uint64_t last = std::min<std::uint64_t>(
        std::uint64_t{address} + count, std::uint64_t{FLASH_WINDOW_BASE} + FLASH_WINDOW_SIZE);
    if (first < last) {
        const std::size_t offset = first - FLASH_WINDOW_BASE;
        std::memcpy(g_flashImage + offset, record + 4 + (first - address), last - first);
        g_writtenBegin = std::min(g_writtenBegin, offset);
        g_writtenEnd = std::max<std::size_t>(g_writtenEnd, offset + (last - first));
    }
}

// CRC of the device's memory over [start, start + length) as the image shows
// it. A range can reach outside the image: data below the window (after an
// extended segment record), data running past its end, or no data at all
// (start 0xFFFFFFFC, length 4). Addresses outside the image hold nothing this
// file stored, so they count as 0xFF, like the unwritten bytes inside it; the
// image buffer itself is never read outside its bounds.
std::uint16_t RangeCrc(std::uint32_t start, std::uint32_t length) {
    const std::uint64_t begin = start;
    const std::uint64_t end = begin + length;
    const std::uint64_t windowBegin = FLASH_WINDOW_BASE;
    const std::uint64_t windowEnd = windowBegin + FLASH_WINDOW_SIZE;

    const auto size = [](std::uint64_t from, std::uint64_t to) {
        return to > from ? to - from : 0;
    };

    std::uint16_t crc = Crc16Repeat(0, 0xFF, size(begin, std::min(end, windowBegin)));
    const std::uint64_t insideBegin = std::max(begin, windowBegin);
    const std::uint64_t insideEnd = std::min(end, windowEnd);
    if (insideEnd > insideBegin) {
        const std::uint64_t from = insideBegin - windowBegin;
        const std::uint64_t to = insideEnd - windowBegin;
        const std::uint64_t readFrom = std::clamp<std::uint64_t>(g_writtenBegin, from, to);
        const std::uint64_t readTo = std::clamp<std::uint64_t>(g_writtenEnd, readFrom, to);
        crc = Crc16Repeat(crc, 0xFF, readFrom - from);
        crc = Crc16Update(crc, g_flashImage + readFrom, readTo - readFrom);
        crc = Crc16Repeat(crc, 0xFF, to - readTo);
    }
    crc = Crc16Repeat(crc, 0xFF, size(std::max(begin, windowEnd), end));
    return crc;
}

}  // namespace

std::span<const std::uint8_t> FlashImage() {
    return {g_flashImage, FLASH_WINDOW_SIZE};
}

std::uint16_t CHexImage::BuildImage(std::uint32_t& start, std::uint32_t& length,
                                    std::uint16_t& crc) {
    if (g_writtenEnd > g_writtenBegin) {
        std::memset(g_flashImage + g_writtenBegin, 0xFF, g_writtenEnd - g_writtenBegin);
    }
    g_writtenBegin = FLASH_WINDOW_SIZE;  // empty: any write lowers it
    g_writtenEnd = 0;
    if (m_file != nullptr) {
        const std::uint64_t digest = ContentDigest();
        if (!m_haveReference) {
            m_reference = digest;
            m_haveReference = true;
        }
        m_contentSteady = m_contentSteady && digest == m_reference;
        m_recordsRead = 0;
    }

    std::uint32_t segmentBase = 0;
    std::uint32_t linearBase = 0;
    Range range;
    std::uint8_t record[kRecordAreaSize];

    for (;;) {
        const std::uint16_t count = ReadRecord(record, sizeof record);
        if (count == 0) {
            break;  // end of file, or a line that is not a record
        }
        if (count < 4) {
            continue;  // no record type: nothing to act on
        }
        // Fields the line did not supply (a short address record, data beyond
        // the bytes delivered) read as 0 rather than as a previous record.
        if (count < kLongestFieldEnd) {
            std::memset(record + count, 0, kLongestFieldEnd - count);
        }
        const std::uint32_t value = (std::uint32_t{record[4]} << 8) | record[5];
        switch (record[3]) {
            case kRecordData: {
                const std::uint32_t load = (std::uint32_t{record[1]} << 8) | record[2];
                PlaceData(record, (load + linearBase + segmentBase) | 0x80000000u, range);
                break;
            }
            case kRecordExtendedSegment:
                // Shifted by 8, not by the usual 4: the device does the same.
                segmentBase = value << 8;
                linearBase = 0;
                break;
            case kRecordExtendedLinear:
                linearBase = value << 16;
                segmentBase = 0;
                break;
            default:
                // End of file does not end the build; later lines still count.
                segmentBase = 0;
                linearBase = 0;
                break;
        }
    }

    start = range.lowest - range.lowest % 4;
    // Not a round-up to a multiple of 4 (4k+3 becomes 4k+6); the device
    // checksums the range it is sent, so the quirk must stay.
    const std::uint32_t end = range.highest + range.highest % 4;
    length = end - start;
    crc = RangeCrc(start, length);
    return crc;
}

}  // namespace quillon
