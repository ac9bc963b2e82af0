// quillon-cli: the loader from a terminal, for scripts and production lines.

#include <CLI/CLI.hpp>
#include <cstdio>
#include <exception>
#include <string>

#include "cli/commands.h"
#include "platform/terminal.h"

namespace {

constexpr const char* kDescription =
    "Loads firmware into a Tessel device through its bootloader, from a terminal.\n"
    "Exit codes: 0 success (flash and verify: only after \"Verificación correcta\"),\n"
    "1 \"Falla en verificación\", 2 bad arguments, a file that does not open, or\n"
    "(flash, verify) a file the loader would not send or verify as written,\n"
    "3 the link did not open, 4 \"No se obtuvo respuesta del Tessel\",\n"
    "5 the device went away during the command (\"Tessel desconectado\").";

}  // namespace

int Main(int argc, char** argv) {
    using namespace quillon::cli;

    CLI::App app{kDescription, "quillon-cli"};
    // Options are --long and -s everywhere: on Windows a path may begin with
    // '/' (under Wine, or a drive-relative one) and is not an option.
    app.allow_windows_style_options(false);
    app.set_version_flag("--version", std::string("quillon-cli ") + QUILLON_VERSION);
    app.require_subcommand(1);

    DeviceOptions device;
    app.add_option("--link", device.linkUri,
                   "The device's link: usb (default), usb:VVVV:PPPP, serial:PATH[@BAUD] or "
                   "udp:HOST[:PORT]");
    app.add_option("--wait", device.waitSeconds,
                   "Keep trying to connect for up to SECONDS until the device answers")
        ->check(CLI::NonNegativeNumber);
    app.add_flag("--quiet,-q", device.quiet, "Print only errors");
    app.add_flag("--verbose,-v", device.verbose, "Also print every frame sent and received");

    CLI::App* flash =
        app.add_subcommand("flash", "Erase, program and verify the device with a HEX file");
    flash->add_option("FILE.hex", device.file, "Intel HEX file")->required();
    flash->add_flag("--run", device.run, "Start the new firmware once it is verified");
    CLI::App* version = app.add_subcommand("version", "Connect and print the bootloader's version");
    CLI::App* verify = app.add_subcommand("verify", "Compare the device's CRC with a HEX file's");
    verify->add_option("FILE.hex", device.file, "Intel HEX file")->required();
    CLI::App* erase = app.add_subcommand("erase", "Erase the device's program memory");
    CLI::App* run = app.add_subcommand("run", "Start the application on the device");

    std::string crcPath;
    CLI::App* crc = app.add_subcommand(
        "crc", "Print the verification range and CRC-16 of a HEX file's flash image");
    crc->add_option("FILE.hex", crcPath, "Intel HEX file")->required();

    std::string checkPath;
    CLI::App* check = app.add_subcommand(
        "check",
        "Report what the loader will do with a HEX file; exit 0 programmed and verified whole, "
        "1 programmed but not all verified (boot flash, configuration words), 2 refused");
    check->add_option("FILE.hex", checkPath, "Intel HEX file")->required();

    std::string framesPath;
    CLI::App* frames = app.add_subcommand(
        "frames", "Print the wire frame of every program chunk of a HEX file, one a line");
    frames->add_option("FILE.hex", framesPath, "Intel HEX file")->required();

    bool allDevices = false;
    CLI::App* devices = app.add_subcommand(
        "devices", "List the present HID interfaces with the Tessel's ids (04D8:003C)");
    devices->add_flag("--all", allDevices, "List every HID interface");

    for (CLI::App* sub : app.get_subcommands({})) {
        sub->fallthrough();  // the global options may also follow the command
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {
        return app.exit(e);  // --help, --version
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return EXIT_BAD_INPUT;
    }

    device.progressBar = quillon::platform::IsTerminal(stderr);
    const std::pair<CLI::App*, DeviceCommand> deviceCommands[] = {{flash, DeviceCommand::Flash},
                                                                  {version, DeviceCommand::Version},
                                                                  {verify, DeviceCommand::Verify},
                                                                  {erase, DeviceCommand::Erase},
                                                                  {run, DeviceCommand::Run}};
    for (const auto& [sub, command] : deviceCommands) {
        if (sub->parsed()) {
            return RunDeviceCommand(command, device);
        }
    }
    if (crc->parsed()) {
        return RunCrc(crcPath);
    }
    if (check->parsed()) {
        return RunCheck(checkPath);
    }
    if (frames->parsed()) {
        return RunFrames(framesPath);
    }
    if (devices->parsed()) {
        return RunDevices(quillon::platform::Hid(), allDevices, stdout, stderr);
    }
    return EXIT_BAD_INPUT;
}

// Whatever escapes (an allocation that fails, say) ends the program with a
// line and a code of its own rather than an abort.
int main(int argc, char** argv) {
    try {
        return Main(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quillon-cli: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "quillon-cli: unexpected error\n");
    }
    return 2;
}
