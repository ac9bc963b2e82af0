#include <array>
#include <cerrno>
#include <climits>
#include <cstring>

#include "hex/hex_image.h"
#include "platform/file_chooser.h"

namespace quillon {
namespace {

// One line at a time; shared by the programming pass and the image build,
// which the engine's request lock keeps apart.
char g_hexLine[HEX_LINE_BUFFER_SIZE];

// Counting reads pieces of at most 254 characters, so a longer line counts
// more than once. The progress bar's maximum is this count, not the records.
constexpr int kCountPieceSize = 255;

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

void Increment(std::int32_t& counter) {
    if (counter < INT32_MAX) {
        ++counter;
    }
}

}  // namespace

CHexImage::~CHexImage() {
    Close();
}

std::optional<std::string> CHexImage::ChooseHexFile() {
    platform::OpenFileRequest request;
    request.filters.push_back({"Hex File (*.hex)", "*.hex"});
    return platform::ChooseOpenFile(request);
}

void CHexImage::Close() {
    if (m_file != nullptr) {
        (void)std::fclose(m_file);  // only read: nothing to lose
        m_file = nullptr;
    }
}

bool CHexImage::OpenPath(const std::string& path) {
    m_path = path;
    Close();
    m_openError = 0;
    m_haveReference = false;
    m_contentSteady = true;
    m_haveChecked = false;
    errno = 0;
    m_file = std::fopen(m_path.c_str(), "r");
    if (m_file == nullptr) {
        m_openError = errno != 0 ? errno : ENOENT;
        return false;
    }
    if (!CountLines()) {
        m_openError = errno != 0 ? errno : EIO;
        Close();
        return false;
    }
    return true;
}

bool CHexImage::CountLines() {
    char piece[kCountPieceSize];
    m_lineCount = 0;
    // Every read counts, also the one that finds nothing at the end. A read
    // error never sets end-of-file (a directory, say), so it ends the count
    // too, or the loop would never finish.
    while (!std::feof(m_file)) {
        errno = 0;
        if (std::fgets(piece, kCountPieceSize, m_file) == nullptr && std::ferror(m_file)) {
            return false;
        }
        Increment(m_lineCount);
    }
    return true;
}

std::uint16_t CHexImage::ReadRecord(std::uint8_t* destination, std::size_t capacity) {
    if (m_file == nullptr || std::feof(m_file)) {
        return 0;
    }
    // fgets terminates what it reads; a read that finds nothing (or fails)
    // leaves the line empty.
    if (std::fgets(g_hexLine, static_cast<int>(sizeof g_hexLine), m_file) == nullptr) {
        g_hexLine[0] = '\0';
    }
    // Only the line end goes; spaces and tabs are characters of the line.
    const std::size_t length = std::strcspn(g_hexLine, "\r\n");
    g_hexLine[length] = '\0';

    if (length == 0 || g_hexLine[0] != ':') {
        return 0;
    }
    const std::size_t digits = length - 1;
    if (digits == 0 || digits % 2 != 0 || digits / 2 > capacity) {
        return 0;
    }
    const std::uint16_t count = HexToBytes(g_hexLine + 1, destination);
    Increment(m_recordsRead);
    return count;
}

HexCheck CHexImage::CheckOpenFile() {
    if (m_file == nullptr) {
        return {};
    }
    const std::uint64_t before = ContentDigest();
    HexCheck check = CheckHexStream(m_file);
    const std::uint64_t after = ContentDigest();
    // Written to while it was read: what was checked may be neither version.
    if (after != before) {
        check = {};
        check.openError = EAGAIN;
    }
    m_checked = after;
    m_haveChecked = check.opened;
    return check;
}

bool CHexImage::Rewind() {
    if (m_file == nullptr) {
        return false;
    }
    m_reference = ContentDigest();
    m_haveReference = true;
    // Rewritten in place between the check and the pass: what goes out now
    // was never checked.
    m_contentSteady = !m_haveChecked || m_reference == m_checked;
    m_recordsRead = 0;
    return true;
}

std::uint64_t CHexImage::ContentDigest() {
    // The pass and the image build stop at different lines, so the digest
    // covers every byte, not only the records either of them reads.
    std::rewind(m_file);
    std::uint64_t digest = 0xCBF29CE484222325u;
    std::uint64_t total = 0;
    unsigned char block[1 << 16];
    for (std::size_t got; (got = std::fread(block, 1, sizeof block, m_file)) > 0;) {
        total += got;
        std::size_t i = 0;
        for (; i + 8 <= got; i += 8) {
            std::uint64_t word = 0;
            std::memcpy(&word, block + i, sizeof word);
            digest = (digest ^ word) * 0x100000001B3u;
            digest ^= digest >> 29;
        }
        for (; i < got; ++i) {
            digest = (digest ^ block[i]) * 0x100000001B3u;
        }
    }
    // A read error reads as content of its own rather than as a shorter file.
    digest ^= total * 0x9E3779B97F4A7C15u + (std::ferror(m_file) != 0 ? 1u : 0u);
    std::rewind(m_file);
    return digest;
}

std::uint16_t CHexImage::HexToBytes(const char* text, std::uint8_t* destination) {
    std::size_t count = 0;
    for (; text[0] != '\0' && text[1] != '\0'; text += 2) {
        const int high = HexDigit(text[0]);
        const int low = HexDigit(text[1]);
        // A pair that is not two hex digits is kept as a byte, as 0: the line
        // stays the same length, and the value is never left undefined.
        destination[count++] =
            (high < 0 || low < 0) ? 0 : static_cast<std::uint8_t>(high * 16 + low);
    }
    return static_cast<std::uint16_t>(count);
}

}  // namespace quillon
