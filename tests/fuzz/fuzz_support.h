#pragma once
// Shared pieces of the fuzz harnesses: a check that aborts with a message (so
// libFuzzer records the input), a bit-by-bit CRC-16 written apart from the
// table-driven one it checks, an in-memory file that the HEX reader opens by
// path, and a plain model of how the reader splits a file into records.

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace quillon::fuzz {

using Bytes = std::vector<std::uint8_t>;

[[noreturn]] inline void Fail(const char* what, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, what);
    std::abort();
}

#define FUZZ_CHECK(condition)                                      \
    do {                                                           \
        if (!(condition)) {                                        \
            ::quillon::fuzz::Fail(#condition, __FILE__, __LINE__); \
        }                                                          \
    } while (false)

// CRC-16/XMODEM one bit at a time.
inline std::uint16_t SlowCrc16(const std::uint8_t* data, std::size_t count, std::uint16_t crc = 0) {
    for (std::size_t i = 0; i < count; ++i) {
        crc = static_cast<std::uint16_t>(crc ^ (data[i] << 8));
        for (int bit = 0; bit < 8; ++bit) {
            crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
        }
    }
    return crc;
}

// The same CRC a byte at a time, from a table the bit-by-bit one fills: for
// models that check every EOT of a long stream.
inline std::uint16_t TableCrc16(const std::uint8_t* data, std::size_t count) {
    static const auto table = [] {
        std::array<std::uint16_t, 256> t{};
        for (unsigned i = 0; i < 256; ++i) {
            const std::uint8_t b = static_cast<std::uint8_t>(i);
            t[i] = SlowCrc16(&b, 1);
        }
        return t;
    }();
    std::uint16_t crc = 0;
    for (std::size_t i = 0; i < count; ++i) {
        crc = static_cast<std::uint16_t>((crc << 8) ^ table[((crc >> 8) ^ data[i]) & 0xFF]);
    }
    return crc;
}

// A file that lives in memory, reachable by a path: /proc/self/fd/N opens a
// fresh description each time, as a file on disk would.
class MemoryFile {
  public:
    MemoryFile() : m_fd(memfd_create("quillon-fuzz", 0)) {
        if (m_fd < 0) {
            std::perror("memfd_create");
            std::abort();
        }
        m_path = "/proc/self/fd/" + std::to_string(m_fd);
    }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    void Write(const std::uint8_t* data, std::size_t size) {
        if (ftruncate(m_fd, 0) != 0 ||
            (size > 0 && pwrite(m_fd, data, size, 0) != static_cast<ssize_t>(size))) {
            std::perror("memfd write");
            std::abort();
        }
    }
    const std::string& Path() const { return m_path; }

  private:
    int m_fd;
    std::string m_path;
};

// fgets with a limit of `limit` (so at most limit - 1 characters, stopping
// after a line feed), over the file from `pos`. Sets `eof` as stdio does: only
// when a read runs into the end of the file.
inline std::string ReadPiece(const std::uint8_t* data, std::size_t size, std::size_t& pos,
                             std::size_t limit, bool& eof) {
    const std::size_t begin = pos;
    while (pos - begin + 1 < limit) {
        if (pos == size) {
            eof = true;
            break;
        }
        if (data[pos++] == '\n') {
            break;
        }
    }
    return std::string(reinterpret_cast<const char*>(data) + begin, pos - begin);
}

// The line count of a file: every piece of at most 254 characters counts,
// also the empty read that finds the end.
inline std::int32_t ModelLineCount(const std::uint8_t* data, std::size_t size) {
    std::size_t pos = 0;
    bool eof = false;
    std::int32_t count = 0;
    while (!eof) {
        ReadPiece(data, size, pos, 255, eof);
        ++count;
    }
    return count;
}

inline int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Every line of the file as the reader takes it: its byte record, or nothing
// for a line that is not a record. Lines are pieces of up to 999 characters;
// the text ends at the first CR, LF or NUL.
inline std::vector<std::optional<Bytes>> ModelLines(const std::uint8_t* data, std::size_t size) {
    std::vector<std::optional<Bytes>> lines;
    std::size_t pos = 0;
    bool eof = false;
    while (!eof) {
        const std::string piece = ReadPiece(data, size, pos, 1000, eof);
        if (eof && piece.empty()) {
            break;  // the read that finds the end delivers nothing
        }
        const std::size_t length = piece.find_first_of(std::string("\r\n\0", 3));
        const std::string text = piece.substr(0, length);
        if (text.empty() || text[0] != ':' || text.size() == 1 || (text.size() - 1) % 2 != 0) {
            lines.emplace_back();
            continue;
        }
        Bytes record;
        for (std::size_t i = 1; i + 1 < text.size(); i += 2) {
            const int high = HexValue(text[i]);
            const int low = HexValue(text[i + 1]);
            record.push_back(static_cast<std::uint8_t>(high < 0 || low < 0 ? 0 : high * 16 + low));
        }
        lines.emplace_back(std::move(record));
    }
    return lines;
}

// The records up to the first line that is not a record: what a reader that
// stops at the first 0 (the image build) sees.
inline std::vector<Bytes> ModelRecords(const std::uint8_t* data, std::size_t size) {
    std::vector<Bytes> records;
    for (auto& line : ModelLines(data, size)) {
        if (!line) {
            break;
        }
        records.push_back(std::move(*line));
    }
    return records;
}

}  // namespace quillon::fuzz
