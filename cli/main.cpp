// quillon-cli: the loader from a terminal, for scripts and production lines.

#include <CLI/CLI.hpp>
#include <string>

#include "cli/commands.h"

namespace {

constexpr const char* kDescription =
    "Loads firmware into a Tessel device through its bootloader, from a terminal.";

}  // namespace

int main(int argc, char** argv) {
    using namespace quillon::cli;

    CLI::App app{kDescription, "quillon-cli"};
    app.set_version_flag("--version", std::string("quillon-cli ") + QUILLON_VERSION);
    app.require_subcommand(1);

    std::string crcPath;
    CLI::App* crc = app.add_subcommand(
        "crc", "Print the verification range and CRC-16 of a HEX file's flash image");
    crc->add_option("FILE.hex", crcPath, "Intel HEX file")->required();

    std::string framesPath;
    CLI::App* frames = app.add_subcommand(
        "frames", "Print the wire frame of every program chunk of a HEX file, one a line");
    frames->add_option("FILE.hex", framesPath, "Intel HEX file")->required();

    bool allDevices = false;
    CLI::App* devices = app.add_subcommand(
        "devices", "List the present HID interfaces with the Tessel's ids (04D8:003C)");
    devices->add_flag("--all", allDevices, "List every HID interface");

    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {
        return app.exit(e);  // --help, --version
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return EXIT_BAD_INPUT;
    }

    if (crc->parsed()) {
        return RunCrc(crcPath);
    }
    if (frames->parsed()) {
        return RunFrames(framesPath);
    }
    if (devices->parsed()) {
        return RunDevices(quillon::platform::Hid(), allDevices, stdout, stderr);
    }
    return EXIT_BAD_INPUT;
}
