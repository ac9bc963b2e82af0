#include <cerrno>
#include <climits>
#include <string_view>

#include "hex/hex_image.h"
#include "platform/file_chooser.h"
#include "platform/utf8.h"

namespace quillon {
namespace {

// Counting reads pieces of at most 254 characters, so a longer line counts
// more than once. The progress bar's maximum is this count, not the records.
constexpr int kCountPieceSize = 255;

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
    m_reads.Start(nullptr);
}

bool CHexImage::OpenPath(const std::string& path) {
    m_path = path;
    Close();
    m_openError = 0;
    m_haveReference = false;
    m_contentSteady = true;
    m_haveChecked = false;
    errno = 0;
    m_file = platform::OpenFile(m_path, "r");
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
    m_reads.Start(m_file);
    return true;
}

std::uint16_t CHexImage::ReadRecord(std::uint8_t* destination, std::size_t capacity) {
    std::string_view read;
    if (m_file == nullptr || !m_reads.Next(read)) {
        return 0;
    }
    const std::size_t count = RecordOfRead(read, destination, capacity).count;
    if (count > 0) {
        Increment(m_recordsRead);
    }
    return static_cast<std::uint16_t>(count);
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
    CContentDigest digest;
    m_reads.Start(m_file, &digest);
    m_reads.Drain();
    const std::uint64_t value = digest.Final(m_reads.Failed());
    std::rewind(m_file);
    m_reads.Start(m_file);
    return value;
}

void CHexImage::TakeBuildDigest(std::uint64_t digest) {
    if (!m_haveReference) {
        m_reference = digest;
        m_haveReference = true;
    }
    m_contentSteady = m_contentSteady && digest == m_reference;
}

std::uint16_t CHexImage::HexToBytes(const char* text, std::uint8_t* destination) {
    return HexPairsToBytes(text, destination);
}

}  // namespace quillon
