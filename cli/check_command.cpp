/*
 * Runs the HEX check on one file and reports it either as text on stdout or as JSON events, ending
 * in one of three verdicts that also sets the exit code. RunCheck first swaps in a stamped copy
 * when a unit serial is asked for, then has CheckHexFile read the file once; everything after that
 * only formats the HexCheck it returned. The text and JSON forms test the verdict in the same
 * order, damage before unverified bytes, and share its sentences, so a change to one form needs
 * the matching change in the other.
 */
#include <cstdio>
#include <cstring>

#include "cli/commands.h"
#include "cli/json_lines.h"
#include "hex/hex_check.h"
#include "platform/utf8.h"

namespace quillon::cli {
namespace {

// check's middle verdict: the file is programmed, but some of its data is
// left out of the verification. It shares the value of a failed verification.
constexpr ExitCode kNotAllVerified = EXIT_VERIFY_FAILED;

// Only a note is marked as such; layout and damage findings print with no prefix, and the verdict
// line at the end tells whether the file was refused.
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
        // A first line of 0 means the finding belongs to no line, so it is printed against the
        // file as a whole.
        if (group.firstLine > 0) {
            platform::Print(stdout, "line %d: %s%s\n", group.firstLine, label,
                            group.firstText.c_str());
        } else {
            platform::Print(stdout, "file: %s%s\n", label, group.firstText.c_str());
        }
        return;
    }
    // The addresses as the file gives them, which a map file shows; the
    // device's too where it places the bytes elsewhere.
    char where[96] = "";
    // Both ends must agree before the short form is used. A file range of 0x1D000000..0x1D00000F
    // that the device holds at 0x9D000000 prints both ranges, 64 characters in all, which fits the
    // buffer; a longer wording has to be measured against it again.
    if (group.addressed && group.fileLowAddress == group.lowAddress &&
        group.fileHighAddress == group.highAddress) {
        (void)std::snprintf(where, sizeof where, " at 0x%08X..0x%08X",
                            static_cast<unsigned>(group.lowAddress),
                            static_cast<unsigned>(group.highAddress));
    } else if (group.addressed) {
        (void)std::snprintf(where, sizeof where, " at 0x%08X..0x%08X (the device's 0x%08X..0x%08X)",
                            static_cast<unsigned>(group.fileLowAddress),
                            static_cast<unsigned>(group.fileHighAddress),
                            static_cast<unsigned>(group.lowAddress),
                            static_cast<unsigned>(group.highAddress));
    }
    // Several findings can share one line, such as two bad characters in a record; the group then
    // names that line instead of a span like 7..7.
    if (group.firstLine == group.lastLine) {
        platform::Print(stdout, "line %d: %s%zu %s%s: %s\n", group.firstLine, label, group.count,
                        SubjectUnit(group.subject), where, SubjectName(group.subject));
    } else {
        platform::Print(stdout, "lines %d..%d: %s%zu %s%s: %s\n", group.firstLine, group.lastLine,
                        label, group.count, SubjectUnit(group.subject), where,
                        SubjectName(group.subject));
    }
}

// Stable names for JSON readers: the subjects' texts may be reworded, these
// may not (docs/json.md lists them).
const char* SubjectId(HexSubject subject) {
    // With no default case, a compiler that warns about unhandled enumerators points here when a
    // subject is added; until it gets a name, readers see "unknown".
    switch (subject) {
        case HexSubject::NUL_BYTE:
            return "nul_byte";
        case HexSubject::NOT_A_DIGIT:
            return "not_a_digit";
        case HexSubject::LONG_LINE:
            return "long_line";
        case HexSubject::BYTE_ORDER_MARK:
            return "byte_order_mark";
        case HexSubject::NOT_A_RECORD:
            return "not_a_record";
        case HexSubject::PASS_ENDS:
            return "pass_ends";
        case HexSubject::VERIFICATION_STOPS:
            return "verification_stops";
        case HexSubject::CHUNK_ENDS:
            return "chunk_ends";
        case HexSubject::SHORT_RECORD:
            return "short_record";
        case HexSubject::BYTE_COUNT:
            return "byte_count";
        case HexSubject::CHECKSUM:
            return "checksum";
        case HexSubject::ADDRESS_RECORD_SIZE:
            return "address_record_size";
        case HexSubject::RECORD_TYPE:
            return "record_type";
        case HexSubject::AFTER_END_OF_FILE:
            return "after_end_of_file";
        case HexSubject::EMPTY_DATA:
            return "empty_data";
        case HexSubject::BOOT_FLASH:
            return "boot_flash";
        case HexSubject::OUTSIDE_FLASH:
            return "outside_flash";
        case HexSubject::NO_END_OF_FILE:
            return "no_end_of_file";
        case HexSubject::NO_RECORD:
            return "no_record";
        case HexSubject::NO_DATA:
            return "no_data";
    }
    return "unknown";
}

const char* KindId(HexFindingKind kind) {
    switch (kind) {
        case HexFindingKind::NOTE:
            return "note";
        case HexFindingKind::LAYOUT:
            return "layout";
        case HexFindingKind::DAMAGE:
            return "damage";
    }
    return "unknown";
}

// A single finding's own text; for several, what they are about.
Json FindingFields(const HexFindingGroup& group) {
    Json fields{
        {"kind", KindId(group.kind)},
        {"subject", SubjectId(group.subject)},
        {"text", group.count == 1 ? group.firstText : std::string(SubjectName(group.subject))},
        {"count", group.count},
        {"first_line", group.firstLine},
        {"last_line", group.lastLine}};
    // These are the device's addresses alone, while the text form leads with the file's own. A
    // group without addresses leaves both keys out rather than giving zeros.
    if (group.addressed) {
        fields["low"] = group.lowAddress;
        fields["high"] = group.highAddress;
    }
    return fields;
}

std::string RefusedText(const HexCheck& check) {
    return "refused: the loader will not program this file: " + std::to_string(check.damages) +
           (check.damages == 1 ? " problem" : " problems");
}

// Call this only when unverifiedBytes is above zero. The high bound is one past the last byte,
// hence the subtraction: 0x9FC00000 and 0x9FC00010 print as 0x9FC00000..0x9FC0000F.
std::string NotAllVerifiedText(const HexCheck& check) {
    char range[32];
    (void)std::snprintf(range, sizeof range, "0x%08X..0x%08X",
                        static_cast<unsigned>(check.unverifiedLow),
                        static_cast<unsigned>(check.unverifiedHigh - 1));
    return "programmed, not all verified: the loader programs this file, but leaves " +
           std::to_string(check.unverifiedBytes) + " bytes at " + range +
           " (boot flash, configuration words) out of the verification";
}

constexpr const char* kWholeText =
    "programmed and verified whole: the loader programs and verifies this file as written";

// Writes a finding event per group, then one check event, and fills in the result's fields; the
// result line itself is left to the caller.
ExitCode WriteCheckJson(const std::string& path, const HexCheck& check, JsonLines& json) {
    for (const HexFindingGroup& group : check.groups) {
        json.Write("finding", FindingFields(group));
    }
    // Damage outranks unverified bytes: a refused file is never called partly verified, though its
    // unverified count is still reported below.
    const bool refused = check.FirstDamage() != nullptr;
    const bool partly = !refused && check.unverifiedBytes > 0;
    Json fields{{"path", path},
                {"verdict", refused  ? "refused"
                            : partly ? "not_all_verified"
                                     : "verified_whole"},
                {"lines", check.lines},
                {"records", check.records},
                {"data_records", check.dataRecords},
                {"chunks", check.chunks}};
    if (check.dataRecords > 0) {
        fields["start"] = check.start;
        fields["length"] = check.length;
        fields["crc"] = check.crc;
    }
    fields["unverified_bytes"] = check.unverifiedBytes;
    // The upper bound is made inclusive here too, so JSON and text name the same last byte.
    if (check.unverifiedBytes > 0) {
        fields["unverified_low"] = check.unverifiedLow;
        fields["unverified_high"] = check.unverifiedHigh - 1;
    }
    json.Write("check", fields);
    // crc refuses to give a damaged file's CRC, and so does the result.
    if (!refused && check.dataRecords > 0) {
        json.Result()["file_crc"] = check.crc;
    }
    // A verdict other than whole is the command's failure, told by the
    // verdict's own sentence; the text form puts it on stdout, not stderr.
    if (refused) {
        json.SetError(RefusedText(check));
        return EXIT_BAD_INPUT;
    }
    if (partly) {
        json.SetError(NotAllVerifiedText(check));
        return kNotAllVerified;
    }
    return EXIT_OK;
}

}  // namespace

ExitCode RunCheck(const std::string& path, JsonLines* json, const UnitStamp* stamp) {
    if (json != nullptr) {
        // Set before anything can fail, so the result names the file even when stamping or opening
        // it does not succeed.
        json->Result()["file"] = path;
    }
    ExitCode refused = EXIT_OK;
    // An empty return has two meanings, no stamp requested or stamping failed, and only the code
    // tells them apart. It therefore starts as EXIT_OK and is tested before the optional is.
    const std::optional<HexSource> stamped = StampedForDryRun(path, stamp, json, &refused);
    if (refused != EXIT_OK) {
        return refused;
    }
    // The stamped source stays in scope while its copy is read. Messages and JSON fields keep
    // using the path the operator gave, not the copy's.
    const HexCheck check = CheckHexFile(stamped ? stamped->PinnedPath() : path);
    if (!check.opened) {
        return Fail(json, EXIT_BAD_INPUT,
                    "cannot open " + path + ": " + std::strerror(check.openError));
    }
    if (json != nullptr) {
        return WriteCheckJson(path, check, *json);
    }
    for (const HexFindingGroup& group : check.groups) {
        PrintGroup(group);
    }
    // Without data below 0x9FC00000 the build's range is no range at all.
    if (check.dataRecords > 0) {
        platform::Print(stdout, "start=0x%08X length=0x%08X crc=0x%04X\n",
                        static_cast<unsigned>(check.start), static_cast<unsigned>(check.length),
                        static_cast<unsigned>(check.crc));
    }
    // The counts are printed before the verdict is tested, so a refused file shows them as well.
    platform::Print(stdout, "lines=%d records=%d data=%d chunks=%d\n", check.lines, check.records,
                    check.dataRecords, check.chunks);
    if (check.FirstDamage() != nullptr) {
        platform::Print(stdout, "%s\n", RefusedText(check).c_str());
        return EXIT_BAD_INPUT;
    }
    if (check.unverifiedBytes > 0) {
        platform::Print(stdout, "%s\n", NotAllVerifiedText(check).c_str());
        return kNotAllVerified;
    }
    platform::Print(stdout, "%s\n", kWholeText);
    return EXIT_OK;
}

}  // namespace quillon::cli
