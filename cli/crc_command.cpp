#include <cstdio>
#include <cstring>

#include "cli/commands.h"
#include "cli/json_lines.h"
#include "hex/hex_check.h"
#include "platform/utf8.h"

namespace quillon::cli {

ExitCode RunCrc(const std::string& path, JsonLines* json) {
    if (json != nullptr) {
        json->Result()["file"] = path;
    }
    const HexCheck check = CheckHexFile(path);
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
