#include "hex/hex_check.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <tuple>

#include "hex/hex_image.h"

namespace quillon {
namespace {

// The loader reads a line with fgets into a 1000-byte buffer: at most 999
// characters a time, stopping after a line feed.
constexpr std::size_t kPieceLimit = HEX_LINE_BUFFER_SIZE - 1;
// Room a program chunk fills before it ends (the engine's 256-byte target).
constexpr std::size_t kChunkTarget = 256;
// The file is read in blocks of this size: a character at a time, the largest
// files took seconds, and the window waits for this before it erases.
constexpr std::size_t kBlockSize = 1 << 16;

// mingw's own printf family is Microsoft's; with __USE_MINGW_ANSI_STDIO the
// C99 one (%zu and all) stands in, which GCC checks as gnu_printf.
#ifdef __MINGW32__
#define QUILLON_PRINTF_CHECK gnu_printf
#else
#define QUILLON_PRINTF_CHECK printf
#endif

constexpr std::array<bool, 256> kHexDigits = [] {
    std::array<bool, 256> digits{};
    for (const char c : std::string_view("0123456789abcdefABCDEF")) {
        digits[static_cast<unsigned char>(c)] = true;
    }
    return digits;
}();

bool IsHexDigit(char c) {
    return kHexDigits[static_cast<unsigned char>(c)];
}

// Where the loader's text of a read ends: at the first NUL (a C string), or
// at the first carriage return or line feed.
bool IsTextEnd(char c) {
    return c == '\0' || c == '\r' || c == '\n';
}

bool IsLineEnd(char c) {
    return c == '\r' || c == '\n';
}

void Increment(std::int32_t& counter) {
    if (counter < INT32_MAX) {
        ++counter;
    }
}

// Characters of a piece without the line end it may close with.
std::size_t TextLength(std::string_view raw) {
    std::size_t length = raw.size();
    while (length > 0 && IsLineEnd(raw[length - 1])) {
        --length;
    }
    return length;
}

// What is told of a line comes in this order: how the loader reads its text,
// its length, the line as the pass meets it, then its record.
enum Stage : std::uint8_t { READING, LENGTH, PASS, RECORD, WHOLE_FILE };

// Where a finding goes in the list: by line (the file as a whole, line 0,
// last), then as the stages above, then by read, then as it was found.
struct Order {
    std::int32_t line = 0;
    Stage stage = READING;
    std::uint64_t read = 0;
    std::uint64_t serial = 0;

    bool operator<(const Order& other) const {
        return std::make_tuple(LineKey(), stage, read, serial) <
               std::make_tuple(other.LineKey(), other.stage, other.read, other.serial);
    }
    std::int32_t LineKey() const { return line > 0 ? line : INT32_MAX; }
};

struct Kept {
    Order order;
    HexFinding finding;
};

bool KeptBefore(const Kept& a, const Kept& b) {
    return a.order < b.order;
}

// The first HEX_FINDINGS_KEPT findings of one kind in file order, of all that
// come, nearly in that order, while the file is read.
class FirstFindings {
  public:
    // Whether a finding at this place would be kept; counts it either way.
    bool Admit(const Order& order) {
        ++m_count;
        return m_heap.size() < HEX_FINDINGS_KEPT || order < m_heap.front().order;
    }

    void Keep(Kept kept) {
        if (m_heap.size() == HEX_FINDINGS_KEPT) {
            std::pop_heap(m_heap.begin(), m_heap.end(), KeptBefore);
            m_heap.pop_back();
        }
        m_heap.push_back(std::move(kept));
        std::push_heap(m_heap.begin(), m_heap.end(), KeptBefore);
    }

    std::size_t Count() const { return m_count; }
    std::vector<Kept>& Items() { return m_heap; }

  private:
    std::vector<Kept> m_heap;  // the latest in file order on top
    std::size_t m_count = 0;
};

class Checker {
  public:
    explicit Checker(HexCheck& result) : m_result(result) {}

    // Reads the file in pieces as the loader's fgets does, NUL bytes and all,
    // and takes in each as it comes.
    bool Read(std::FILE* file) {
        std::vector<char> block(kBlockSize);
        std::size_t held = 0;  // characters of the current piece in m_piece
        for (std::size_t got; (got = std::fread(block.data(), 1, block.size(), file)) > 0;) {
            for (std::size_t at = 0; at < got;) {
                const char* from = block.data() + at;
                const std::size_t room = std::min(kPieceLimit - held, got - at);
                const void* end = std::memchr(from, '\n', room);
                const std::size_t take =
                    end != nullptr
                        ? static_cast<std::size_t>(static_cast<const char*>(end) - from) + 1
                        : room;
                std::memcpy(m_piece.data() + held, from, take);
                held += take;
                at += take;
                if (end != nullptr || held == kPieceLimit) {
                    TakePiece(std::string_view(m_piece.data(), held));
                    held = 0;
                }
            }
        }
        if (held > 0) {
            TakePiece(std::string_view(m_piece.data(), held));
        }
        return std::ferror(file) == 0;
    }

    // What can only be told once the whole file is read; fills in the result.
    void Finish() {
        EndLine();
        for (const Rejected& rejected : m_waiting) {
            TellRejected(rejected);
        }
        for (const Rejected& rejected : m_held) {
            TellRejected(rejected);
        }
        if (m_result.dataRecords == 0) {
            Add({0, WHOLE_FILE, 0, 0}, HexFindingKind::DAMAGE, "%s",
                m_result.records == 0
                    ? "no record: the programming pass sends nothing"
                    : "no data record below 0x9FC00000: nothing is programmed, and the "
                      "verification checks no byte of the device");
        }
        m_result.lines = m_reads == 0 ? 0 : (m_continuation ? m_line : m_line - 1);
        m_result.notes = m_notes.Count();
        m_result.layouts = m_layouts.Count();
        m_result.damages = m_damages.Count();
        std::vector<Kept> all;
        for (FirstFindings* kind : {&m_notes, &m_layouts, &m_damages}) {
            for (Kept& kept : kind->Items()) {
                all.push_back(std::move(kept));
            }
        }
        std::sort(all.begin(), all.end(), KeptBefore);
        m_result.findings.clear();
        m_result.findings.reserve(all.size());
        for (Kept& kept : all) {
            m_result.findings.push_back(std::move(kept.finding));
        }
    }

  private:
    // A read that gave no record, up to the one that ends the pass. Whether
    // and how it is told depends on the records after it.
    struct Rejected {
        std::uint64_t read = 0;
        std::int32_t line = 0;
        bool continuation = false;
        bool blank = false;             // only a line end
        std::uint64_t recordsUpTo = 0;  // reads that gave a record before it
    };

    void Add(const Order& at, HexFindingKind kind, const char* format, ...)
        __attribute__((format(QUILLON_PRINTF_CHECK, 4, 5)));

    // One read of the loader: the text it takes from the piece, and what the
    // pass, the image build and the verification make of it.
    void TakePiece(std::string_view raw) {
        const std::uint64_t read = m_reads++;
        if (!m_continuation) {
            EndLine();
            m_lineStart = m_line;
            m_lineLength = 0;
            m_linePieces = 0;
        }
        m_lineLength += TextLength(raw);
        if (++m_linePieces == 2) {
            m_longRead = read;
        }
        const std::size_t bytes = Interpret(read, raw);
        const bool record = bytes > 0;
        SimulatePass(read, bytes);
        if (record) {
            ++m_recordReads;
            // A record follows each waiting read: tell them now, but for the
            // ones whose words need the end of the pass.
            for (const Rejected& rejected : m_waiting) {
                if ((m_passEnded && rejected.read == m_passEnd) ||
                    (m_buildEnded && rejected.read == m_buildEnd)) {
                    m_held.push_back(rejected);
                } else {
                    TellRejected(rejected);
                }
            }
            m_waiting.clear();
            if (!m_passEnded) {
                CheckRecord(read, bytes);
            }
        } else if (!m_passEnded || read == m_passEnd) {
            m_waiting.push_back({read, m_line, m_continuation,
                                 std::all_of(raw.begin(), raw.end(), IsLineEnd), m_recordReads});
        }
        const bool ended = raw.back() == '\n';
        m_continuation = !ended;
        if (ended) {
            Increment(m_line);
        }
    }

    // The bytes of the record the loader makes of the text of a read, in
    // m_bytes; 0 when it makes none.
    std::size_t Interpret(std::uint64_t read, std::string_view raw) {
        // One look at each character: the digits after the colon, the first
        // character that is none, and where the text ends.
        std::size_t end = 0;
        std::size_t notDigit = 0;
        if (!raw.empty() && !IsTextEnd(raw[0])) {
            end = 1;
            while (end < raw.size() && IsHexDigit(raw[end])) {
                ++end;
            }
            if (end < raw.size() && !IsTextEnd(raw[end])) {
                notDigit = end;
                while (end < raw.size() && !IsTextEnd(raw[end])) {
                    ++end;
                }
            }
        }
        const std::string_view text = raw.substr(0, end);
        if (end < raw.size() && raw[end] == '\0' && !m_continuation) {
            Add({m_line, READING, read, 0}, HexFindingKind::DAMAGE,
                "a NUL byte at column %zu: the loader reads the line only up to it", end + 1);
        }
        const std::size_t digits = text.empty() ? 0 : text.size() - 1;
        if (text.empty() || text[0] != ':' || digits == 0 || digits % 2 != 0) {
            return 0;
        }
        std::array<char, HEX_LINE_BUFFER_SIZE> digitText;  // NOLINT: filled up to its end mark
        text.copy(digitText.data(), digits, 1);
        digitText[digits] = '\0';
        const std::size_t count = CHexImage::HexToBytes(digitText.data(), m_bytes.data());
        if (notDigit != 0) {
            Add({m_line, READING, read, 0}, HexFindingKind::DAMAGE,
                "'%c' at column %zu is not a hex digit: the loader sends 0 for its pair",
                text[notDigit], notDigit + 1);
        }
        return count;
    }

    // A line the loader reads in more than one piece, told once it has ended.
    void EndLine() {
        if (m_linePieces < 2) {
            return;
        }
        Add({m_lineStart, LENGTH, m_longRead, 0}, HexFindingKind::DAMAGE,
            "%zu characters: the loader reads at most %zu a time and takes the rest as further "
            "lines",
            m_lineLength, kPieceLimit);
        m_linePieces = 0;
    }

    // The pass as the engine runs it: a chunk starts with one record, always
    // reads one more, then goes on while it holds less than 256 bytes and
    // the read gave a record. A read that gives nothing ends the chunk; at the
    // start of a chunk it ends the pass. The image build instead stops at the
    // first read that gives nothing.
    void SimulatePass(std::uint64_t read, std::size_t got) {
        if (got == 0 && !m_buildEnded) {
            m_buildEnded = true;
            m_buildEnd = read;
        }
        if (m_passEnded) {
            return;
        }
        if (m_chunkStart) {
            if (got == 0) {
                m_passEnded = true;
                m_passEnd = read;
                m_recordsInPass = m_recordReads;
                return;
            }
            Increment(m_result.chunks);
            Increment(m_result.records);
            m_fill = 1 + got;
            m_chunkStart = false;
            return;
        }
        m_fill += got;
        if (got > 0) {
            Increment(m_result.records);
        }
        if (!(m_fill < kChunkTarget && got > 0)) {
            m_chunkStart = true;
        }
    }

    void TellRejected(const Rejected& rejected) {
        const Order at{rejected.line, PASS, rejected.read, 0};
        const std::uint64_t after = m_recordReads - rejected.recordsUpTo;
        if (after == 0) {
            if (!rejected.blank) {
                Add(at, HexFindingKind::NOTE, "%s", "not a record; no record follows it");
            }
            return;
        }
        if (m_passEnded && rejected.read == m_passEnd) {
            Add(at, HexFindingKind::DAMAGE,
                "not a record: the programming pass ends here; the %llu records after it are "
                "neither programmed nor verified",
                static_cast<unsigned long long>(after));
            return;
        }
        const std::uint64_t inPass = m_passEnded ? m_recordsInPass : m_recordReads;
        const std::uint64_t unverified = inPass - rejected.recordsUpTo;
        if (m_buildEnded && rejected.read == m_buildEnd && unverified > 0) {
            Add(at, HexFindingKind::DAMAGE,
                "not a record: it ends a program chunk and the pass goes on, but the "
                "verification stops here; %llu records after it are programmed without being "
                "verified",
                static_cast<unsigned long long>(unverified));
        } else if (!rejected.continuation) {
            // The rest of a long line is told once, as the long line.
            Add(at, HexFindingKind::DAMAGE, "%s",
                "not a record: it ends a program chunk and the pass goes on");
        }
    }

    // A record the pass sends: its count and checksum; and, up to the line
    // that ends the image build, what the verification makes of it.
    void CheckRecord(std::uint64_t read, std::size_t size) {
        const std::uint8_t* b = m_bytes.data();
        const Order at{m_line, RECORD, read, 0};
        if (size < 5) {
            Add(at, HexFindingKind::DAMAGE,
                "only %zu bytes: a record needs a count, an address, a type and a checksum", size);
            if (size < 4) {
                return;
            }
        } else {
            if (b[0] != size - 5) {
                Add(at, HexFindingKind::DAMAGE,
                    "the byte count says %u, the line carries %zu data bytes: the loader sends "
                    "the line as it is",
                    b[0], size - 5);
            }
            unsigned sum = 0;
            for (std::size_t k = 0; k + 1 < size; ++k) {
                sum += b[k];
            }
            const unsigned wanted = (0x100 - (sum & 0xFF)) & 0xFF;
            if (b[size - 1] != wanted) {
                Add(at, HexFindingKind::DAMAGE,
                    "checksum 0x%02X, the record's bytes call for 0x%02X: the loader sends it "
                    "unchanged",
                    b[size - 1], wanted);
            }
        }
        if (m_buildEnded) {
            return;  // programmed but never verified: told at the line that ends the build
        }
        const std::uint8_t type = b[3];
        if (m_endOfFileLine != 0 && !m_toldAfterEnd) {
            Add(at, HexFindingKind::NOTE,
                "a record after the end-of-file record of line %d: the loader still programs "
                "and verifies it",
                m_endOfFileLine);
            m_toldAfterEnd = true;
        }
        const std::uint32_t value =
            size >= 6 ? (std::uint32_t{b[4]} << 8 | b[5]) : (size >= 5 ? b[4] : 0u);
        switch (type) {
            case 0:
                CheckData(at, b, m_segmentBase + m_linearBase);
                break;
            case 2:
            case 4:
                if (b[0] != 2) {
                    Add(at, HexFindingKind::DAMAGE,
                        "an address record carries 2 data bytes, this one says %u", b[0]);
                }
                m_segmentBase = type == 2 ? value << 8 : 0;
                m_linearBase = type == 4 ? value << 16 : 0;
                break;
            case 1:
                m_endOfFileLine = m_endOfFileLine != 0 ? m_endOfFileLine : m_line;
                m_segmentBase = m_linearBase = 0;
                break;
            case 3:
            case 5:
                m_segmentBase = m_linearBase = 0;
                break;
            default:
                Add(at, HexFindingKind::DAMAGE,
                    "record type %u is not an Intel HEX type: the loader sends it as it is", type);
                m_segmentBase = m_linearBase = 0;
                break;
        }
    }

    void CheckData(const Order& at, const std::uint8_t* b, std::uint32_t base) {
        const std::uint32_t load = std::uint32_t{b[1]} << 8 | b[2];
        const std::uint32_t address = (load + base) | 0x80000000u;
        const std::uint64_t end = std::uint64_t{address} + b[0];
        if (address >= FLASH_ADDRESS_LIMIT) {
            Add(at, HexFindingKind::LAYOUT,
                "data at 0x%08X, at or above 0x%08X: the loader sends it but leaves it out of "
                "the image and the verification",
                address, FLASH_ADDRESS_LIMIT);
            return;
        }
        Increment(m_result.dataRecords);
        const std::uint64_t windowEnd = std::uint64_t{FLASH_WINDOW_BASE} + FLASH_WINDOW_SIZE;
        if (b[0] == 0) {
            Add(at, HexFindingKind::NOTE,
                "a data record without data at 0x%08X: it still moves the verified range", address);
        } else if (address < FLASH_WINDOW_BASE || end > windowEnd) {
            Add(at, HexFindingKind::LAYOUT,
                "data at 0x%08X..0x%08llX lies outside the image window 0x%08X..0x%08llX: the "
                "verification counts those bytes as 0xFF",
                address, static_cast<unsigned long long>(end - 1), FLASH_WINDOW_BASE,
                static_cast<unsigned long long>(windowEnd - 1));
        }
    }

    FirstFindings& Of(HexFindingKind kind) {
        switch (kind) {
            case HexFindingKind::NOTE:
                return m_notes;
            case HexFindingKind::LAYOUT:
                return m_layouts;
            case HexFindingKind::DAMAGE:
                break;
        }
        return m_damages;
    }

    HexCheck& m_result;
    std::array<char, kPieceLimit> m_piece{};
    std::array<std::uint8_t, HEX_LINE_BUFFER_SIZE / 2> m_bytes{};
    FirstFindings m_notes;
    FirstFindings m_layouts;
    FirstFindings m_damages;
    std::uint64_t m_serial = 0;

    // Where the reading is.
    std::uint64_t m_reads = 0;
    std::uint64_t m_recordReads = 0;
    std::int32_t m_line = 1;
    bool m_continuation = false;   // the read goes on with a line the previous one began
    std::int32_t m_lineStart = 1;  // the line the current piece belongs to
    std::size_t m_lineLength = 0;
    std::size_t m_linePieces = 0;
    std::uint64_t m_longRead = 0;

    // The pass and the image build.
    bool m_chunkStart = true;
    std::size_t m_fill = 0;
    bool m_passEnded = false;
    std::uint64_t m_passEnd = 0;
    std::uint64_t m_recordsInPass = 0;
    bool m_buildEnded = false;
    std::uint64_t m_buildEnd = 0;
    std::vector<Rejected> m_waiting;  // no record has come after them yet
    std::vector<Rejected> m_held;     // told once the file is read

    // What the verification makes of the records.
    std::uint32_t m_segmentBase = 0;
    std::uint32_t m_linearBase = 0;
    std::int32_t m_endOfFileLine = 0;
    bool m_toldAfterEnd = false;
};

void Checker::Add(const Order& at, HexFindingKind kind, const char* format, ...) {
    Order order = at;
    order.serial = m_serial++;
    FirstFindings& first = Of(kind);
    if (!first.Admit(order)) {
        return;
    }
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    first.Keep({order, {at.line, kind, text}});
}

}  // namespace

bool HexCheck::Whole() const {
    return opened && ProblemCount() == 0;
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
    errno = 0;
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                               &std::fclose);
    if (!file) {
        HexCheck result;
        result.openError = errno != 0 ? errno : ENOENT;
        return result;
    }
    return CheckHexStream(file.get());
}

HexCheck CheckHexStream(std::FILE* file) {
    HexCheck result;
    Checker checker(result);
    errno = 0;
    // A directory opens, and fails on its first read (EISDIR).
    if (!checker.Read(file)) {
        result.openError = errno != 0 ? errno : EIO;
        return result;
    }
    result.opened = true;
    checker.Finish();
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
