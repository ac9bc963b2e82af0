#pragma once
// The operator's Intel HEX file, read one line at a time as byte records, and
// the flash image built from it. The file is never loaded whole: every pass
// and every image build reads it again from disk, a block at a time.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>

#include "hex/hex_check.h"
#include "hex/hex_reads.h"

namespace quillon {

inline constexpr std::uint32_t FLASH_WINDOW_BASE = 0x9D000000;
inline constexpr std::uint32_t FLASH_WINDOW_SIZE = 0x500000;
inline constexpr std::uint32_t FLASH_ADDRESS_LIMIT = 0x9FC00000;

// A program request carries the command byte and whole records: the first
// read's record, then at least one more read, and more while the request
// holds fewer bytes than this and the last read gave a record.
inline constexpr std::size_t PROGRAM_CHUNK_TARGET = 256;

// Whether a program request that holds `filled` bytes, after a read that gave
// `got`, takes another read.
constexpr bool ChunkTakesAnotherRead(std::size_t filled, std::size_t got) {
    return filled < PROGRAM_CHUNK_TARGET && got > 0;
}

// What the verification's image build makes of the records it reads: the
// extended segment and linear bases, bit 31, the program flash window, the
// boot flash left out, and the range and its CRC. The engine's build and the
// check both go through it, so that the check names the addresses the
// device is verified at.
class CImageBuild {
  public:
    // What the build did with one read.
    struct Step {
        bool data = false;  // a data record, placed at address
        std::uint32_t address = 0;
        // Where the file puts it, as Intel HEX reads the records: the
        // extended linear address, or the extended segment address times
        // 16, plus the record's offset; without bit 31 and the device's
        // segment shift of 8, the address a map file or a linker names.
        std::uint32_t fileAddress = 0;
    };

    // With fillImage, the build fills the process-wide flash image (see
    // FlashImage), one build at a time; without, it follows the addresses
    // and the range only, and touches no process-wide buffer.
    explicit CImageBuild(bool fillImage);

    // The record of the build's next read, `count` bytes of it; a read that
    // gave no record (count 0) ends the build, and the reads after that are
    // not taken.
    Step Take(const std::uint8_t* record, std::size_t count);
    bool Ended() const { return m_ended; }

    // The verification range and its CRC, which is also returned; the CRC is
    // 0 without the image.
    std::uint16_t Finish(std::uint32_t& start, std::uint32_t& length, std::uint16_t& crc) const;

  private:
    void Place(const std::uint8_t* record, std::size_t count, std::uint32_t address);

    bool m_fill;
    bool m_ended = false;
    std::uint32_t m_segmentBase = 0;
    std::uint32_t m_linearBase = 0;
    std::uint32_t m_fileBase = 0;  // the base as Intel HEX has it
    std::uint32_t m_lowest = 0xFFFFFFFF;
    std::uint32_t m_highest = 0;
};

class CHexImage {
  public:
    CHexImage() = default;
    ~CHexImage();
    CHexImage(const CHexImage&) = delete;
    CHexImage& operator=(const CHexImage&) = delete;

    // Asks the operator for a HEX file; nothing when the dialog was cancelled.
    static std::optional<std::string> ChooseHexFile();

    // Replaces the path, closes any open file, opens the new one and counts its
    // lines. False when it could not be opened or read; OpenError() says why.
    bool OpenPath(const std::string& path);

    // Reads the next line as a byte record into destination. Returns the
    // number of bytes written, or 0 at the end of the file, for a line that is
    // not a record, and for a record longer than capacity (never cut short: a
    // partial record would reach the device). The line is consumed either way.
    std::uint16_t ReadRecord(std::uint8_t* destination, std::size_t capacity);

    // Checks the open file through this handle, so that what is checked is
    // what a pass sends even if the path is given to another file meanwhile.
    // The next pass must find the content checked. Not opened when no file is
    // open, or when the file changed while it was read.
    HexCheck CheckOpenFile();

    // Back to the first line, for a programming pass; false when no file is
    // open. The pass's content becomes the one later image builds must see;
    // after a check it must also be the content checked, or the content is
    // not steady.
    bool Rewind();

    // Converts the character pairs of a zero-terminated text into bytes and
    // returns how many; a trailing odd character is ignored. destination needs
    // room for strlen(text) / 2 bytes.
    static std::uint16_t HexToBytes(const char* text, std::uint8_t* destination);

    // Builds the flash image of the whole file, read afresh from disk, and its
    // verification range and CRC-16, which is also returned. Leaves the file
    // at its end.
    std::uint16_t BuildImage(std::uint32_t& start, std::uint32_t& length, std::uint16_t& crc);

    // True while every image build since the last pass began (or since the
    // file was opened) read the same content as that pass (or the first
    // build). A file rewritten between the pass and the verification would
    // otherwise verify the device against something it was never sent.
    bool ContentSteady() const { return m_contentSteady; }

    bool IsOpen() const { return m_file != nullptr; }
    const std::string& Path() const { return m_path; }
    std::int32_t LineCount() const { return m_lineCount; }
    std::int32_t RecordsRead() const { return m_recordsRead; }
    int OpenError() const { return m_openError; }

  private:
    void Close();
    bool CountLines();
    // A digest of the file's whole content, read afresh; leaves the file at
    // its start with its indicators cleared.
    std::uint64_t ContentDigest();
    // A build's content against the pass's (or the first build's).
    void TakeBuildDigest(std::uint64_t digest);

    std::string m_path;
    std::FILE* m_file = nullptr;
    CHexReads m_reads;
    std::int32_t m_lineCount = 0;
    std::int32_t m_recordsRead = 0;
    int m_openError = 0;
    std::uint64_t m_reference = 0;
    bool m_haveReference = false;
    bool m_contentSteady = true;
    std::uint64_t m_checked = 0;
    bool m_haveChecked = false;
};

// The image that the last BuildImage left: byte i stands for device address
// FLASH_WINDOW_BASE + i.
std::span<const std::uint8_t> FlashImage();

}  // namespace quillon
