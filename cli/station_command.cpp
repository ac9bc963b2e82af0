// quillon-cli station: the production line's command. The work is done by
// children, one per device; this wires the station to them, to the
// operator's view, to the records and to Ctrl-C.

#include <algorithm>
#include <cstring>
#include <map>

#include "cli/commands.h"
#include "cli/hex_source.h"
#include "cli/json_lines.h"
#include "cli/outcomes.h"
#include "cli/record_flash.h"
#include "cli/station/child_runner.h"
#include "cli/station/station.h"
#include "cli/station/station_view.h"
#include "platform/process.h"
#include "platform/stop_signal.h"
#include "platform/terminal.h"
#include "platform/utf8.h"
#include "quillon/version.h"
#include "records/record_time.h"
#include "records/system.h"

namespace quillon::cli {
namespace {

using namespace station;

// The record of an attempt whose child could not write it: one that never
// started, ran past its time, crashed or was killed. The child's own
// write-ahead record, when there is one, is ended by the same id.
records::FlashRecord StationRecord(const Row& row, const HexSource& file, const std::string& link,
                                   const ChildCommand& command) {
    records::FlashRecord record;
    record.id = row.attemptId.empty() ? records::NewRecordId() : row.attemptId;
    record.endedAt = records::UtcNow();
    record.startedAt = row.startedUtc.empty() ? record.endedAt : row.startedUtc;
    record.host = records::HostName();
    record.toolVersion = QUILLON_VERSION;
    record.link = link;
    if (!row.device.path.empty()) {
        record.devicePath = row.device.path;
    }
    if (!row.device.serial.empty()) {
        record.deviceSerial = row.device.serial;
    }
    record.filePath = file.path;
    record.fileAbsolutePath = file.absolutePath;
    record.fileSize = file.size;
    record.fileSha256 = file.sha256;
    record.batch = command.batch;
    if (const auto named = command.fixtures.find(link); named != command.fixtures.end()) {
        record.fixture = named->second;
    }
    // A unit's image holds its own number, which only its child knew: its
    // range and CRC are the child's to tell, and the number stays as the
    // child's write-ahead record gave it.
    if (file.check.dataRecords > 0 && !command.unitSerial) {
        record.rangeStart = file.check.start;
        record.rangeLength = file.check.length;
        record.fileCrc = file.check.crc;
    }
    record.result = ResultNamed(row.outcome).value_or(FlashResult::CRASHED);
    record.exitCode = row.exitCode;
    record.bytes = row.bytes;
    record.erased = row.eraseAt.has_value();
    record.cause = row.error;
    if (row.startedAt && row.endedAt) {
        record.durationSeconds = *row.endedAt - *row.startedAt;
    }
    return record;
}

bool ChildCannotRecord(const Row& row) {
    const std::optional<FlashResult> outcome = ResultNamed(row.outcome);
    return outcome == FlashResult::NOT_STARTED || outcome == FlashResult::TIMEOUT ||
           outcome == FlashResult::CRASHED || outcome == FlashResult::STOPPED;
}

// What the station watches for, so that an empty table or a silent log
// does not look like a hang.
void SayWhatIsWatched(const std::vector<std::string>& links) {
    std::string watching;
    for (const std::string& link : links) {
        if (const std::optional<WatchIds> ids = WatchedIds(link)) {
            char text[16];
            std::snprintf(text, sizeof text, "%04X:%04X", ids->vendorId, ids->productId);
            watching += (watching.empty() ? "" : ", ") + std::string(text);
        }
    }
    if (!watching.empty()) {
        platform::Print(stderr,
                        "station: watching for Tessels (USB %s); each one plugged in is flashed; "
                        "Ctrl-C to end\n",
                        watching.c_str());
    }
}

void FillSummary(Json& result, const Summary& summary, double seconds) {
    result["devices"] = summary.started;
    result["flashed"] = summary.flashed;
    result["unchanged"] = summary.unchanged;
    result["failed"] = summary.failed;
    result["not_recorded"] = summary.notRecorded;
    Json causes = Json::object();
    for (const auto& [cause, count] : summary.causes) {
        causes[cause] = count;
    }
    result["failures"] = causes;
    result["duration"] = seconds;
}

}  // namespace

ExitCode RunStation(const StationCommandOptions& options) {
    JsonLines* const json = options.jsonLines;
    if (json != nullptr) {
        json->Result()["file"] = options.file;
    }
    // A fixture's name, when its link carries one: NAME=URI.
    std::vector<std::string> links;
    std::map<std::string, std::string> fixtures;
    for (const std::string& given : options.links) {
        const std::size_t equals = given.find('=');
        const std::size_t colon = given.find(':');
        if (equals == std::string::npos || (colon != std::string::npos && colon < equals)) {
            links.push_back(given);
            continue;
        }
        const std::string name = given.substr(0, equals);
        std::string link = given.substr(equals + 1);
        if (const std::string problem = records::CounterNameProblem(name); !problem.empty()) {
            return Fail(json, EXIT_BAD_INPUT,
                        "--link " + given + ": a fixture's name is 1 to 64 letters, digits, '-', " +
                            "'_' and '.'");
        }
        for (const auto& [other, otherName] : fixtures) {
            if (otherName == name) {
                std::string why = "--link " + given;
                why += ": the name " + name;
                why += " is also --link " + other;
                why += "'s";
                return Fail(json, EXIT_BAD_INPUT, why);
            }
        }
        fixtures[link] = name;
        links.push_back(std::move(link));
    }
    if (links.empty()) {
        links.emplace_back("usb");
    }
    std::string error;
    // Every link is read, and every pair compared, before anything starts.
    if (!CheckStationLinks(links, &error)) {
        return Fail(json, EXIT_BAD_INPUT, error);
    }
    if (options.unitSerial && !options.record) {
        return Fail(json, EXIT_BAD_INPUT,
                    "--unit-serial needs --record: the numbers come from a counter in the "
                    "store, which keeps which unit got each");
    }
    if (options.unitSerial && options.ifChanged) {
        return Fail(json, EXIT_BAD_INPUT,
                    "--if-changed and --unit-serial together: each unit's image holds its own "
                    "number, and the device cannot tell which it holds");
    }
    if (options.batch && !options.record) {
        return Fail(json, EXIT_BAD_INPUT, "--batch goes into the records: give --record");
    }
    // Read once: every child flashes these bytes, whatever lands at the
    // path meanwhile. A file no child could flash fails once, here.
    const std::optional<HexSource> file = LoadHexSource(options.file, std::nullopt, std::nullopt,
                                                        platform::PinScope::CHILDREN, &error);
    if (!file) {
        return Fail(json, EXIT_BAD_INPUT, error);
    }
    if (const std::string damage = DamageSentence(*file); !damage.empty()) {
        return Fail(json, EXIT_BAD_INPUT, damage);
    }
    ChildCommand command;
    command.program = platform::OwnExecutablePath();
    if (command.program.empty()) {
        return Fail(json, EXIT_BAD_INPUT,
                    "cannot find this program's own file to start its copies");
    }
    std::unique_ptr<RecordKeeper> keeper;
    if (options.record) {
        ExitCode refused = EXIT_OK;
        keeper = OpenRecordKeeper(*options.record, options.recordOfflineOk, json, options.quiet,
                                  &refused);
        if (!keeper) {
            return refused;
        }
        if (!platform::SetEnvironment("QUILLON_RECORD_URL", *options.record)) {
            return Fail(json, EXIT_BAD_INPUT, "cannot hand the record URL to the children");
        }
    }
    command.file = options.file;
    command.copy = file->PinnedPath();
    command.sha256 = file->sha256;
    command.ifChanged = options.ifChanged;
    command.record = options.record.has_value();
    command.unitSerial = options.unitSerial;
    command.fixtures = fixtures;
    command.unitCounter = options.unitCounter;
    // One batch a run: the records of its units go together.
    if (options.record) {
        command.batch = options.batch.value_or(records::UtcNow() + " " + records::HostName());
    }
    if (json != nullptr && command.batch) {
        json->Result()["batch"] = *command.batch;
    }
    command.timeoutSeconds = options.timeoutSeconds;
    ChildRunner runner(command);

    const JsonLines::Clock::time_point start = JsonLines::Clock::now();
    const auto seconds = [start] {
        return std::chrono::duration<double>(JsonLines::Clock::now() - start).count();
    };
    (void)platform::CatchStopSignals();
    const unsigned stopsBefore = platform::StopRequests();
    StationHooks hooks;
    hooks.seconds = seconds;
    // SIGTERM and SIGHUP (a service manager, a closed terminal) leave no
    // one to press Ctrl-C twice: they stop the running flashes at once.
    hooks.stopRequests = [stopsBefore] {
        const unsigned stops = platform::StopRequests() - stopsBefore;
        return stops > 0 && platform::LastStopIsUrgent() ? std::max(stops, 2u) : stops;
    };
    hooks.newAttemptId = [] { return records::NewRecordId(); };
    std::size_t lostRecords = 0;
    if (keeper) {
        hooks.ended = [&](const Row& row) {
            if (ChildCannotRecord(row) &&
                keeper->Save(StationRecord(row, *file, row.device.link, command)) ==
                    RecordKeeper::Kept::LOST) {
                ++lostRecords;
            }
        };
    }

    std::unique_ptr<StationView> view;
    if (json != nullptr) {
        view = std::make_unique<JsonView>(*json);
    } else if (platform::IsTerminal(stdout) && platform::EnableCursorControl(stdout)) {
        view = std::make_unique<TableView>(stdout, seconds);
    } else {
        view = std::make_unique<LineView>(stdout);
    }
    if (!options.quiet) {
        SayWhatIsWatched(links);
    }
    StationOptions stationOptions;
    stationOptions.links = links;
    stationOptions.parallel = options.parallel;
    stationOptions.count = options.count;
    Summary summary;
    {
        Station station(stationOptions, runner, *view, hooks, options.timeoutSeconds);
        summary = station.Run();
    }
    platform::Print(stderr, "station: %s\n", SummaryText(summary).c_str());
    if (keeper && !keeper->StoreError().empty()) {
        platform::Print(stderr, "station: the store did not take every record: %s\n",
                        keeper->StoreError().c_str());
    }
    if (lostRecords > 0) {
        platform::Print(stderr, "station: %zu records could be neither stored nor spooled: %s\n",
                        lostRecords, keeper->SpoolError().c_str());
    }
    std::fflush(stderr);
    if (json != nullptr) {
        FillSummary(json->Result(), summary, json->Seconds());
    }
    if (summary.exitCode != EXIT_OK) {
        return Fail(json, static_cast<ExitCode>(summary.exitCode), summary.error);
    }
    return EXIT_OK;
}

}  // namespace quillon::cli
