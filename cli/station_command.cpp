// quillon-cli station: the production line's command. The work is done by
// children, one per device; this wires the station to them, to the
// operator's view and to Ctrl-C.

#include <cstring>

#include "cli/commands.h"
#include "cli/json_lines.h"
#include "cli/station/child_runner.h"
#include "cli/station/station.h"
#include "cli/station/station_view.h"
#include "hex/hex_check.h"
#include "platform/process.h"
#include "platform/stop_signal.h"
#include "platform/terminal.h"

namespace quillon::cli {

ExitCode RunStation(const StationCommandOptions& options) {
    using namespace station;
    JsonLines* const json = options.jsonLines;
    if (json != nullptr) {
        json->Result()["file"] = options.file;
    }
    // A file no child could flash fails once, here, rather than on every
    // device.
    const HexCheck check = CheckHexFile(options.file);
    if (!check.opened) {
        return Fail(json, EXIT_BAD_INPUT,
                    "cannot open " + options.file + ": " + std::strerror(check.openError));
    }
    if (const HexFinding* damage = check.FirstDamage()) {
        return Fail(
            json, EXIT_BAD_INPUT,
            options.file + ": " +
                (damage->line > 0 ? "line " + std::to_string(damage->line) + ": " : std::string()) +
                damage->text + " (quillon-cli check lists all)");
    }
    ChildCommand command;
    command.program = platform::OwnExecutablePath();
    if (command.program.empty()) {
        return Fail(json, EXIT_BAD_INPUT,
                    "cannot find this program's own file to start its copies");
    }
    command.file = options.file;
    command.ifChanged = options.ifChanged;
    command.record = options.record;
    command.timeoutSeconds = options.timeoutSeconds;
    ChildRunner runner(command);

    const JsonLines::Clock::time_point start = JsonLines::Clock::now();
    const auto seconds = [start] {
        return std::chrono::duration<double>(JsonLines::Clock::now() - start).count();
    };
    (void)platform::CatchStopSignals();
    const unsigned stopsBefore = platform::StopRequests();
    StationHooks hooks{seconds, [stopsBefore] { return platform::StopRequests() - stopsBefore; }};

    std::unique_ptr<StationView> view;
    if (json != nullptr) {
        view = std::make_unique<JsonView>(*json);
    } else if (platform::IsTerminal(stdout) && platform::EnableCursorControl(stdout)) {
        view = std::make_unique<TableView>(stdout, seconds);
    } else {
        view = std::make_unique<LineView>(stdout);
    }
    // Watching may wait a long time for the first device; say what for, so
    // that an empty table or a silent log does not look like a hang.
    std::string watching;
    for (const std::string& link :
         options.links.empty() ? std::vector<std::string>{"usb"} : options.links) {
        if (const std::optional<WatchIds> ids = WatchedIds(link)) {
            char text[16];
            std::snprintf(text, sizeof text, "%04X:%04X", ids->vendorId, ids->productId);
            watching += (watching.empty() ? "" : ", ") + std::string(text);
        }
    }
    if (!watching.empty() && !options.quiet) {
        std::fprintf(stderr,
                     "station: watching for Tessels (USB %s); each one plugged in is flashed; "
                     "Ctrl-C to end\n",
                     watching.c_str());
        std::fflush(stderr);
    }
    StationOptions stationOptions;
    stationOptions.links = options.links;
    stationOptions.parallel = options.parallel;
    stationOptions.count = options.count;
    Summary summary;
    {
        Station station(stationOptions, runner, *view, hooks, options.timeoutSeconds);
        summary = station.Run();
    }
    std::fprintf(stderr, "station: %s\n", SummaryText(summary).c_str());
    std::fflush(stderr);
    if (json != nullptr) {
        Json& result = json->Result();
        result["devices"] = summary.started;
        result["flashed"] = summary.flashed;
        result["unchanged"] = summary.unchanged;
        result["failed"] = summary.failed;
        Json causes = Json::object();
        for (const auto& [cause, count] : summary.causes) {
            causes[cause] = count;
        }
        result["failures"] = causes;
        result["duration"] = json->Seconds();
    }
    if (summary.exitCode != EXIT_OK) {
        return Fail(json, static_cast<ExitCode>(summary.exitCode), summary.error);
    }
    return EXIT_OK;
}

}  // namespace quillon::cli
