#include "hex/hex_check.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>
#include <tuple>

#include "hex/hex_image.h"
#include "platform/utf8.h"

namespace quillon {
namespace {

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

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

constexpr std::size_t kSubjectCount = static_cast<std::size_t>(HexSubject::NO_DATA) + 1;

struct SubjectInfo {
    HexFindingKind kind;
    const char* unit;
    const char* name;
};

SubjectInfo InfoOf(HexSubject subject) {
    using K = HexFindingKind;
    switch (subject) {
        case HexSubject::NUL_BYTE:
            return {K::DAMAGE, "lines", "NUL bytes, up to which the loader reads a line"};
        case HexSubject::NOT_A_DIGIT:
            return {K::DAMAGE, "lines", "characters that are not hex digits"};
        case HexSubject::LONG_LINE:
            return {K::DAMAGE, "lines",
                    "lines longer than the loader reads at a time, the rest taken as further "
                    "lines"};
        case HexSubject::BYTE_ORDER_MARK:
            return {K::DAMAGE, "lines", "UTF-8 byte-order marks, which make a line no record"};
        case HexSubject::NOT_A_RECORD:
            return {K::NOTE, "lines", "lines that are not records, with no record after them"};
        case HexSubject::PASS_ENDS:
            return {K::DAMAGE, "lines", "lines that are not records and would end the pass"};
        case HexSubject::VERIFICATION_STOPS:
            return {K::DAMAGE, "lines",
                    "lines that are not records and would stop the verification"};
        case HexSubject::CHUNK_ENDS:
            return {K::DAMAGE, "lines", "lines that are not records and would end a chunk"};
        case HexSubject::SHORT_RECORD:
            return {K::DAMAGE, "records",
                    "records too short for a count, an address, a type and a checksum"};
        case HexSubject::BYTE_COUNT:
            return {K::DAMAGE, "records",
                    "byte counts that do not match the data bytes the line carries"};
        case HexSubject::CHECKSUM:
            return {K::DAMAGE, "records", "checksums that do not match the records' bytes"};
        case HexSubject::ADDRESS_RECORD_SIZE:
            return {K::DAMAGE, "records", "address records that do not carry 2 data bytes"};
        case HexSubject::RECORD_TYPE:
            return {K::DAMAGE, "records", "record types that are not Intel HEX types"};
        case HexSubject::AFTER_END_OF_FILE:
            return {K::NOTE, "records",
                    "records after the end-of-file record, at which the loader does not stop"};
        case HexSubject::EMPTY_DATA:
            return {K::NOTE, "records", "data records without data"};
        case HexSubject::BOOT_FLASH:
            return {K::LAYOUT, "records",
                    "data at or above 0x9FC00000 (boot flash, configuration words), left out of "
                    "the verification"};
        case HexSubject::OUTSIDE_FLASH:
            return {K::DAMAGE, "records",
                    "data outside the device's program flash 0x9D000000..0x9D4FFFFF"};
        case HexSubject::NO_END_OF_FILE:
            return {K::DAMAGE, "lines", "files cut short, without an end-of-file record"};
        case HexSubject::NO_RECORD:
            return {K::DAMAGE, "lines", "files without records"};
        case HexSubject::NO_DATA:
            return {K::DAMAGE, "lines", "files without data below 0x9FC00000"};
    }
    return {K::DAMAGE, "lines", "unknown"};
}

bool StartsWithByteOrderMark(std::string_view text) {
    return text.substr(0, kByteOrderMark.size()) == kByteOrderMark;
}

void Increment(std::int32_t& counter) {
    if (counter < INT32_MAX) {
        ++counter;
    }
}

// The sum of count bytes, eight at a time.
unsigned ByteSum(const std::uint8_t* bytes, std::size_t count) {
    constexpr std::uint64_t kEven = 0x00FF00FF00FF00FFu;
    std::uint64_t sum = 0;
    std::size_t k = 0;
    for (; k + 8 <= count; k += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, bytes + k, sizeof word);
        // Four 16-bit sums of two bytes each, then the four added in the top lane.
        word = (word & kEven) + ((word >> 8) & kEven);
        sum += (word * 0x0001000100010001u) >> 48;
    }
    for (; k < count; ++k) {
        sum += bytes[k];
    }
    return static_cast<unsigned>(sum);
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
    // With fillImage, the image build fills the process-wide flash image and
    // gives the range and CRC; without, they stay 0.
    Checker(HexCheck& result, bool fillImage) : m_result(result), m_build(fillImage) {}

    // Reads the file in the loader's reads, NUL bytes and all, and takes in
    // each as it comes.
    bool Read(std::FILE* file) {
        CHexReads reads;
        reads.Start(file);
        for (std::string_view read; reads.Next(read);) {
            TakePiece(read);
        }
        return !reads.Failed();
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
        m_result.lines = m_reads == 0 ? 0 : (m_continuation ? m_line : m_line - 1);
        m_build.Finish(m_result.start, m_result.length, m_result.crc);
        // A file without any record is told as such; one cut short after its
        // records has lost what came after, often the end of the data.
        if (m_recordReads > 0 && !m_sawEndOfFile) {
            Add({m_result.lines, WHOLE_FILE, m_reads, 0}, HexSubject::NO_END_OF_FILE, {},
                "the file ends at line %d without an end-of-file record", m_result.lines);
        }
        if (m_result.dataRecords == 0) {
            if (m_result.records == 0) {
                Add({0, WHOLE_FILE, 0, 0}, HexSubject::NO_RECORD, {}, "%s",
                    "no record: the file holds nothing to program");
            } else {
                Add({0, WHOLE_FILE, 0, 0}, HexSubject::NO_DATA, {}, "%s",
                    "no data record below 0x9FC00000: nothing is programmed, and the "
                    "verification checks no byte of the device");
            }
        }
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
        std::vector<Tally*> told;
        for (Tally& tally : m_tallies) {
            if (tally.group.count > 0) {
                told.push_back(&tally);
            }
        }
        std::sort(told.begin(), told.end(),
                  [](const Tally* a, const Tally* b) { return a->first < b->first; });
        m_result.groups.clear();
        for (Tally* tally : told) {
            m_result.groups.push_back(std::move(tally->group));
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
        bool byteOrderMark = false;     // begins with one
        std::uint64_t recordsUpTo = 0;  // reads that gave a record before it
    };

    // Device addresses a finding names, first and last byte, and the same
    // bytes' addresses in the file.
    struct Span {
        bool set = false;
        std::uint32_t low = 0;
        std::uint32_t high = 0;
        std::uint32_t fileLow = 0;
        std::uint32_t fileHigh = 0;
    };

    // All findings about one subject.
    struct Tally {
        Order first;  // of the first in file order
        HexFindingGroup group;
    };

    void Add(const Order& at, HexSubject subject, const Span& span, const char* format, ...)
        __attribute__((format(QUILLON_PRINTF_CHECK, 5, 6)));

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
        const bool building = !m_build.Ended();
        const CImageBuild::Step step = m_build.Take(m_bytes.data(), bytes);
        if (building && m_build.Ended()) {
            m_buildEnded = true;
            m_buildEnd = read;
        }
        SimulatePass(read, bytes);
        if (record) {
            ++m_recordReads;
            if (bytes >= 4 && m_bytes[3] == 1) {
                m_sawEndOfFile = true;
            }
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
                if (bytes >= 5 && m_bytes[3] == 0) {
                    m_result.dataBytes += m_bytes[0];
                }
                CheckRecord(read, bytes, step);
            }
        } else if (!m_passEnded || read == m_passEnd) {
            m_waiting.push_back({read, m_line, m_continuation,
                                 std::all_of(raw.begin(), raw.end(), IsLineEnd),
                                 !m_continuation && StartsWithByteOrderMark(raw), m_recordReads});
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
        const RecordRead record = RecordOfRead(raw, m_bytes.data(), m_bytes.size());
        if (record.plain) {
            return record.count;  // nothing in it that the loader reads otherwise
        }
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
        if (end < raw.size() && raw[end] == '\0' && !m_continuation) {
            Add({m_line, READING, read, 0}, HexSubject::NUL_BYTE, {},
                "a NUL byte at column %zu: the loader would read the line only up to it", end + 1);
        }
        if (record.count > 0 && notDigit != 0) {
            TellNotADigit({m_line, READING, read, 0}, raw.substr(0, end), notDigit);
        }
        return record.count;
    }

    // A line the loader reads in more than one piece, told once it has ended.
    void EndLine() {
        if (m_linePieces < 2) {
            return;
        }
        Add({m_lineStart, LENGTH, m_longRead, 0}, HexSubject::LONG_LINE, {},
            "%zu characters: the loader reads at most %zu a time and would take the rest as "
            "further lines",
            m_lineLength, HEX_READ_LIMIT);
        m_linePieces = 0;
    }

    // The pass as the engine runs it: a chunk starts with one record, always
    // reads one more, then goes on as ChunkTakesAnotherRead says. A read that
    // gives nothing ends the chunk; at the start of a chunk it ends the pass.
    void SimulatePass(std::uint64_t read, std::size_t got) {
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
        if (!ChunkTakesAnotherRead(m_fill, got)) {
            m_chunkStart = true;
        }
    }

    void TellRejected(const Rejected& rejected) {
        const Order at{rejected.line, PASS, rejected.read, 0};
        const std::uint64_t after = m_recordReads - rejected.recordsUpTo;
        // Editors that save as "UTF-8 with BOM" put one before the first
        // colon; it is named, not shown as three odd characters.
        const bool mark = rejected.byteOrderMark;
        const char* what =
            mark ? "a UTF-8 byte-order mark makes this line no record" : "not a record";
        const auto subject = [mark](HexSubject plain) {
            return mark ? HexSubject::BYTE_ORDER_MARK : plain;
        };
        if (after == 0) {
            if (!rejected.blank) {
                Add(at, HexSubject::NOT_A_RECORD, {}, "%s; no record follows it", what);
            }
            return;
        }
        if (m_passEnded && rejected.read == m_passEnd) {
            Add(at, subject(HexSubject::PASS_ENDS), {},
                "%s: the programming pass would end here; the %llu records after it would be "
                "neither programmed nor verified",
                what, static_cast<unsigned long long>(after));
            return;
        }
        const std::uint64_t inPass = m_passEnded ? m_recordsInPass : m_recordReads;
        const std::uint64_t unverified = inPass - rejected.recordsUpTo;
        if (m_buildEnded && rejected.read == m_buildEnd && unverified > 0) {
            Add(at, subject(HexSubject::VERIFICATION_STOPS), {},
                "%s: it would end a program chunk and the pass would go on, but the "
                "verification would stop here; %llu records after it would be programmed "
                "without being verified",
                what, static_cast<unsigned long long>(unverified));
        } else if (!rejected.continuation) {
            // The rest of a long line is told once, as the long line.
            Add(at, subject(HexSubject::CHUNK_ENDS), {},
                "%s: it would end a program chunk, and the pass would go on", what);
        }
    }

    // A character the loader takes as half of a pair of digits. A byte that
    // is not printable ASCII is shown by its value, so that the line stays
    // text, and a byte-order mark by its name.
    void TellNotADigit(const Order& at, std::string_view text, std::size_t index) {
        const std::string_view rest = text.substr(index);
        const auto c = static_cast<unsigned char>(rest[0]);
        if (StartsWithByteOrderMark(rest)) {
            Add(at, HexSubject::BYTE_ORDER_MARK, {},
                "a UTF-8 byte-order mark at column %zu: its bytes are no hex digits, and their "
                "pairs would read as 0",
                index + 1);
        } else if (c >= 0x20 && c < 0x7F) {
            Add(at, HexSubject::NOT_A_DIGIT, {},
                "'%c' at column %zu is not a hex digit: its pair would read as 0", rest[0],
                index + 1);
        } else {
            Add(at, HexSubject::NOT_A_DIGIT, {},
                "byte 0x%02X at column %zu is not a hex digit: its pair would read as 0", c,
                index + 1);
        }
    }

    // A record the pass sends: its count and checksum; and, up to the line
    // that ends the image build, what the verification makes of it.
    void CheckRecord(std::uint64_t read, std::size_t size, const CImageBuild::Step& step) {
        const std::uint8_t* b = m_bytes.data();
        const Order at{m_line, RECORD, read, 0};
        if (size < 5) {
            Add(at, HexSubject::SHORT_RECORD, {},
                "only %zu bytes: a record needs a count, an address, a type and a checksum", size);
            if (size < 4) {
                return;
            }
        } else {
            if (b[0] != size - 5) {
                Add(at, HexSubject::BYTE_COUNT, {},
                    "the byte count says %u, the line carries %zu data bytes", b[0], size - 5);
            }
            const unsigned sum = ByteSum(b, size - 1);
            const unsigned wanted = (0x100 - (sum & 0xFF)) & 0xFF;
            if (b[size - 1] != wanted) {
                Add(at, HexSubject::CHECKSUM, {},
                    "checksum 0x%02X, the record's bytes call for 0x%02X", b[size - 1], wanted);
            }
        }
        if (m_buildEnded) {
            return;  // programmed but never verified: told at the line that ends the build
        }
        const std::uint8_t type = b[3];
        if (m_endOfFileLine != 0 && !m_toldAfterEnd) {
            Add(at, HexSubject::AFTER_END_OF_FILE, {},
                "a record after the end-of-file record of line %d: the loader does not stop at "
                "that record",
                m_endOfFileLine);
            m_toldAfterEnd = true;
        }
        // The addresses are the image build's; what is told of them is the
        // check's.
        switch (type) {
            case 0:
                CheckData(at, b, step);
                break;
            case 2:
            case 4:
                if (b[0] != 2) {
                    Add(at, HexSubject::ADDRESS_RECORD_SIZE, {},
                        "an address record carries 2 data bytes, this one says %u", b[0]);
                }
                m_segmentLine = type == 2 ? m_line : 0;
                break;
            case 1:
                m_endOfFileLine = m_endOfFileLine != 0 ? m_endOfFileLine : m_line;
                m_segmentLine = 0;
                break;
            case 3:
            case 5:
                m_segmentLine = 0;
                break;
            default:
                Add(at, HexSubject::RECORD_TYPE, {}, "record type %u is not an Intel HEX type",
                    type);
                m_segmentLine = 0;
                break;
        }
    }

    // The last byte of a record of `count` bytes at `first`, or `first` itself
    // for one without data.
    static std::uint32_t LastByte(std::uint32_t first, std::uint8_t count) {
        return static_cast<std::uint32_t>(
            std::min<std::uint64_t>(count > 0 ? std::uint64_t{first} + count - 1 : first,
                                    std::numeric_limits<std::uint32_t>::max()));
    }

    // Where a data record's bytes are, as the file gives them, so that the
    // operator finds them in a map file; and, where the device places them
    // elsewhere (bit 31, a segment shifted by 8), the device's addresses too.
    std::string Where(const Span& span, bool single) const {
        char text[192];
        const auto range = [single](char* out, std::size_t size, std::uint32_t low,
                                    std::uint32_t high) {
            if (single) {
                (void)std::snprintf(out, size, "0x%08X", low);
            } else {
                (void)std::snprintf(out, size, "0x%08X..0x%08X", low, high);
            }
        };
        range(text, sizeof text, span.fileLow, span.fileHigh);
        std::string where = text;
        if (span.fileLow == span.low) {
            return where;
        }
        range(text, sizeof text, span.low, span.high);
        where += std::string(" (the device's ") + text;
        if (m_segmentLine != 0) {
            (void)std::snprintf(text, sizeof text,
                                ": it shifts the extended segment address of line %d by 8 bits, "
                                "not 4",
                                m_segmentLine);
            where += text;
        }
        return where + ")";
    }

    void CheckData(const Order& at, const std::uint8_t* b, const CImageBuild::Step& step) {
        const std::uint8_t count = b[0];
        const std::uint32_t address = step.address;
        const std::uint64_t end = std::uint64_t{address} + count;
        const std::uint32_t last = LastByte(address, count);
        const Span span{true, address, last, step.fileAddress, LastByte(step.fileAddress, count)};
        if (address >= FLASH_ADDRESS_LIMIT) {
            const std::string where = Where(span, count == 0);
            if (count == 0) {
                Add(at, HexSubject::EMPTY_DATA, span,
                    "a data record without data at %s, at or above 0x%08X: it changes nothing",
                    where.c_str(), FLASH_ADDRESS_LIMIT);
                return;
            }
            Add(at, HexSubject::BOOT_FLASH, span,
                "data at %s, at or above 0x%08X (boot flash, configuration words): the "
                "verification leaves it out",
                where.c_str(), FLASH_ADDRESS_LIMIT);
            const auto past = static_cast<std::uint32_t>(
                std::min<std::uint64_t>(end, std::numeric_limits<std::uint32_t>::max()));
            m_result.unverifiedLow =
                m_result.unverifiedBytes == 0 ? address : std::min(m_result.unverifiedLow, address);
            m_result.unverifiedHigh = std::max(m_result.unverifiedHigh, past);
            m_result.unverifiedBytes += count;
            return;
        }
        Increment(m_result.dataRecords);
        const std::uint64_t windowEnd = std::uint64_t{FLASH_WINDOW_BASE} + FLASH_WINDOW_SIZE;
        // A record without data still moves the verified range to its address.
        const bool inside = address >= FLASH_WINDOW_BASE && end <= windowEnd;
        if (!inside) {
            const std::string where = Where(span, count == 0);
            if (count == 0) {
                Add(at, HexSubject::OUTSIDE_FLASH, span,
                    "a data record without data at %s, outside the device's program flash "
                    "0x%08X..0x%08llX: it would stretch the verified range out of the flash",
                    where.c_str(), FLASH_WINDOW_BASE,
                    static_cast<unsigned long long>(windowEnd - 1));
            } else {
                Add(at, HexSubject::OUTSIDE_FLASH, span,
                    "data at %s lies outside the device's program flash 0x%08X..0x%08llX",
                    where.c_str(), FLASH_WINDOW_BASE,
                    static_cast<unsigned long long>(windowEnd - 1));
            }
        } else if (count == 0) {
            Add(at, HexSubject::EMPTY_DATA, span,
                "a data record without data at %s: it still moves the verified range",
                Where(span, true).c_str());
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
    CImageBuild m_build;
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
    std::int32_t m_segmentLine = 0;  // of the extended segment record that sets the base
    std::int32_t m_endOfFileLine = 0;
    bool m_toldAfterEnd = false;
    bool m_sawEndOfFile = false;  // anywhere in the file
    std::array<Tally, kSubjectCount> m_tallies{};
};

void Checker::Add(const Order& at, HexSubject subject, const Span& span, const char* format, ...) {
    Order order = at;
    order.serial = m_serial++;
    const HexFindingKind kind = KindOf(subject);
    Tally& tally = m_tallies[static_cast<std::size_t>(subject)];
    HexFindingGroup& group = tally.group;
    const bool firstOfGroup = group.count == 0 || order < tally.first;
    if (group.count == 0) {
        group.subject = subject;
        group.kind = kind;
        group.firstLine = group.lastLine = at.line;
    } else {
        group.firstLine = std::min(group.firstLine, at.line);
        group.lastLine = std::max(group.lastLine, at.line);
    }
    ++group.count;
    if (span.set) {
        group.lowAddress = group.addressed ? std::min(group.lowAddress, span.low) : span.low;
        group.highAddress = group.addressed ? std::max(group.highAddress, span.high) : span.high;
        group.fileLowAddress =
            group.addressed ? std::min(group.fileLowAddress, span.fileLow) : span.fileLow;
        group.fileHighAddress =
            group.addressed ? std::max(group.fileHighAddress, span.fileHigh) : span.fileHigh;
        group.addressed = true;
    }
    FirstFindings& first = Of(kind);
    const bool keep = first.Admit(order);
    if (!keep && !firstOfGroup) {
        return;
    }
    char text[320];
    va_list args;
    va_start(args, format);
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): va_start is the line above
    (void)std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (firstOfGroup) {
        tally.first = order;
        group.firstText = text;
    }
    if (keep) {
        first.Keep({order, {at.line, kind, subject, text}});
    }
}

}  // namespace

HexFindingKind KindOf(HexSubject subject) {
    return InfoOf(subject).kind;
}

const char* SubjectName(HexSubject subject) {
    return InfoOf(subject).name;
}

const char* SubjectUnit(HexSubject subject) {
    return InfoOf(subject).unit;
}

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
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(platform::OpenFile(path, "rb"),
                                                               &std::fclose);
    if (!file) {
        HexCheck result;
        result.openError = errno != 0 ? errno : ENOENT;
        return result;
    }
    return CheckHexStream(file.get());
}

namespace {

HexCheck CheckStream(std::FILE* file, bool fillImage) {
    HexCheck result;
    Checker checker(result, fillImage);
    errno = 0;
    // A directory opens, and fails on its first read (EISDIR).
    if (!checker.Read(file)) {
        const int error = errno != 0 ? errno : EIO;
        result = {};
        result.openError = error;
        return result;
    }
    result.opened = true;
    checker.Finish();
    return result;
}

}  // namespace

HexCheck CheckHexStream(std::FILE* file) {
    return CheckStream(file, false);
}

HexCheck CheckHexFile(const std::string& path) {
    errno = 0;
    // Opened as the engine opens it, so that its reads are the engine's.
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(platform::OpenFile(path, "r"),
                                                               &std::fclose);
    if (!file) {
        HexCheck result;
        result.openError = errno != 0 ? errno : ENOENT;
        return result;
    }
    return CheckStream(file.get(), true);
}

}  // namespace quillon
