#include "hex/hex_check.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include "hex/hex_image.h"

namespace quillon {
namespace {

// The loader reads a line with fgets into a 1000-byte buffer: at most 999
// characters a time, stopping after a line feed.
constexpr std::size_t kPieceLimit = HEX_LINE_BUFFER_SIZE - 1;
// Room a program chunk fills before it ends (the engine's 256-byte target).
constexpr std::size_t kChunkTarget = 256;

// One read of the loader, as it comes from the file, NUL bytes and all.
struct Piece {
    std::string raw;
    std::int32_t line = 0;
    bool continuation = false;  // the rest of a line the previous read began
};

// What the loader makes of one read.
struct Read {
    bool record = false;
    std::vector<std::uint8_t> bytes;
};

// mingw's own printf family is Microsoft's; with __USE_MINGW_ANSI_STDIO the
// C99 one (%zu and all) stands in, which GCC checks as gnu_printf.
#ifdef __MINGW32__
#define QUILLON_PRINTF_CHECK gnu_printf
#else
#define QUILLON_PRINTF_CHECK printf
#endif
std::string Format(const char* format, ...) __attribute__((format(QUILLON_PRINTF_CHECK, 1, 2)));
std::string Format(const char* format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

bool IsHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

class Checker {
  public:
    explicit Checker(HexCheck& result) : m_result(result) {}

    bool ReadPieces(std::FILE* file) {
        std::string current;
        std::int32_t line = 1;
        bool continuation = false;
        const auto flush = [&] {
            const bool ended = current.back() == '\n';
            m_pieces.push_back({std::move(current), line, continuation});
            current.clear();
            continuation = !ended;
            line += ended ? 1 : 0;
        };
        // Read in blocks: a character at a time, the largest files took
        // seconds, and the window waits for this before it erases.
        std::vector<char> block(1 << 16);
        for (std::size_t got; (got = std::fread(block.data(), 1, block.size(), file)) > 0;) {
            for (std::size_t at = 0; at < got;) {
                const char* from = block.data() + at;
                const std::size_t room = std::min(kPieceLimit - current.size(), got - at);
                const void* end = std::memchr(from, '\n', room);
                const std::size_t take =
                    end != nullptr
                        ? static_cast<std::size_t>(static_cast<const char*>(end) - from) + 1
                        : room;
                current.append(from, take);
                at += take;
                if (end != nullptr || current.size() == kPieceLimit) {
                    flush();
                }
            }
        }
        if (!current.empty()) {
            flush();
        }
        m_result.lines = m_pieces.empty() ? 0 : (continuation ? line : line - 1);
        return std::ferror(file) == 0;
    }

    void Run() {
        for (const Piece& piece : m_pieces) {
            m_reads.push_back(Interpret(piece));
        }
        ReportLongLines();
        SimulatePass();
        ReportRejected();
        ReportRecords();
        if (m_result.dataRecords == 0) {
            Add(0, HexFindingKind::DAMAGE,
                m_result.records == 0
                    ? "no record: the programming pass sends nothing"
                    : "no data record below 0x9FC00000: nothing is programmed, and the "
                      "verification checks no byte of the device");
        }
    }

  private:
    void Add(std::int32_t line, HexFindingKind kind, std::string text) {
        m_result.findings.push_back({line, kind, std::move(text)});
    }

    Read Interpret(const Piece& piece) {
        // The loader's text ends at the first NUL (a C string), then at the
        // first carriage return or line feed.
        std::string text = piece.raw.substr(0, piece.raw.find('\0'));
        text.resize(text.find_first_of("\r\n") == std::string::npos ? text.size()
                                                                    : text.find_first_of("\r\n"));
        const std::size_t nul = piece.raw.find('\0');
        if (nul != std::string::npos && nul == text.size() && !piece.continuation) {
            Add(piece.line, HexFindingKind::DAMAGE,
                Format("a NUL byte at column %zu: the loader reads the line only up to it",
                       nul + 1));
        }
        Read read;
        const std::size_t digits = text.empty() ? 0 : text.size() - 1;
        if (text.empty() || text[0] != ':' || digits == 0 || digits % 2 != 0) {
            return read;
        }
        read.record = true;
        read.bytes.resize(digits / 2);
        CHexImage::HexToBytes(text.c_str() + 1, read.bytes.data());
        for (std::size_t i = 1; i < text.size(); ++i) {
            if (!IsHexDigit(text[i])) {
                Add(piece.line, HexFindingKind::DAMAGE,
                    Format("'%c' at column %zu is not a hex digit: the loader sends 0 for its "
                           "pair",
                           text[i], i + 1));
                break;
            }
        }
        return read;
    }

    void ReportLongLines() {
        for (std::size_t i = 0; i < m_pieces.size(); ++i) {
            if (!m_pieces[i].continuation || m_pieces[i - 1].continuation) {
                continue;
            }
            std::size_t length = 0;
            for (std::size_t j = i - 1; j < m_pieces.size() && m_pieces[j].line == m_pieces[i].line;
                 ++j) {
                const std::string& raw = m_pieces[j].raw;
                const std::size_t last = raw.find_last_not_of("\r\n");
                length += last == std::string::npos ? 0 : last + 1;
            }
            Add(m_pieces[i].line, HexFindingKind::DAMAGE,
                Format("%zu characters: the loader reads at most %zu a time and takes the rest "
                       "as further lines",
                       length, kPieceLimit));
        }
    }

    // The pass as the engine runs it: a chunk starts with one record, always
    // reads one more, then goes on while it holds less than 256 bytes and
    // the read gave a record. A read that gives nothing ends the chunk; at the
    // start of a chunk it ends the pass. The image build instead stops at the
    // first read that gives nothing.
    void SimulatePass() {
        m_passEnd = m_reads.size();
        m_buildEnd = m_reads.size();
        for (std::size_t i = 0; i < m_reads.size(); ++i) {
            if (!m_reads[i].record) {
                m_buildEnd = i;
                break;
            }
        }
        bool chunkStart = true;
        std::size_t fill = 0;
        for (std::size_t i = 0; i < m_reads.size(); ++i) {
            const std::size_t got = m_reads[i].record ? m_reads[i].bytes.size() : 0;
            if (chunkStart) {
                if (got == 0) {
                    m_passEnd = i;
                    return;
                }
                ++m_result.chunks;
                ++m_result.records;
                fill = 1 + got;
                chunkStart = false;
                continue;
            }
            fill += got;
            m_result.records += got > 0 ? 1 : 0;
            if (!(fill < kChunkTarget && got > 0)) {
                chunkStart = true;
            }
        }
    }

    std::int32_t RecordsBetween(std::size_t from, std::size_t to) const {
        std::int32_t count = 0;
        for (std::size_t i = from; i < to && i < m_reads.size(); ++i) {
            count += m_reads[i].record ? 1 : 0;
        }
        return count;
    }

    void ReportRejected() {
        for (std::size_t i = 0; i < m_reads.size() && i <= m_passEnd; ++i) {
            if (m_reads[i].record) {
                continue;
            }
            const std::int32_t line = m_pieces[i].line;
            const std::int32_t after = RecordsBetween(i + 1, m_reads.size());
            if (after == 0) {
                if (m_pieces[i].raw.find_first_not_of("\r\n") != std::string::npos) {
                    Add(line, HexFindingKind::NOTE, "not a record; no record follows it");
                }
                continue;
            }
            if (i == m_passEnd) {
                Add(line, HexFindingKind::DAMAGE,
                    Format("not a record: the programming pass ends here; the %d records after "
                           "it are neither programmed nor verified",
                           after));
                continue;
            }
            const std::int32_t unverified = RecordsBetween(i + 1, m_passEnd);
            if (i == m_buildEnd && unverified > 0) {
                Add(line, HexFindingKind::DAMAGE,
                    Format("not a record: it ends a program chunk and the pass goes on, but the "
                           "verification stops here; %d records after it are programmed "
                           "without being verified",
                           unverified));
            } else if (!m_pieces[i].continuation) {
                // The rest of a long line is told once, as the long line.
                Add(line, HexFindingKind::DAMAGE,
                    "not a record: it ends a program chunk and the pass goes on");
            }
        }
    }

    void ReportRecords() {
        std::uint32_t segmentBase = 0;
        std::uint32_t linearBase = 0;
        std::int32_t endOfFileLine = 0;
        bool toldAfterEnd = false;
        for (std::size_t i = 0; i < m_reads.size() && i < m_passEnd; ++i) {
            if (!m_reads[i].record) {
                continue;
            }
            const std::vector<std::uint8_t>& b = m_reads[i].bytes;
            const std::int32_t line = m_pieces[i].line;
            if (b.size() < 5) {
                Add(line, HexFindingKind::DAMAGE,
                    Format("only %zu bytes: a record needs a count, an address, a type and a "
                           "checksum",
                           b.size()));
                if (b.size() < 4) {
                    continue;
                }
            } else {
                if (b[0] != b.size() - 5) {
                    Add(line, HexFindingKind::DAMAGE,
                        Format("the byte count says %u, the line carries %zu data bytes: the "
                               "loader sends the line as it is",
                               b[0], b.size() - 5));
                }
                unsigned sum = 0;
                for (std::size_t k = 0; k + 1 < b.size(); ++k) {
                    sum += b[k];
                }
                const unsigned wanted = (0x100 - (sum & 0xFF)) & 0xFF;
                if (b.back() != wanted) {
                    Add(line, HexFindingKind::DAMAGE,
                        Format("checksum 0x%02X, the record's bytes call for 0x%02X: the loader "
                               "sends it unchanged",
                               b.back(), wanted));
                }
            }
            if (i >= m_buildEnd) {
                continue;  // programmed but never verified: told at the line that ends the build
            }
            const std::uint8_t type = b[3];
            if (endOfFileLine != 0 && !toldAfterEnd) {
                Add(line, HexFindingKind::NOTE,
                    Format("a record after the end-of-file record of line %d: the loader "
                           "still programs and verifies it",
                           endOfFileLine));
                toldAfterEnd = true;
            }
            const std::uint32_t value =
                b.size() >= 6 ? (std::uint32_t{b[4]} << 8 | b[5]) : (b.size() >= 5 ? b[4] : 0u);
            switch (type) {
                case 0:
                    CheckData(line, b, segmentBase + linearBase);
                    break;
                case 2:
                case 4:
                    if (b[0] != 2) {
                        Add(line, HexFindingKind::DAMAGE,
                            Format("an address record carries 2 data bytes, this one says %u",
                                   b[0]));
                    }
                    segmentBase = type == 2 ? value << 8 : 0;
                    linearBase = type == 4 ? value << 16 : 0;
                    break;
                case 1:
                    endOfFileLine = endOfFileLine != 0 ? endOfFileLine : line;
                    segmentBase = linearBase = 0;
                    break;
                case 3:
                case 5:
                    segmentBase = linearBase = 0;
                    break;
                default:
                    Add(line, HexFindingKind::DAMAGE,
                        Format("record type %u is not an Intel HEX type: the loader sends it as "
                               "it is",
                               type));
                    segmentBase = linearBase = 0;
                    break;
            }
        }
    }

    void CheckData(std::int32_t line, const std::vector<std::uint8_t>& b, std::uint32_t base) {
        const std::uint32_t load = std::uint32_t{b[1]} << 8 | b[2];
        const std::uint32_t address = (load + base) | 0x80000000u;
        const std::uint64_t end = std::uint64_t{address} + b[0];
        if (address >= FLASH_ADDRESS_LIMIT) {
            Add(line, HexFindingKind::LAYOUT,
                Format("data at 0x%08X, at or above 0x%08X: the loader sends it but leaves it "
                       "out of the image and the verification",
                       address, FLASH_ADDRESS_LIMIT));
            return;
        }
        ++m_result.dataRecords;
        const std::uint64_t windowEnd = std::uint64_t{FLASH_WINDOW_BASE} + FLASH_WINDOW_SIZE;
        if (b[0] == 0) {
            Add(line, HexFindingKind::NOTE,
                Format("a data record without data at 0x%08X: it still moves the verified range",
                       address));
        } else if (address < FLASH_WINDOW_BASE || end > windowEnd) {
            Add(line, HexFindingKind::LAYOUT,
                Format("data at 0x%08X..0x%08llX lies outside the image window "
                       "0x%08X..0x%08llX: the verification counts those bytes as 0xFF",
                       address, static_cast<unsigned long long>(end - 1), FLASH_WINDOW_BASE,
                       static_cast<unsigned long long>(windowEnd - 1)));
        }
    }

    HexCheck& m_result;
    std::vector<Piece> m_pieces;
    std::vector<Read> m_reads;
    std::size_t m_passEnd = 0;
    std::size_t m_buildEnd = 0;
};

}  // namespace

bool HexCheck::Whole() const {
    if (!opened) {
        return false;
    }
    for (const HexFinding& finding : findings) {
        if (finding.kind != HexFindingKind::NOTE) {
            return false;
        }
    }
    return true;
}

const HexFinding* HexCheck::FirstDamage() const {
    for (const HexFinding& finding : findings) {
        if (finding.kind == HexFindingKind::DAMAGE) {
            return &finding;
        }
    }
    return nullptr;
}

HexCheck CheckHexText(const std::string& path) {
    HexCheck result;
    errno = 0;
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                               &std::fclose);
    if (!file) {
        result.openError = errno != 0 ? errno : ENOENT;
        return result;
    }
    Checker checker(result);
    errno = 0;
    // A directory opens, and fails on its first read (EISDIR).
    if (!checker.ReadPieces(file.get())) {
        result.openError = errno != 0 ? errno : EIO;
        return result;
    }
    result.opened = true;
    checker.Run();
    std::stable_sort(result.findings.begin(), result.findings.end(),
                     [](const HexFinding& a, const HexFinding& b) {
                         // What concerns the whole file comes after the lines.
                         const auto key = [](const HexFinding& f) {
                             return f.line > 0 ? f.line : INT32_MAX;
                         };
                         return key(a) < key(b);
                     });
    return result;
}

HexCheck CheckHexFile(const std::string& path) {
    HexCheck result = CheckHexText(path);
    if (!result.opened) {
        return result;
    }
    CHexImage image;
    if (!image.OpenPath(path)) {
        result.opened = false;
        result.openError = image.OpenError();
        return result;
    }
    image.BuildImage(result.start, result.length, result.crc);
    return result;
}

}  // namespace quillon
