#include <algorithm>
#include <cstdio>
#include <cstring>

#include "cli/commands.h"
#include "hex/hex_check.h"

namespace quillon::cli {
namespace {

// A binary file gives a finding on nearly every line; the first ones say enough.
constexpr std::size_t kShownFindings = 50;
// The check keeps at least this many of each kind, so these are the file's first.
static_assert(kShownFindings <= HEX_FINDINGS_KEPT);

const char* KindLabel(HexFindingKind kind) {
    switch (kind) {
        case HexFindingKind::NOTE:
            return "note: ";
        case HexFindingKind::LAYOUT:
        case HexFindingKind::DAMAGE:
            break;
    }
    return "";
}

}  // namespace

ExitCode RunCheck(const std::string& path) {
    const HexCheck check = CheckHexFile(path);
    if (!check.opened) {
        std::fprintf(stderr, "quillon-cli: cannot open %s: %s\n", path.c_str(),
                     std::strerror(check.openError));
        return EXIT_BAD_INPUT;
    }
    const std::size_t shown = std::min(check.findings.size(), kShownFindings);
    for (std::size_t i = 0; i < shown; ++i) {
        const HexFinding& finding = check.findings[i];
        if (finding.line > 0) {
            std::printf("line %d: %s%s\n", finding.line, KindLabel(finding.kind),
                        finding.text.c_str());
        } else {
            std::printf("file: %s%s\n", KindLabel(finding.kind), finding.text.c_str());
        }
    }
    if (check.FindingCount() > shown) {
        std::printf("... %zu more\n", check.FindingCount() - shown);
    }
    std::printf("start=0x%08X length=0x%08X crc=0x%04X\n", static_cast<unsigned>(check.start),
                static_cast<unsigned>(check.length), static_cast<unsigned>(check.crc));
    std::printf("lines=%d records=%d data=%d chunks=%d\n", check.lines, check.records,
                check.dataRecords, check.chunks);
    if (check.Whole()) {
        std::printf("the loader programs and verifies this file whole\n");
        return EXIT_OK;
    }
    const std::size_t problems = check.ProblemCount();
    std::printf("the loader will not program this file as written: %zu problem%s\n", problems,
                problems == 1 ? "" : "s");
    return EXIT_BAD_INPUT;
}

}  // namespace quillon::cli
