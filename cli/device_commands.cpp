// The commands that talk to a device. Each drives the window logic the way an
// operator drives the window: Connect, then Open HEX and Program, or one of
// the steps the window logic keeps for the terminal (verify, erase, start,
// probe). Each step's outcome, and so the exit code and the failure line, is
// read from the events the window logic raises for that step.

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "cli/commands.h"
#include "cli/device_report.h"
#include "cli/device_session.h"
#include "cli/hex_source.h"
#include "cli/json_lines.h"
#include "links/link_uri.h"
#include "platform/utf8.h"

namespace quillon::cli {
namespace {

using Clock = std::chrono::steady_clock;

// Connect, then the command's steps; each failure has written its line.
ExitCode RunSteps(DeviceSession& session, DeviceCommand command, const DeviceOptions& options,
                  const HexCheck* file) {
    if (const ExitCode connected = session.Connect(); connected != EXIT_OK) {
        return connected;
    }
    switch (command) {
        case DeviceCommand::Version:
            return session.Version();
        case DeviceCommand::Erase:
            return session.Erase();
        case DeviceCommand::Run:
            return session.RunApp();
        case DeviceCommand::Verify:
            if (const ExitCode opened = session.OpenFile(); opened != EXIT_OK) {
                return opened;
            }
            return session.Verify();
        case DeviceCommand::Flash: {
            if (const ExitCode opened = session.OpenFile(); opened != EXIT_OK) {
                return opened;
            }
            if (options.ifChanged) {
                bool holds = false;
                if (file->unverifiedBytes > 0) {
                    // The device's CRC cannot tell whether those bytes changed.
                    if (!options.quiet) {
                        platform::Print(
                            stderr,
                            "quillon-cli: --if-changed: the device's CRC does not cover "
                            "all of %s; flashing it\n",
                            options.file.c_str());
                    }
                } else if (const ExitCode probed = session.ProbeDevice(holds); probed != EXIT_OK) {
                    return probed;
                }
                if (holds) {
                    return options.run ? session.RunApp() : EXIT_OK;
                }
            }
            const ExitCode flashed = session.Program();
            if (flashed == EXIT_OK && options.run) {
                return session.RunApp();
            }
            return flashed;
        }
    }
    return EXIT_BAD_INPUT;
}

// The device takes boot flash and configuration words too, but its CRC
// covers program flash only: say so once, so that a success is not read as
// covering them.
void WarnUnverified(DeviceCommand command, const DeviceOptions& options, const HexCheck& check) {
    if (check.unverifiedBytes == 0) {
        return;
    }
    char span[48];
    std::snprintf(span, sizeof span, "0x%08X..0x%08X", static_cast<unsigned>(check.unverifiedLow),
                  static_cast<unsigned>(check.unverifiedHigh - 1));
    const std::string warning = options.file + ": " + std::to_string(check.unverifiedBytes) +
                                " bytes at " + span + " (boot flash, configuration words) are " +
                                (command == DeviceCommand::Flash ? "sent but " : "") +
                                "not verified";
    if (!options.quiet) {
        platform::Print(stderr, "quillon-cli: warning: %s\n", warning.c_str());
    }
    if (options.jsonLines != nullptr) {
        options.jsonLines->Write("warning", {{"message", warning},
                                             {"bytes", check.unverifiedBytes},
                                             {"low", check.unverifiedLow},
                                             {"high", check.unverifiedHigh - 1}});
    }
}

void NoteRange(DeviceResult& result, const HexCheck& file) {
    result.fileRange = file.opened && file.FirstDamage() == nullptr && file.dataRecords > 0;
    result.fileStart = file.start;
    result.fileLength = file.length;
    result.fileCrc = file.crc;
}

}  // namespace

ExitCode RunDeviceCommand(DeviceCommand command, const DeviceOptions& options, DeviceResult* result,
                          const BeforeDevice& beforeDevice) {
    const Clock::time_point started = Clock::now();
    JsonLines* const json = options.jsonLines;
    DeviceResult found;
    // Every way out fills the caller's result and the JSON result alike.
    const auto finish = [&](ExitCode code, const HexCheck* file) {
        if (json != nullptr) {
            FillResult(json->Result(), command, code, file, found);
            json->Result()["duration"] = json->Seconds();
        }
        if (result != nullptr) {
            *result = found;
        }
        return code;
    };
    const auto refuse = [&](const std::string& sentence) {
        found.cause = sentence;
        return finish(Fail(json, EXIT_BAD_INPUT, sentence), nullptr);
    };
    if (json != nullptr) {
        json->Result()["link"] = options.linkUri;
        if (command == DeviceCommand::Flash || command == DeviceCommand::Verify) {
            json->Result()["file"] = options.file;
        }
    }
    std::string error;
    const std::optional<LinkTarget> target = ParseLinkUri(options.linkUri, &error);
    if (!target) {
        return refuse(error);
    }
    // A file that will not do is found out before the device is touched: one
    // that does not open, and one the loader would send or verify otherwise
    // than it is written, which would erase the device for nothing or end
    // in a verification that proves little.
    std::optional<HexSource> source;
    if (command == DeviceCommand::Flash || command == DeviceCommand::Verify) {
        source = LoadHexSource(options.file, options.fromCopy, options.sha256,
                               platform::PinScope::PROCESS, &error,
                               options.unitStamp ? &*options.unitStamp : nullptr);
        if (!source) {
            return refuse(error);
        }
        const HexCheck& check = source->check;
        found.fileRead = true;
        found.fileSize = source->size;
        found.fileSha256 = source->sha256;
        found.fileAbsolutePath = source->absolutePath;
        NoteRange(found, check);
        if (const std::string damage = DamageSentence(*source); !damage.empty()) {
            return refuse(damage);
        }
        WarnUnverified(command, options, check);
    }
    if (beforeDevice) {
        beforeDevice(found);
    }

    const HexCheck* file = source ? &source->check : nullptr;
    DeviceSession session(options, *target, source ? &*source : nullptr);
    const ExitCode code = RunSteps(session, command, options, file);
    session.Report(found);
    if (file != nullptr) {
        PrintSummary(command, code, options, *file, found,
                     std::chrono::duration<double>(Clock::now() - started).count());
    }
    return finish(code, file);
}

}  // namespace quillon::cli
