#include <cstdio>
#include <cstring>

#include "cli/commands.h"
#include "hex/hex_check.h"

namespace quillon::cli {

ExitCode RunCrc(const std::string& path) {
    const HexCheck check = CheckHexFile(path);
    if (!check.opened) {
        std::fprintf(stderr, "quillon-cli: cannot open %s: %s\n", path.c_str(),
                     std::strerror(check.openError));
        return EXIT_BAD_INPUT;
    }
    // flash refuses such a file, so no pass would ever be verified with this
    // range and CRC; printing them would pass damage off as a checksum.
    if (const HexFinding* damage = check.FirstDamage()) {
        std::fprintf(
            stderr, "quillon-cli: %s: %s%s (quillon-cli check lists all)\n", path.c_str(),
            damage->line > 0 ? ("line " + std::to_string(damage->line) + ": ").c_str() : "",
            damage->text.c_str());
        return EXIT_BAD_INPUT;
    }
    std::printf("start=0x%08X length=0x%08X crc=0x%04X\n", static_cast<unsigned>(check.start),
                static_cast<unsigned>(check.length), static_cast<unsigned>(check.crc));
    return EXIT_OK;
}

}  // namespace quillon::cli
