#pragma once
// How the loader reads its HEX file, for every reader of it: the programming
// pass, the image build and the check all cut the file into the same reads
// and make the same records of them, so that what is checked is what is sent
// and verified.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <vector>

namespace quillon {

// The loader's line buffer: a read takes at most 999 characters, and stops
// after a line feed.
inline constexpr std::size_t HEX_LINE_BUFFER_SIZE = 1000;
inline constexpr std::size_t HEX_READ_LIMIT = HEX_LINE_BUFFER_SIZE - 1;
// A line holds at most 999 characters, so a record at most 499 bytes.
inline constexpr std::uint16_t MAX_RECORD_BYTES = (HEX_LINE_BUFFER_SIZE - 2) / 2;

// A digest of a file's whole content, fed in pieces of any size: the same
// bytes give the same digest however they were cut.
class CContentDigest {
  public:
    void Update(const char* data, std::size_t size);
    // The digest of everything fed; a read error counts as content of its
    // own rather than as a shorter file.
    std::uint64_t Final(bool readFailed) const;

  private:
    void Word(std::uint64_t word);

    std::uint64_t m_digest = 0xCBF29CE484222325u;
    std::uint64_t m_total = 0;
    unsigned char m_partial[8] = {};
    std::size_t m_partialSize = 0;
};

// The loader's reads of an open file, taken from large blocks rather than one
// stdio call a line: the file is read once, a block at a time, whatever the
// number of lines.
class CHexReads {
  public:
    CHexReads();
    CHexReads(const CHexReads&) = delete;
    CHexReads& operator=(const CHexReads&) = delete;

    // From where the file stands; forgets what was read ahead of the last
    // read handed out. Every byte read from now on also goes into digest,
    // when one is given, which must outlive the reading.
    void Start(std::FILE* file, CContentDigest* digest = nullptr);

    // The next read, as the loader's fgets would give it: up to and with a
    // line feed, at most HEX_READ_LIMIT characters, NUL bytes and all. False
    // at the end of the file or at a read error. The text stays valid until
    // the next call.
    bool Next(std::string_view& read);

    // Reads the rest of the file into the digest only.
    void Drain();

    // True when the file gave a read error rather than its end.
    bool Failed() const;

  private:
    bool Fill();

    std::FILE* m_file = nullptr;
    CContentDigest* m_digest = nullptr;
    std::vector<char> m_block;
    std::size_t m_at = 0;
    std::size_t m_end = 0;
    bool m_ended = true;
};

// The record the loader makes of a read.
struct RecordRead {
    // Bytes written; 0 when the read gives no record, and for a record of
    // more bytes than there was room for (nothing is written then).
    std::size_t count = 0;
    // The read was a colon, hex digits and a line end, nothing else: no
    // character that the loader reads otherwise than it stands.
    bool plain = false;
};

// The text of a read ends at its first NUL, carriage return or line feed; a
// record is a colon and an even, non-zero number of characters, whose pairs
// become bytes (a pair that is not two hex digits becomes 0).
RecordRead RecordOfRead(std::string_view read, std::uint8_t* destination, std::size_t capacity);

// Converts the character pairs of a zero-terminated text into bytes and
// returns how many; a trailing odd character is ignored. destination needs
// room for strlen(text) / 2 bytes.
std::uint16_t HexPairsToBytes(const char* text, std::uint8_t* destination);

}  // namespace quillon
