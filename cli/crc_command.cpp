#include <cstdio>
#include <cstring>

#include "cli/commands.h"
#include "hex/hex_image.h"

namespace quillon::cli {

ExitCode RunCrc(const std::string& path) {
    CHexImage image;
    if (!image.OpenPath(path)) {
        std::fprintf(stderr, "quillon-cli: cannot open %s: %s\n", path.c_str(),
                     std::strerror(image.OpenError()));
        return EXIT_BAD_INPUT;
    }
    std::uint32_t start = 0;
    std::uint32_t length = 0;
    std::uint16_t crc = 0;
    image.BuildImage(start, length, crc);
    std::printf("start=0x%08X length=0x%08X crc=0x%04X\n", static_cast<unsigned>(start),
                static_cast<unsigned>(length), static_cast<unsigned>(crc));
    return EXIT_OK;
}

}  // namespace quillon::cli
