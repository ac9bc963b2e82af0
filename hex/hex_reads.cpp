#include "hex/hex_reads.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace quillon {
namespace {

// Large enough that a file of megabytes takes few reads, small enough to stay
// in the cache while it is cut.
constexpr std::size_t kBlockSize = std::size_t{1} << 16;

// Digit values by character, -1 for anything that is not a hex digit.
constexpr std::array<std::int8_t, 256> kHexDigit = [] {
    std::array<std::int8_t, 256> table{};
    table.fill(-1);
    for (int i = 0; i < 10; ++i) {
        table['0' + i] = static_cast<std::int8_t>(i);
    }
    for (int i = 0; i < 6; ++i) {
        table['a' + i] = static_cast<std::int8_t>(10 + i);
        table['A' + i] = static_cast<std::int8_t>(10 + i);
    }
    return table;
}();

int HexDigit(char c) {
    return kHexDigit[static_cast<unsigned char>(c)];
}

constexpr std::uint64_t Bytes(std::uint8_t value) {
    return 0x0101010101010101u * value;
}

// Eight characters as four bytes, all at once; false (and the bytes
// unspecified) when one of them is not a hex digit. A file of megabytes is
// nearly all digits, and one at a time they were most of its reading.
bool EightDigits(const char* text, std::uint8_t* destination) {
    std::uint64_t x = 0;
    std::memcpy(&x, text, sizeof x);
    const std::uint64_t high = Bytes(0x80);
    if ((x & high) != 0) {
        return false;
    }
    // Every byte is below 0x80, so adding below 0x80 to each never carries
    // into the next: the top bit of a byte tells whether it reached a bound.
    const std::uint64_t atLeast0 = x + Bytes(0x80 - '0');
    const std::uint64_t above9 = x + Bytes(0x7F - '9');
    const std::uint64_t lower = x | Bytes(0x20);  // 'A'..'F' as 'a'..'f'
    const std::uint64_t atLeastA = lower + Bytes(0x80 - 'a');
    const std::uint64_t aboveF = lower + Bytes(0x7F - 'f');
    const std::uint64_t digit = atLeast0 & ~above9 & high;
    const std::uint64_t letter = atLeastA & ~aboveF & high;
    if ((digit | letter) != high) {
        return false;
    }
    // A digit's value is its low nibble, a letter's its low nibble plus 9.
    const std::uint64_t value = (x & Bytes(0x0F)) + (letter >> 7) * 9;
    // The first character of each pair (the lower byte) is the high nibble.
    std::uint64_t pairs =
        ((value & 0x00FF00FF00FF00FFu) << 4) | ((value >> 8) & 0x00FF00FF00FF00FFu);
    pairs = (pairs | (pairs >> 8)) & 0x0000FFFF0000FFFFu;
    pairs = (pairs | (pairs >> 16)) & 0x00000000FFFFFFFFu;
    const auto four = static_cast<std::uint32_t>(pairs);
    std::memcpy(destination, &four, sizeof four);  // the first byte lowest, as read
    return true;
}

bool IsTextEnd(char c) {
    return c == '\0' || c == '\r' || c == '\n';
}

constexpr std::uint64_t kPrime = 0x100000001B3u;

}  // namespace

void CContentDigest::Word(std::uint64_t word) {
    m_digest = (m_digest ^ word) * kPrime;
    m_digest ^= m_digest >> 29;
}

void CContentDigest::Update(const char* data, std::size_t size) {
    m_total += size;
    if (m_partialSize > 0) {
        const std::size_t take = std::min(size, sizeof m_partial - m_partialSize);
        std::memcpy(m_partial + m_partialSize, data, take);
        m_partialSize += take;
        data += take;
        size -= take;
        if (m_partialSize < sizeof m_partial) {
            return;
        }
        std::uint64_t word = 0;
        std::memcpy(&word, m_partial, sizeof word);
        Word(word);
        m_partialSize = 0;
    }
    for (; size >= 8; data += 8, size -= 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, data, sizeof word);
        Word(word);
    }
    std::memcpy(m_partial, data, size);
    m_partialSize = size;
}

std::uint64_t CContentDigest::Final(bool readFailed) const {
    std::uint64_t digest = m_digest;
    for (std::size_t i = 0; i < m_partialSize; ++i) {
        digest = (digest ^ m_partial[i]) * kPrime;
    }
    return digest ^ (m_total * 0x9E3779B97F4A7C15u + (readFailed ? 1u : 0u));
}

CHexReads::CHexReads() : m_block(kBlockSize) {}

void CHexReads::Start(std::FILE* file, CContentDigest* digest) {
    m_file = file;
    m_digest = digest;
    m_at = 0;
    m_end = 0;
    m_ended = file == nullptr;
}

bool CHexReads::Fill() {
    // What is left is shorter than a read: it moves to the front, so that a
    // read is always one run of characters.
    std::memmove(m_block.data(), m_block.data() + m_at, m_end - m_at);
    m_end -= m_at;
    m_at = 0;
    const std::size_t got = std::fread(m_block.data() + m_end, 1, m_block.size() - m_end, m_file);
    if (got == 0) {
        m_ended = true;
        return false;
    }
    if (m_digest != nullptr) {
        m_digest->Update(m_block.data() + m_end, got);
    }
    m_end += got;
    return true;
}

bool CHexReads::Next(std::string_view& read) {
    for (;;) {
        const std::size_t held = m_end - m_at;
        const char* from = m_block.data() + m_at;
        const std::size_t room = std::min(held, HEX_READ_LIMIT);
        const void* lineFeed = std::memchr(from, '\n', room);
        std::size_t take = 0;
        if (lineFeed != nullptr) {
            take = static_cast<std::size_t>(static_cast<const char*>(lineFeed) - from) + 1;
        } else if (room == HEX_READ_LIMIT || (m_ended && held > 0)) {
            take = room;  // a full read, or the last one, cut short by the end
        } else if (m_ended || !Fill()) {
            if (m_end > m_at) {
                continue;  // the file ended: what is held is its last read
            }
            return false;
        } else {
            continue;
        }
        read = std::string_view(from, take);
        m_at += take;
        return true;
    }
}

void CHexReads::Drain() {
    m_at = m_end = 0;
    while (!m_ended && Fill()) {
        m_at = m_end = 0;
    }
}

bool CHexReads::Failed() const {
    return m_file != nullptr && std::ferror(m_file) != 0;
}

RecordRead RecordOfRead(std::string_view read, std::uint8_t* destination, std::size_t capacity) {
    std::size_t length = read.size();
    while (length > 0 && (read[length - 1] == '\n' || read[length - 1] == '\r')) {
        --length;
    }
    if (length == 0 || read[0] != ':') {
        return {};
    }
    // Nearly every read of a HEX file is a colon, digits and a line end: its
    // pairs are decoded in one go, and only a read with some other character
    // goes the long way, where the text ends at the first NUL, CR or LF.
    const std::size_t digits = length - 1;
    if (digits > 0 && digits % 2 == 0 && digits / 2 <= capacity) {
        const char* text = read.data() + 1;
        const std::size_t pairs = digits / 2;
        bool good = true;
        std::size_t i = 0;
        // The eight characters are read as a little-endian word.
        constexpr bool kWords = std::endian::native == std::endian::little;
        for (; kWords && i + 4 <= pairs && good; i += 4) {
            good = EightDigits(text + 2 * i, destination + i);
        }
        int bad = good ? 0 : -1;
        for (; i < pairs; ++i) {
            const int high = HexDigit(text[2 * i]);
            const int low = HexDigit(text[2 * i + 1]);
            bad |= high | low;
            destination[i] = static_cast<std::uint8_t>((high << 4) | low);
        }
        if (bad >= 0) {
            return {pairs, true};
        }
    }
    std::size_t end = 1;
    while (end < read.size() && !IsTextEnd(read[end])) {
        ++end;
    }
    const std::size_t textDigits = end - 1;
    if (textDigits == 0 || textDigits % 2 != 0 || textDigits / 2 > capacity) {
        return {};
    }
    const char* text = read.data() + 1;
    for (std::size_t i = 0; i < textDigits / 2; ++i) {
        const int high = HexDigit(text[2 * i]);
        const int low = HexDigit(text[2 * i + 1]);
        // A pair that is not two hex digits is kept as a byte, as 0: the line
        // stays the same length, and the value is never left undefined.
        destination[i] = (high < 0 || low < 0) ? 0 : static_cast<std::uint8_t>(high * 16 + low);
    }
    return {textDigits / 2, false};
}

std::uint16_t HexPairsToBytes(const char* text, std::uint8_t* destination) {
    std::size_t count = 0;
    for (; text[0] != '\0' && text[1] != '\0'; text += 2) {
        const int high = HexDigit(text[0]);
        const int low = HexDigit(text[1]);
        destination[count++] =
            (high < 0 || low < 0) ? 0 : static_cast<std::uint8_t>(high * 16 + low);
    }
    return static_cast<std::uint16_t>(count);
}

}  // namespace quillon
