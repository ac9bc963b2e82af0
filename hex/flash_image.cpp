#include <algorithm>
#include <climits>
#include <cstring>
#include <string_view>

#include "hex/hex_image.h"
#include "protocol/crc16.h"

namespace quillon {
namespace {

// Static rather than allocated: refilled on every build, never freed.
std::uint8_t g_flashImage[FLASH_WINDOW_SIZE];
// Offsets [g_writtenBegin, g_writtenEnd) may hold file data, and every byte
// between them that no record wrote is 0xFF. Every other byte counts as
// 0xFF: a build refills only what the last one wrote, and the CRC counts the
// 0xFF around it without reading it. The image starts as zeros, which no
// build fills whole: a record that widens the range fills what it newly
// covers, so a small file touches only its own pages of the 5 MiB.
std::size_t g_writtenBegin = FLASH_WINDOW_SIZE;
std::size_t g_writtenEnd = 0;
// Bytes outside the range may still be the zeros the image started with.
bool g_neverFilled = true;

// Widens the written range to [begin, end), filling with 0xFF what it
// newly covers.
void Cover(std::size_t begin, std::size_t end) {
    if (g_writtenEnd <= g_writtenBegin) {
        std::memset(g_flashImage + begin, 0xFF, end - begin);
        g_writtenBegin = begin;
        g_writtenEnd = end;
        return;
    }
    if (begin < g_writtenBegin) {
        std::memset(g_flashImage + begin, 0xFF, g_writtenBegin - begin);
        g_writtenBegin = begin;
    }
    if (end > g_writtenEnd) {
        std::memset(g_flashImage + g_writtenEnd, 0xFF, end - g_writtenEnd);
        g_writtenEnd = end;
    }
}

constexpr std::uint8_t kRecordData = 0;
constexpr std::uint8_t kRecordExtendedSegment = 2;
constexpr std::uint8_t kRecordExtendedLinear = 4;

// Count, address (2), type: what a record needs for the build to act on it.
constexpr std::size_t kRecordHeader = 4;

// A field the line did not supply (a short address record, data beyond the
// bytes delivered) reads as 0 rather than as a previous record.
std::uint8_t FieldByte(const std::uint8_t* record, std::size_t count, std::size_t index) {
    return index < count ? record[index] : 0;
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
    // Whole, as the device would hold it: the zeros never built over are
    // 0xFF from here on.
    if (g_neverFilled) {
        const std::size_t begin = std::min(g_writtenBegin, g_writtenEnd);
        std::memset(g_flashImage, 0xFF, begin);
        std::memset(g_flashImage + g_writtenEnd, 0xFF, FLASH_WINDOW_SIZE - g_writtenEnd);
        g_neverFilled = false;
    }
    return {g_flashImage, FLASH_WINDOW_SIZE};
}

CImageBuild::CImageBuild(bool fillImage) : m_fill(fillImage) {
    if (!m_fill) {
        return;
    }
    if (g_writtenEnd > g_writtenBegin) {
        std::memset(g_flashImage + g_writtenBegin, 0xFF, g_writtenEnd - g_writtenBegin);
    }
    g_writtenBegin = FLASH_WINDOW_SIZE;  // empty: any write lowers it
    g_writtenEnd = 0;
}

CImageBuild::Step CImageBuild::Take(const std::uint8_t* record, std::size_t count) {
    if (m_ended) {
        return {};
    }
    if (count == 0) {
        m_ended = true;  // end of file, or a line that is not a record
        return {};
    }
    if (count < kRecordHeader) {
        return {};  // no record type: nothing to act on
    }
    const std::uint32_t value =
        (std::uint32_t{FieldByte(record, count, 4)} << 8) | FieldByte(record, count, 5);
    switch (record[3]) {
        case kRecordData: {
            const std::uint32_t load = (std::uint32_t{record[1]} << 8) | record[2];
            const std::uint32_t address = (load + m_linearBase + m_segmentBase) | 0x80000000u;
            Place(record, count, address);
            return {true, address, load + m_fileBase};
        }
        case kRecordExtendedSegment:
            // Shifted by 8, not by the usual 4: the device does the same.
            m_segmentBase = value << 8;
            m_linearBase = 0;
            m_fileBase = value << 4;
            break;
        case kRecordExtendedLinear:
            m_linearBase = value << 16;
            m_segmentBase = 0;
            m_fileBase = m_linearBase;
            break;
        default:
            // End of file does not end the build; later lines still count.
            m_segmentBase = 0;
            m_linearBase = 0;
            m_fileBase = 0;
            break;
    }
    return {};
}

void CImageBuild::Place(const std::uint8_t* record, std::size_t count, std::uint32_t address) {
    const std::uint8_t size = record[0];
    if (address >= FLASH_ADDRESS_LIMIT) {
        return;  // boot flash and above: neither stored nor verified
    }
    // address < 0x9FC00000, so address + size cannot wrap.
    m_highest = std::max(m_highest, address + size);
    m_lowest = std::min(m_lowest, address);
    if (!m_fill) {
        return;
    }
    const std::uint64_t first = std::max<std::uint64_t>(address, FLASH_WINDOW_BASE);
    const std::uint64_t last = std::min<std::uint64_t>(
        std::uint64_t{address} + size, std::uint64_t{FLASH_WINDOW_BASE} + FLASH_WINDOW_SIZE);
    if (first >= last) {
        return;
    }
    const std::size_t offset = first - FLASH_WINDOW_BASE;
    const std::size_t total = last - first;
    // The data bytes the line delivered, from the first one inside the window;
    // those it lacks are stored as 0.
    const std::size_t skip = first - address;
    const std::size_t delivered = count - kRecordHeader;
    const std::size_t copied = delivered > skip ? std::min(delivered - skip, total) : 0;
    Cover(offset, offset + total);
    std::memcpy(g_flashImage + offset, record + kRecordHeader + skip, copied);
    std::memset(g_flashImage + offset + copied, 0, total - copied);
}

std::uint16_t CImageBuild::Finish(std::uint32_t& start, std::uint32_t& length,
                                  std::uint16_t& crc) const {
    start = m_lowest - m_lowest % 4;
    // Not a round-up to a multiple of 4 (4k+3 becomes 4k+6); the device
    // checksums the range it is sent, so the quirk must stay.
    const std::uint32_t end = m_highest + m_highest % 4;
    length = end - start;
    crc = m_fill ? RangeCrc(start, length) : 0;
    return crc;
}

std::uint16_t CHexImage::BuildImage(std::uint32_t& start, std::uint32_t& length,
                                    std::uint16_t& crc) {
    CImageBuild build(true);
    if (m_file != nullptr) {
        // One reading for both: the records up to the build's end, and the
        // digest of every byte, which the build's content is held against.
        std::rewind(m_file);
        CContentDigest digest;
        m_reads.Start(m_file, &digest);
        m_recordsRead = 0;
        std::uint8_t record[MAX_RECORD_BYTES];
        std::string_view read;
        while (!build.Ended() && m_reads.Next(read)) {
            const std::size_t count = RecordOfRead(read, record, sizeof record).count;
            if (count > 0 && m_recordsRead < INT32_MAX) {
                ++m_recordsRead;
            }
            build.Take(record, count);
        }
        m_reads.Drain();
        TakeBuildDigest(digest.Final(m_reads.Failed()));
    }
    return build.Finish(start, length, crc);
}

}  // namespace quillon
