#include "sim/tessel_device.h"

#include <algorithm>

#include "protocol/crc16.h"

namespace quillon::sim {
namespace {

constexpr std::uint8_t kRecordData = 0;
constexpr std::uint8_t kRecordExtendedSegment = 2;
constexpr std::uint8_t kRecordExtendedLinear = 4;
constexpr std::size_t kRecordOverhead = 5;   // count, address (2), type, checksum
constexpr std::size_t kCrcRequestSize = 11;  // command, start (4), length (4), tool's CRC (2)
constexpr std::uint32_t kAddressBit31 = 0x80000000;

std::uint32_t LittleEndian32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
           (std::uint32_t{p[3]} << 24);
}

}  // namespace

CTesselDevice::CTesselDevice(const TesselOptions& options)
    : m_options(options), m_random(options.seed), m_flash(TESSEL_FLASH_SIZE, 0xFF) {}

std::vector<TesselExchange> CTesselDevice::Receive(std::span<const std::uint8_t> bytes) {
    std::vector<TesselExchange> exchanges;
    while (!bytes.empty()) {
        const std::size_t used = m_decoder.Decode(m_escape, bytes.data(), bytes.size());
        bytes = bytes.subspan(used);
        m_wireSinceFrame += used;
        if (m_decoder.Complete()) {
            const std::span<const std::uint8_t> frame = m_decoder.Take();
            // The decoder has checked the CRC; only command and payload matter now.
            TesselExchange exchange = Handle(frame.first(frame.size() - 2));
            exchange.requestWireBytes = m_wireSinceFrame;
            m_wireSinceFrame = 0;
            exchanges.push_back(std::move(exchange));
        }
    }
    return exchanges;
}

TesselExchange CTesselDevice::Handle(std::span<const std::uint8_t> request) {
    TesselExchange exchange;
    if (Chance(m_options.dropRequests)) {
        ++m_dropped;
        return exchange;
    }
    ++m_seen[request[0]];
    Bytes body;
    bool answers = Act(request, body) && !m_options.silent;
    if (answers && Chance(m_options.dropReplies)) {
        ++m_repliesDropped;
        answers = false;
    }
    if (m_options.hostile) {
        exchange.reply = m_hostile.Answer(answers ? Stuffed(body) : Bytes{});
    } else if (answers) {
        exchange.reply = Wire(body);
    }
    return exchange;
}

bool CTesselDevice::Act(std::span<const std::uint8_t> request, Bytes& reply) {
    const std::uint8_t command = request[0];
    switch (command) {
        case TESSEL_READ_VERSION:
            reply = {command, m_options.versionMajor, m_options.versionMinor};
            return true;
        case TESSEL_ERASE:
            if (m_writtenEnd > m_writtenBegin) {
                std::fill(m_flash.begin() + static_cast<std::ptrdiff_t>(m_writtenBegin),
                          m_flash.begin() + static_cast<std::ptrdiff_t>(m_writtenEnd), 0xFF);
            }
            m_writtenBegin = TESSEL_FLASH_SIZE;
            m_writtenEnd = 0;
            m_linearBase = 0;
            m_segmentBase = 0;
            reply = {command};
            return true;
        case TESSEL_PROGRAM:
            Program(request.subspan(1));
            reply = {command};
            return true;
        case TESSEL_READ_CRC: {
            if (request.size() < kCrcRequestSize) {
                return false;
            }
            std::uint16_t crc = RangeCrc(LittleEndian32(&request[1]), LittleEndian32(&request[5]));
            if (m_options.wrongCrc) {
                crc = static_cast<std::uint16_t>(~crc);
            }
            reply = {command, static_cast<std::uint8_t>(crc & 0xFF),
                     static_cast<std::uint8_t>(crc >> 8)};
            return true;
        }
        default:
            return false;  // run app jumps away; anything else is not understood
    }
}

void CTesselDevice::Program(std::span<const std::uint8_t> records) {
    std::vector<std::uint32_t> stored;  // flash offsets this request wrote
    while (records.size() >= kRecordOverhead) {
        const std::size_t count = records[0];
        if (count + kRecordOverhead > records.size()) {
            break;  // a record cut short by the end of the request
        }
        const std::span<const std::uint8_t> data = records.subspan(4, count);
        const std::uint32_t value =
            (count > 0 ? std::uint32_t{data[0]} << 8 : 0) | (count > 1 ? data[1] : 0);
        switch (records[3]) {
            case kRecordData: {
                const std::uint32_t load = (std::uint32_t{records[1]} << 8) | records[2];
                const std::uint32_t address = (load + m_linearBase + m_segmentBase) | kAddressBit31;
                m_lastDataAddress = address;
                if (address >= TESSEL_BOOT_FLASH_BASE) {
                    break;
                }
                // Below the boot flash, address + count cannot wrap.
                for (std::size_t i = 0; i < count; ++i) {
                    const std::uint32_t at = address + static_cast<std::uint32_t>(i);
                    if (at >= TESSEL_FLASH_BASE && at - TESSEL_FLASH_BASE < TESSEL_FLASH_SIZE) {
                        m_flash[at - TESSEL_FLASH_BASE] = data[i];
                        stored.push_back(at - TESSEL_FLASH_BASE);
                    }
                }
                break;
            }
            case kRecordExtendedSegment:
                // Shifted by 8 where Intel HEX shifts by 4: the device's own rule,
                // which the tool's image mirrors.
                m_segmentBase = value << 8;
                m_linearBase = 0;
                break;
            case kRecordExtendedLinear:
                m_linearBase = value << 16;
                m_segmentBase = 0;
                break;
            default:
                m_linearBase = 0;
                m_segmentBase = 0;
                break;
        }
        records = records.subspan(count + kRecordOverhead);
    }
    for (const std::uint32_t offset : stored) {
        m_writtenBegin = std::min<std::size_t>(m_writtenBegin, offset);
        m_writtenEnd = std::max<std::size_t>(m_writtenEnd, std::size_t{offset} + 1);
    }
    if (!stored.empty() && Chance(m_options.corruptFlash)) {
        CorruptOneOf(stored);
    }
}

void CTesselDevice::CorruptOneOf(const std::vector<std::uint32_t>& offsets) {
    // After the whole request is stored, so a later record of the same
    // request cannot write the right byte over the wrong one.
    const std::uint32_t at = offsets[m_random() % offsets.size()];
    m_flash[at] = static_cast<std::uint8_t>(m_flash[at] ^ (1 + m_random() % 255));
    ++m_flashCorruptions;
}

std::uint16_t CTesselDevice::RangeCrc(std::uint64_t start, std::uint64_t length) const {
    // In 64 bits, so that a range running past 0xFFFFFFFF goes on instead of
    // wrapping to address 0. Outside the window the bus reads erased flash.
    // Written apart from the loader's own image CRC on purpose: the device is
    // the loader's check, and a shared fault would agree with itself.
    const std::uint64_t end = start + length;
    const std::uint64_t windowBegin = TESSEL_FLASH_BASE;
    const std::uint64_t windowEnd = windowBegin + TESSEL_FLASH_SIZE;
    const auto span = [](std::uint64_t from, std::uint64_t to) {
        return to > from ? to - from : 0;
    };

    std::uint16_t crc = Crc16Repeat(0, 0xFF, span(start, std::min(end, windowBegin)));
    const std::uint64_t insideBegin = std::max(start, windowBegin);
    const std::uint64_t insideEnd = std::min(end, windowEnd);
    if (insideEnd > insideBegin) {
        // Only the written span is read; the erased flash around it is 0xFF.
        const std::uint64_t from = insideBegin - windowBegin;
        const std::uint64_t to = insideEnd - windowBegin;
        const std::uint64_t readFrom = std::clamp<std::uint64_t>(m_writtenBegin, from, to);
        const std::uint64_t readTo = std::clamp<std::uint64_t>(m_writtenEnd, readFrom, to);
        crc = Crc16Repeat(crc, 0xFF, readFrom - from);
        crc = Crc16Update(crc, m_flash.data() + readFrom, readTo - readFrom);
        crc = Crc16Repeat(crc, 0xFF, to - readTo);
    }
    return Crc16Repeat(crc, 0xFF, span(std::max(start, windowEnd), end));
}

Bytes CTesselDevice::Stuffed(const Bytes& body) {
    Bytes framed(body.size() + 2);
    std::copy(body.begin(), body.end(), framed.begin());
    AppendFrameCrc(framed.data(), static_cast<std::uint16_t>(body.size()));
    Bytes wire(StuffedFrameSize(framed.data(), framed.size()));
    StuffFrame(framed.data(), framed.size(), wire.data(), wire.size());
    return wire;
}

std::vector<Bytes> CTesselDevice::Wire(const Bytes& body) {
    Bytes wire = Stuffed(body);

    if (Chance(m_options.corrupt)) {
        const std::size_t at = m_random() % wire.size();
        wire[at] = static_cast<std::uint8_t>(wire[at] ^ (1u << (m_random() % 8)));
    }
    if (!m_options.split) {
        return {std::move(wire)};
    }
    // Both pieces hold at least one byte: a cut at 0 would be no split at all.
    const auto cut = static_cast<std::ptrdiff_t>(1 + m_random() % (wire.size() - 1));
    return {Bytes(wire.begin(), wire.begin() + cut), Bytes(wire.begin() + cut, wire.end())};
}

bool CTesselDevice::Chance(double probability) {
    if (probability <= 0) {
        return false;  // draws nothing, so a fault left off does not shift the others
    }
    // 53 random bits as a double in [0, 1): the same on every standard library,
    // where std::uniform_real_distribution is not.
    const double draw = static_cast<double>(m_random() >> 11) * 0x1.0p-53;
    return draw < probability;
}

}  // namespace quillon::sim
