/*
 * Works out the verification range and CRC-16 of a HEX file with no device involved, and refuses a
 * file that does not open or holds damage. StampedForDryRun comes first: given a serial number, it
 * loads the file with the number in it, and the check then reads that pinned copy while messages
 * and JSON go on naming the caller's path. Failures return through Fail with EXIT_BAD_INPUT.
 */
#include <cstdio>
#include <cstring>

#include "cli/commands.h"
#include "cli/json_lines.h"
#include "hex/hex_check.h"
#include "platform/utf8.h"

namespace quillon::cli {

// An empty return means two things, so the caller must look at `*code`: EXIT_OK says that no stamp
// was asked for and `path` itself is to be read, another code that loading failed and was
// reported.
std::optional<HexSource> StampedForDryRun(const std::string& path, const UnitStamp* stamp,
                                          JsonLines* json, ExitCode* code) {
    *code = EXIT_OK;
    if (stamp == nullptr) {
        return std::nullopt;
    }
    std::string error;
    std::optional<HexSource> source =
        LoadHexSource(path, std::nullopt, std::nullopt, platform::PinScope::PROCESS, &error, stamp);
    if (!source) {
        *code = Fail(json, EXIT_BAD_INPUT, error);
    }
    return source;
}

ExitCode RunCrc(const std::string& path, JsonLines* json, const UnitStamp* stamp) {
    if (json != nullptr) {
        json->Result()["file"] = path;
    }
    ExitCode refused = EXIT_OK;
    const std::optional<HexSource> stamped = StampedForDryRun(path, stamp, json, &refused);
    if (refused != EXIT_OK) {
        return refused;
    }
    const HexCheck check = CheckHexFile(stamped ? stamped->PinnedPath() : path);
    if (!check.opened) {
        return Fail(json, EXIT_BAD_INPUT,
                    "cannot open " + path + ": " + std::strerror(check.openError));
    }
    // flash refuses such a file, so no pass would ever be verified with this
    // range and CRC; printing them would pass damage off as a checksum.
    if (const HexFinding* damage = check.FirstDamage()) {
        return Fail(json, EXIT_BAD_INPUT,
                    path + ": " +
                        (damage->line > 0 ? "line " + std::to_string(damage->line) + ": " : "") +
                        damage->text + " (quillon-cli check lists all)");
    }
    if (json != nullptr) {
        json->Write("crc", Json{{"path", path},
                                {"start", check.start},
                                {"length", check.length},
                                {"crc", check.crc},
                                {"crc_hex", CrcHex(check.crc)}});
        json->Result()["file_crc"] = check.crc;
        return EXIT_OK;
    }
    platform::Print(stdout, "start=0x%08X length=0x%08X crc=0x%04X\n",
                    static_cast<unsigned>(check.start), static_cast<unsigned>(check.length),
                    static_cast<unsigned>(check.crc));
    return EXIT_OK;
}

}  // namespace quillon::cli
