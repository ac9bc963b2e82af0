#pragma once
// What the loader will do with a HEX file, line by line: the lines it reads
// differently from what the file says (bad checksums, byte counts that do not
// match, characters that are not digits, lines cut or split), the lines that
// end the programming pass or the verification early, data outside the
// device's program flash, data it sends but does not verify, and a file cut
// short. The window, crc, flash and verify refuse a file with damage before
// the device is touched; quillon-cli check lists the findings.
//
// The file is read once, a block at a time, and only the findings and a few
// counters are kept, so a file of any size checks in little memory.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace quillon {

enum class HexFindingKind {
    NOTE,    // harmless: the loader programs and verifies the file as written
    LAYOUT,  // data the loader sends but does not verify (boot flash, configuration words)
    DAMAGE,  // the device would get, or the verification would cover, something else than
             // the file says, or the file is cut short: the file is refused
};

// What a finding is about. Findings about one subject are told as one group;
// each subject has one kind.
enum class HexSubject : std::uint8_t {
    NUL_BYTE,
    NOT_A_DIGIT,
    LONG_LINE,
    BYTE_ORDER_MARK,
    NOT_A_RECORD,  // nothing but lines that are no records follows it
    PASS_ENDS,
    VERIFICATION_STOPS,
    CHUNK_ENDS,
    SHORT_RECORD,
    BYTE_COUNT,
    CHECKSUM,
    ADDRESS_RECORD_SIZE,
    RECORD_TYPE,
    AFTER_END_OF_FILE,
    EMPTY_DATA,
    BOOT_FLASH,
    OUTSIDE_FLASH,
    NO_END_OF_FILE,
    NO_RECORD,
    NO_DATA,
};

HexFindingKind KindOf(HexSubject subject);
// The subject of a group of findings, plural, e.g. "checksums that do not
// match the records' bytes".
const char* SubjectName(HexSubject subject);
// What a group counts: "lines" or "records".
const char* SubjectUnit(HexSubject subject);

// How many findings of each kind a check keeps: a damaged or binary file may
// give one on nearly every line, and the first ones say enough.
inline constexpr std::size_t HEX_FINDINGS_KEPT = 1000;

struct HexFinding {
    std::int32_t line = 0;  // 1-based; 0 for the file as a whole
    HexFindingKind kind = HexFindingKind::NOTE;
    HexSubject subject = HexSubject::NOT_A_RECORD;
    std::string text;
};

// Every finding about one subject, also those past the ones kept.
struct HexFindingGroup {
    HexSubject subject = HexSubject::NOT_A_RECORD;
    HexFindingKind kind = HexFindingKind::NOTE;
    std::size_t count = 0;
    std::int32_t firstLine = 0;  // 0 for the file as a whole
    std::int32_t lastLine = 0;
    // The device addresses the findings name, first and last byte; only for
    // data records (addressed). The file's are the same bytes where the file
    // puts them (CImageBuild::Step::fileAddress): the lowest and the highest.
    bool addressed = false;
    std::uint32_t lowAddress = 0;
    std::uint32_t highAddress = 0;
    std::uint32_t fileLowAddress = 0;
    std::uint32_t fileHighAddress = 0;
    std::string firstText;  // the text of its first finding in file order
};

struct HexCheck {
    bool opened = false;
    int openError = 0;  // errno of a file that did not open or read
    // In file order, the first HEX_FINDINGS_KEPT findings of each kind; what
    // concerns the file as a whole comes last.
    std::vector<HexFinding> findings;
    // One group a subject, in the file order of their first findings.
    std::vector<HexFindingGroup> groups;
    // Every finding of each kind, also those past the ones kept.
    std::size_t notes = 0;
    std::size_t layouts = 0;
    std::size_t damages = 0;
    // The verification range and CRC, as the loader computes them.
    std::uint32_t start = 0;
    std::uint32_t length = 0;
    std::uint16_t crc = 0;
    std::int32_t lines = 0;        // lines of the file
    std::int32_t records = 0;      // records the programming pass sends
    std::int32_t dataRecords = 0;  // data records the verification takes in
    std::int32_t chunks = 0;       // program requests of the pass
    // Data bytes of the data records the pass sends, by their count bytes:
    // what the device is given to program, verified or not.
    std::uint64_t dataBytes = 0;
    // Data bytes the pass sends that the verification leaves out (boot
    // flash, configuration words), and their lowest address and one past the
    // highest (0xFFFFFFFF when that is the last byte); both 0 when none.
    std::uint64_t unverifiedBytes = 0;
    std::uint32_t unverifiedLow = 0;
    std::uint32_t unverifiedHigh = 0;

    std::size_t FindingCount() const { return notes + layouts + damages; }
    // Findings that keep the file from being programmed and verified whole.
    std::size_t ProblemCount() const { return layouts + damages; }
    // True when the loader programs and verifies the whole file as written.
    bool Whole() const;
    // The first finding that refuses the file; null when there is none.
    const HexFinding* FirstDamage() const;
};

// Reads the file on its own and touches none of the loader's process-wide
// buffers, so it may run while the engine reads the same file; leaves the
// range and CRC at 0.
HexCheck CheckHexText(const std::string& path);

// The same, of an open file from where it stands to its end, where it is
// left. Read through the loader's own handle, the check sees what the
// programming pass will send, even after the path was given to another file.
HexCheck CheckHexStream(std::FILE* file);

// The above, and the verification range and CRC from the loader's own image
// build, taken in the same reading of the file; fills the process-wide flash
// image, so it must not run while the engine builds one.
HexCheck CheckHexFile(const std::string& path);

}  // namespace quillon
