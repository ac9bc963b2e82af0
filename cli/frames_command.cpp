#include <cstdio>
#include <cstring>

#include "cli/commands.h"
#include "platform/file_chooser.h"
#include "protocol/boot_protocol.h"

namespace quillon::cli {

ExitCode RunFrames(const std::string& path) {
    // The terminal's file chooser confirms the path from the command line.
    const platform::FileChooser previous =
        platform::SetFileChooser([&path](const platform::OpenFileRequest&) { return path; });
    CBootProtocol engine;
    const bool opened = engine.OpenHexFile();
    platform::SetFileChooser(previous);
    if (!opened) {
        std::fprintf(stderr, "quillon-cli: cannot open %s: %s\n", path.c_str(),
                     std::strerror(engine.HexFile().OpenError()));
        return EXIT_BAD_INPUT;
    }
    // The chunks of one programming pass, built as the worker builds them.
    bool built = engine.SendRequest(CMD_PROGRAM, PROGRAM_SENDS, PROGRAM_TIMEOUT_MS);
    if (!built) {
        std::fprintf(stderr, "quillon-cli: %s: the first line is not a record; nothing to send\n",
                     path.c_str());
        return EXIT_BAD_INPUT;
    }
    for (; built; built = engine.SendNextProgramChunk()) {
        const auto frame = engine.TransmitFrame();
        for (std::size_t i = 0; i < frame.size(); ++i) {
            std::printf(i == 0 ? "%02X" : " %02X", frame[i]);
        }
        std::printf("\n");
    }
    return EXIT_OK;
}

}  // namespace quillon::cli
