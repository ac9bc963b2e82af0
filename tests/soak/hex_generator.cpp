/*
 * Builds a random Intel HEX file and, alongside it, the flash image a device should hold after
 * receiving it. GenerateHex fixes the shape of the file and Block fills pages with data records.
 * Both send their records through one Writer, which appends the text line and at once plays the
 * same record on the expected flash, so the two stay in step. Finish must come after the last
 * record, since it reads the address range gathered on the way. Randomness comes only from the
 * caller's generator, so the same generator state and shape give the same file.
 */
#include "soak/hex_generator.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace quillon::soak {
namespace {

constexpr std::uint32_t kBootFlash = 0x9FC00000;
constexpr std::uint8_t kData = 0;
constexpr std::uint8_t kEndOfFile = 1;
constexpr std::uint8_t kSegment = 2;
constexpr std::uint8_t kLinear = 4;
constexpr std::uint8_t kStartLinear = 5;

class Writer {
  public:
    Writer(std::mt19937_64& random, GeneratedHex& out)
        : m_random(random), m_out(out), m_crlf(random() % 2 == 0), m_lowerCase(random() % 3 == 0) {
        m_out.flash.assign(WINDOW_SIZE, 0xFF);
    }

    // Writes one record line and plays it on the expected flash.
    void Record(std::uint8_t type, std::uint16_t load, const std::vector<std::uint8_t>& data) {
        char field[16];
        const auto count = static_cast<std::uint8_t>(data.size());
        std::snprintf(field, sizeof field, ":%02X%04X%02X", count, load, type);
        std::string line = field;
        unsigned sum = count + (load >> 8) + (load & 0xFFu) + type;
        for (std::uint8_t b : data) {
            std::snprintf(field, sizeof field, "%02X", b);
            line += field;
            sum += b;
        }
        // The checksum brings the sum of the record's bytes to 0 modulo 256: the end-of-file
        // record sums to 1 and gets FF. The outer mask matters when the sum is already a multiple
        // of 256, where 0x100 would print as three digits.
        std::snprintf(field, sizeof field, "%02X", (0x100 - (sum & 0xFF)) & 0xFF);
        line += field;
        // Some files in lower case throughout, others only here and there.
        if (m_lowerCase || m_random() % 8 == 0) {
            for (char& c : line) {
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
        }
        m_out.text += line + (m_crlf ? "\r\n" : "\n");
        Play(type, load, data);
    }

  private:
    void Play(std::uint8_t type, std::uint16_t load, const std::vector<std::uint8_t>& data) {
        const std::uint32_t value =
            data.size() >= 2 ? (std::uint32_t{data[0]} << 8) | data[1] : 0;  // never shorter here
        switch (type) {
            case kData: {
                // A load of 0x1234 on page 0x1D00 gives 0x1D001234, and the top bit turns that
                // into 0x9D001234, inside the window.
                const std::uint32_t address = (load + m_linear + m_segment) | 0x80000000u;
                if (address >= kBootFlash) {
                    return;
                }
                m_lowest = std::min(m_lowest, address);
                m_highest = std::max(m_highest, address + static_cast<std::uint32_t>(data.size()));
                for (std::size_t i = 0; i < data.size(); ++i) {
                    const std::uint64_t at = std::uint64_t{address} + i;
                    if (at >= WINDOW_BASE && at < std::uint64_t{WINDOW_BASE} + WINDOW_SIZE) {
                        // A page can be drawn more than once, so records may overlap; the later
                        // one wins.
                        m_out.flash[at - WINDOW_BASE] = data[i];
                    }
                }
                m_out.dataBytes += data.size();
                return;
            }
            case kSegment:
                m_segment = value << 8;
                m_linear = 0;
                return;
            case kLinear:
                m_linear = value << 16;
                m_segment = 0;
                return;
            default:
                // End-of-file and start address records both drop the base, so data after them
                // needs a new linear record, which Block writes first.
                m_segment = 0;
                m_linear = 0;
                return;
        }
    }

  public:
    void Finish() {
        // Needs at least one data record to have been played. GenerateHex sees to that: its budget
        // is at least 1 and each Block call writes one.
        m_out.start = m_lowest - m_lowest % 4;
        const std::uint32_t end = m_highest + m_highest % 4;
        m_out.length = end - m_out.start;
    }

  private:
    std::mt19937_64& m_random;
    GeneratedHex& m_out;
    bool m_crlf;
    bool m_lowerCase;
    std::uint32_t m_linear = 0;
    std::uint32_t m_segment = 0;
    std::uint32_t m_lowest = 0xFFFFFFFF;
    std::uint32_t m_highest = 0;
};

std::vector<std::uint8_t> RandomBytes(std::mt19937_64& random, std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    for (std::uint8_t& b : bytes) {
        b = static_cast<std::uint8_t>(random());
    }
    return bytes;
}

std::vector<std::uint8_t> Value(std::uint16_t value) {
    return {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

// A run of data records in one random page of the window, with gaps.
std::size_t Block(std::mt19937_64& random, Writer& w, std::size_t budget) {
    // The 0x50 pages of 64 KiB from 0x1D00 to 0x1D4F cover exactly the 0x500000 bytes of the
    // window.
    const auto page = static_cast<std::uint16_t>(0x1D00 + random() % 0x50);
    w.Record(kLinear, 0, Value(page));
    // Starting below 0xF000 leaves room for the first record, so each call makes progress and the
    // caller's loop ends.
    std::uint32_t offset = static_cast<std::uint32_t>(random() % 0xF000);
    std::size_t written = 0;
    const std::size_t size = 1 + random() % 32;  // most files keep one record size
    while (written < budget) {
        std::size_t count = random() % 4 == 0 ? 1 + random() % 32 : size;
        if (random() % 50 == 0) {
            count = 0;  // an empty data record still moves the range
        }
        count = std::min(count, budget - written);
        // The load field has 16 bits, so a record that would run past the page is not written; the
        // caller opens another page for the rest.
        if (offset + count > 0x10000) {
            break;
        }
        w.Record(kData, static_cast<std::uint16_t>(offset), RandomBytes(random, count));
        // An empty record uses up one byte of the budget, so dataBytes can end below it.
        written += std::max<std::size_t>(count, 1);
        offset += static_cast<std::uint32_t>(count);
        if (random() % 6 == 0) {
            offset += static_cast<std::uint32_t>(1 + random() % 300);  // a gap
        }
    }
    return written;
}

}  // namespace

GeneratedHex GenerateHex(std::mt19937_64& random, const HexShape& shape) {
    GeneratedHex out;
    Writer w(random, out);
    const std::size_t budget = 1 + random() % shape.maxDataBytes;
    const bool afterEnd = random() % 4 == 0;
    const bool startRecord = random() % 4 == 0;

    std::size_t written = 0;
    // A budget of 1 halves to 0, which puts all the data after the end record.
    const std::size_t before = afterEnd ? budget / 2 : budget;
    while (written < before) {
        written += Block(random, w, before - written);
    }
    // No extended segment record: shifted by 8 on this device, it puts the
    // data far below the program flash, and the loader refuses such a file.
    if (startRecord) {
        w.Record(kStartLinear, 0, {0x9D, 0x00, 0x10, 0x00});
    }
    w.Record(kEndOfFile, 0, {});
    while (written < budget) {
        written += Block(random, w, budget - written);  // after the end: still sent
    }
    w.Finish();
    out.features = std::to_string(out.dataBytes) + " data bytes" +
                   (afterEnd ? ", records after end" : "") + (startRecord ? ", start record" : "");
    return out;
}

}  // namespace quillon::soak
