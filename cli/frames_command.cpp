/*
 * Prints the frames one programming pass would send for a HEX file, without opening a link. The
 * file, or a stamped copy of it, is opened through the same protocol engine and file chooser hook
 * that programming uses, and the engine is then stepped chunk by chunk while its transmit frame is
 * dumped as hex.
 */
#include <cstdio>
#include <cstring>

#include "cli/commands.h"
#include "cli/json_lines.h"
#include "platform/file_chooser.h"
#include "platform/utf8.h"
#include "protocol/boot_protocol.h"

namespace quillon::cli {

ExitCode RunFrames(const std::string& path, JsonLines* json, const UnitStamp* stamp) {
    if (json != nullptr) {
        json->Result()["file"] = path;
    }
    ExitCode refused = EXIT_OK;
    const std::optional<HexSource> stamped = StampedForDryRun(path, stamp, json, &refused);
    if (refused != EXIT_OK) {
        return refused;
    }
    // Messages and the JSON result keep naming the path the user gave; only the engine reads the
    // pinned one.
    std::string readPath = stamped ? stamped->PinnedPath() : path;
    // The terminal's file chooser confirms the path from the command line.
    const platform::FileChooser previous = platform::SetFileChooser(
        [&readPath](const platform::OpenFileRequest&) { return readPath; });
    CBootProtocol engine;
    const bool opened = engine.OpenHexFile();
    // Restored before the failure return below, because the installed chooser holds a reference to
    // the local readPath.
    platform::SetFileChooser(previous);
    if (!opened) {
        return Fail(json, EXIT_BAD_INPUT,
                    "cannot open " + path + ": " + std::strerror(engine.HexFile().OpenError()));
    }
    // The chunks of one programming pass, built as the worker builds them.
    bool built = engine.SendRequest(CMD_PROGRAM, PROGRAM_SENDS, PROGRAM_TIMEOUT_MS);
    if (!built) {
        return Fail(json, EXIT_BAD_INPUT,
                    path + ": the first line is not a record; nothing to send");
    }
    // SendRequest has already built frame 0, so the body prints before SendNextProgramChunk
    // replaces it; the loop ends when no further chunk is built.
    for (int index = 0; built; built = engine.SendNextProgramChunk(), ++index) {
        const auto frame = engine.TransmitFrame();
        std::string bytes;
        for (std::size_t i = 0; i < frame.size(); ++i) {
            // Room for a space, two digits and the NUL: bytes 01 and AB become "01 AB".
            char hex[4];
            (void)std::snprintf(hex, sizeof hex, i == 0 ? "%02X" : " %02X", frame[i]);
            bytes += hex;
        }
        if (json != nullptr) {
            json->Write("frame", Json{{"index", index}, {"bytes", bytes}});
        } else {
            platform::Print(stdout, "%s\n", bytes.c_str());
        }
    }
    return EXIT_OK;
}

}  // namespace quillon::cli
