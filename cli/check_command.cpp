#include <cstdio>
#include <cstring>

#include "cli/commands.h"
#include "hex/hex_check.h"

namespace quillon::cli {
namespace {

// check's middle verdict: the file is programmed, but some of its data is
// left out of the verification. It shares the value of a failed verification.
constexpr ExitCode kNotAllVerified = EXIT_VERIFY_FAILED;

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

// One line a subject: a single finding as it is, several as their count,
// the lines they span and the addresses they name.
void PrintGroup(const HexFindingGroup& group) {
    const char* label = KindLabel(group.kind);
    if (group.count == 1) {
        if (group.firstLine > 0) {
            std::printf("line %d: %s%s\n", group.firstLine, label, group.firstText.c_str());
        } else {
            std::printf("file: %s%s\n", label, group.firstText.c_str());
        }
        return;
    }
    char where[64] = "";
    if (group.addressed) {
        (void)std::snprintf(where, sizeof where, " at 0x%08X..0x%08X",
                            static_cast<unsigned>(group.lowAddress),
                            static_cast<unsigned>(group.highAddress));
    }
    if (group.firstLine == group.lastLine) {
        std::printf("line %d: %s%zu %s%s: %s\n", group.firstLine, label, group.count,
                    SubjectUnit(group.subject), where, SubjectName(group.subject));
    } else {
        std::printf("lines %d..%d: %s%zu %s%s: %s\n", group.firstLine, group.lastLine, label,
                    group.count, SubjectUnit(group.subject), where, SubjectName(group.subject));
    }
}

}  // namespace

ExitCode RunCheck(const std::string& path) {
    const HexCheck check = CheckHexFile(path);
    if (!check.opened) {
        std::fprintf(stderr, "quillon-cli: cannot open %s: %s\n", path.c_str(),
                     std::strerror(check.openError));
        return EXIT_BAD_INPUT;
    }
    for (const HexFindingGroup& group : check.groups) {
        PrintGroup(group);
    }
    // Without data below 0x9FC00000 the build's range is no range at all.
    if (check.dataRecords > 0) {
        std::printf("start=0x%08X length=0x%08X crc=0x%04X\n", static_cast<unsigned>(check.start),
                    static_cast<unsigned>(check.length), static_cast<unsigned>(check.crc));
    }
    std::printf("lines=%d records=%d data=%d chunks=%d\n", check.lines, check.records,
                check.dataRecords, check.chunks);
    if (check.FirstDamage() != nullptr) {
        std::printf("refused: the loader will not program this file: %zu problem%s\n",
                    check.damages, check.damages == 1 ? "" : "s");
        return EXIT_BAD_INPUT;
    }
    if (check.unverifiedBytes > 0) {
        std::printf(
            "programmed, not all verified: the loader programs this file, but leaves %llu bytes "
            "at 0x%08X..0x%08X (boot flash, configuration words) out of the verification\n",
            static_cast<unsigned long long>(check.unverifiedBytes),
            static_cast<unsigned>(check.unverifiedLow),
            static_cast<unsigned>(check.unverifiedHigh - 1));
        return kNotAllVerified;
    }
    std::printf(
        "programmed and verified whole: the loader programs and verifies this file as "
        "written\n");
    return EXIT_OK;
}

}  // namespace quillon::cli
