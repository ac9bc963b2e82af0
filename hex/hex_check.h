#pragma once
// What the loader will do with a HEX file, line by line: the lines it reads
// differently from what the file says (bad checksums, byte counts that do not
// match, characters that are not digits, lines cut or split), the lines that
// end the programming pass or the verification early, and data that lands
// outside the verified image. The window refuses to program a file with
// damage, before anything is erased; quillon-cli check lists the findings.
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
    LAYOUT,  // data the loader sends but does not verify, or leaves out
    DAMAGE,  // the device gets, or the verification covers, something else than the file says
};

// How many findings of each kind a check keeps: a damaged or binary file may
// give one on nearly every line, and the first ones say enough.
inline constexpr std::size_t HEX_FINDINGS_KEPT = 1000;

struct HexFinding {
    std::int32_t line = 0;  // 1-based; 0 for the file as a whole
    HexFindingKind kind = HexFindingKind::NOTE;
    std::string text;
};

struct HexCheck {
    bool opened = false;
    int openError = 0;  // errno of a file that did not open or read
    // In file order, the first HEX_FINDINGS_KEPT findings of each kind; what
    // concerns the file as a whole comes last.
    std::vector<HexFinding> findings;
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

    std::size_t FindingCount() const { return notes + layouts + damages; }
    // Findings that keep the file from being programmed as written.
    std::size_t ProblemCount() const { return layouts + damages; }
    // True when the loader programs and verifies the whole file as written.
    bool Whole() const;
    // The first finding that makes the device or the verification see
    // something else than the file says; null when there is none.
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
// build (which uses the process-wide line buffer and flash image).
HexCheck CheckHexFile(const std::string& path);

}  // namespace quillon
