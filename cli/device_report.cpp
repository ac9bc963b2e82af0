/*
 * Turns the findings of a device command that has ended into JSON result fields and one stderr
 * line for people. FillResult leaves out a CRC, version or path that was not learnt instead of
 * writing a zero or an empty text. PrintSummary picks its sentence from the command, the exit code
 * and how far the flash got, and stays silent where the failure's own line is enough.
 */
#include "cli/device_report.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "cli/outcomes.h"
#include "cli/terminal_front_end.h"
#include "platform/utf8.h"

namespace quillon::cli {
namespace {

// `digits` is a minimum width, filled with zeros: 0x1F at 4 digits gives 0x001F, while 0x12345
// keeps all five.
std::string Hex(std::uint32_t value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", digits, value);
    return text;
}

// 1 request, 1,024 requests
std::string Counted(std::uint64_t count, const char* noun) {
    return Grouped(count) + " " + noun + (count == 1 ? "" : "s");
}

// CRC 0x1A2B, start 0x9D000000 and length 0x200 read "0x1A2B over 0x9D000000+0x200".
std::string RangeText(const HexCheck& file) {
    return Hex(file.crc, 4) + " over " + Hex(file.start, 8) + "+" + Hex(file.length, 1);
}

}  // namespace

void FillResult(Json& fields, DeviceCommand command, ExitCode code, const HexCheck* file,
                const DeviceResult& found) {
    if (command == DeviceCommand::Flash || command == DeviceCommand::Verify) {
        // alreadyHeld goes along because a skipped flash ends in EXIT_OK just as a programmed one
        // does.
        fields["outcome"] = records::ResultName(ResultOfCode(code, found.alreadyHeld));
    }
    if (!found.devicePath.empty()) {
        fields["path"] = found.devicePath;
    }
    if (!found.deviceSerial.empty()) {
        fields["serial"] = found.deviceSerial;
    }
    if (command == DeviceCommand::Flash) {
        // Written for a flash that sent nothing too, as 0.
        fields["bytes"] = found.bytesProgrammed;
        fields["requests"] = found.programRequests;
    }
    if (found.connected) {
        fields["resends"] = found.resends;
    }
    // An unfinished pass has passSeconds at -1, so it gets no rate, and the division never sees
    // zero. 1000 bytes in 3 s give 333.3.
    if (command == DeviceCommand::Flash && found.passSeconds > 0) {
        // To a tenth of a byte a second: the clock says no more than that.
        fields["rate"] =
            std::round(static_cast<double>(found.bytesProgrammed) / found.passSeconds * 10) / 10;
    }
    if (file != nullptr && file->dataRecords > 0) {
        fields["file_crc"] = file->crc;
    }
    if (found.crcRead) {
        fields["device_crc"] = found.deviceCrc;
    }
    if (found.connected) {
        fields["version"] =
            std::to_string(found.versionMajor) + "." + std::to_string(found.versionMinor);
    }
}

void PrintSummary(DeviceCommand command, ExitCode code, const DeviceOptions& options,
                  const HexCheck& file, const DeviceResult& found, double seconds) {
    if (options.quiet && code == EXIT_OK) {
        return;
    }
    char time[32];
    std::string line;
    // With --run the start can still fail after a skipped flash; the code check then leaves the
    // line to that failure.
    if (command == DeviceCommand::Flash && found.alreadyHeld && code == EXIT_OK) {
        line = "nothing flashed: the device already holds CRC " + RangeText(file);
    } else if (command == DeviceCommand::Flash && found.passBegan) {
        // A pass cut short has no length of its own, so the time of the whole command stands in.
        const double pass = found.passSeconds > 0 ? found.passSeconds : seconds;
        std::snprintf(time, sizeof time, "%.2f s", pass);
        const std::string figures =
            Counted(found.programRequests, "request") + ", " + Counted(found.resends, "resend");
        if (code == EXIT_OK) {
            line = "flashed " + Grouped(found.bytesProgrammed) + " bytes in " + time + " (" +
                   RateText(static_cast<double>(found.bytesProgrammed) / pass) + "), " + figures +
                   "; verified CRC " + RangeText(file);
        } else {
            line = "flash failed after " + std::string(time) + ": " +
                   Grouped(found.bytesProgrammed) + " of " + Grouped(file.dataBytes) +
                   " bytes programmed, " + figures;
        }
    } else if (command == DeviceCommand::Verify && code == EXIT_OK) {
        std::snprintf(time, sizeof time, "%.2f s", seconds);
        line = "verified CRC " + RangeText(file) + " in " + time;
    } else {
        return;  // the failure's own line says all there is
    }
    platform::Print(stderr, "%s\n", line.c_str());
}

}  // namespace quillon::cli
