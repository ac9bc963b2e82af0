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
#include "cli/station/fan_out_view.h"
#include "cli/station/station.h"
#include "cli/station/station_view.h"
#include "cli/terminal_text.h"
#include "platform/process.h"
#include "platform/stop_signal.h"
#include "platform/terminal.h"
#include "platform/utf8.h"
#include "quillon/version.h"
#include "records/record_time.h"
#include "records/system.h"
#include "web/web_address.h"
#include "web/web_module.h"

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

// How long open pages have, once the station ended, to take its last
// lines (the result) before the server goes.
constexpr std::chrono::milliseconds kPageGrace{2000};

// The controls' token: the operator's, from the environment (never an
// argument, which every local user can read), else 128 fresh bits.
std::optional<std::string> ControlToken(bool* given, std::string* error) {
    const std::optional<std::string> set = platform::EnvironmentValue("QUILLON_HTTP_TOKEN");
    // The children inherit the environment and have no use for it.
    (void)platform::SetEnvironment("QUILLON_HTTP_TOKEN", std::nullopt);
    *given = set.has_value() && !set->empty();
    if (!*given) {
        std::string token = web::NewToken();
        if (token.empty()) {
            *error = "--http: the system gave no random bytes for the control token";
            return std::nullopt;
        }
        return token;
    }
    const bool printable =
        std::all_of(set->begin(), set->end(), [](char c) { return c > ' ' && c < 0x7F; });
    if (set->size() < 16 || set->size() > 256 || !printable) {
        *error =
            "QUILLON_HTTP_TOKEN: the control token is 16 to 256 printable ASCII characters, "
            "no spaces";
        return std::nullopt;
    }
    return *set;
}

// The stream's first line: what the station flashes, and the fixtures'
// names, so that a page can say both.
Json StationFields(const HexSource& file, const std::string& path,
                   const std::map<std::string, std::string>& fixtures,
                   const std::optional<std::string>& batch) {
    Json fields = Json::object();
    fields["file"] = FileEventFields(path, file.size, file.sha256, file.check);
    Json names = Json::object();
    for (const auto& [link, name] : fixtures) {
        names[link] = name;
    }
    fields["fixtures"] = names;
    if (batch) {
        fields["batch"] = *batch;
    }
    return fields;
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
    std::string httpAddress;
    int httpPort = 0;
    if (options.http && !web::ParseListenAddress(*options.http, httpAddress, httpPort, &error)) {
        return Fail(json, EXIT_BAD_INPUT, "--http " + *options.http + ": " + error);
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

    // The live page follows the very lines --json writes: with --json the
    // same writer feeds both; without, a writer of its own feeds the page.
    std::unique_ptr<web::LiveStationPage> page;
    std::unique_ptr<JsonLines> pageLines;
    JsonLines* stream = json;
    // main's writer outlives the page: however this function is left (an
    // exception too), it must not write to a page that is gone.
    struct TeeRelease {
        JsonLines* lines = nullptr;
        TeeRelease() = default;
        TeeRelease(const TeeRelease&) = delete;
        TeeRelease& operator=(const TeeRelease&) = delete;
        ~TeeRelease() {
            if (lines != nullptr) {
                lines->SetTee(nullptr);
            }
        }
    } teeRelease;
    if (options.http) {
        bool tokenGiven = false;
        const std::optional<std::string> token = ControlToken(&tokenGiven, &error);
        if (!token) {
            return Fail(json, EXIT_BAD_INPUT, error);
        }
        web::StationPageOptions pageOptions;
        pageOptions.address = httpAddress;
        pageOptions.port = httpPort;
        pageOptions.token = *token;
        const web::WebModule* pages = web::LoadWebModule(&error);
        if (pages == nullptr) {
            return Fail(json, EXIT_BAD_INPUT, "--http: " + error);
        }
        page = pages->stationPage(pageOptions);
        if (!page->Start(&error)) {
            return Fail(json, EXIT_BAD_INPUT, "--http " + *options.http + ": " + error);
        }
        if (json == nullptr) {
            pageLines = std::make_unique<JsonLines>(nullptr, start);
            pageLines->Result()["file"] = options.file;
            if (command.batch) {
                pageLines->Result()["batch"] = *command.batch;
            }
            stream = pageLines.get();
        }
        web::LiveStationPage* const live = page.get();
        stream->SetTee([live](std::string_view line) { live->Publish(line); });
        teeRelease.lines = stream;
        // The operator's own terminal: the one place the token is shown.
        platform::Print(stderr, "station: live page at %s (control token %s)\n",
                        web::BrowserUrl(httpAddress, page->Port()).c_str(),
                        tokenGiven ? "from QUILLON_HTTP_TOKEN" : token->c_str());
    }
    if (stream != nullptr) {
        stream->Write("station", StationFields(*file, options.file, fixtures, command.batch));
    }

    (void)platform::CatchStopSignals();
    const unsigned stopsBefore = platform::StopRequests();
    StationHooks hooks;
    hooks.seconds = seconds;
    // SIGTERM and SIGHUP (a service manager, a closed terminal) leave no
    // one to press Ctrl-C twice: they stop the running flashes at once. The
    // page's controls count as presses, added to the terminal's.
    hooks.stopRequests = [stopsBefore, live = page.get()] {
        unsigned stops = platform::StopRequests() - stopsBefore;
        stops = stops > 0 && platform::LastStopIsUrgent() ? std::max(stops, 2u) : stops;
        return stops + (live != nullptr ? live->StopRequests() : 0u);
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

    std::unique_ptr<StationView> shown;
    if (json != nullptr) {
        shown = std::make_unique<JsonView>(*json);
    } else if (platform::IsTerminal(stdout) && platform::EnableCursorControl(stdout)) {
        shown = std::make_unique<TableView>(stdout, seconds, [] { return OutputColumns(stdout); });
    } else {
        shown = std::make_unique<LineView>(stdout);
    }
    std::unique_ptr<JsonView> pageView;
    std::unique_ptr<FanOutView> both;
    StationView* view = shown.get();
    if (pageLines) {
        pageView = std::make_unique<JsonView>(*pageLines);
        both = std::make_unique<FanOutView>(*shown, *pageView);
        view = both.get();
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
    if (stream != nullptr) {
        FillSummary(stream->Result(), summary, stream->Seconds());
    }
    ExitCode code = EXIT_OK;
    if (summary.exitCode != EXIT_OK) {
        code = Fail(json, static_cast<ExitCode>(summary.exitCode), summary.error);
        if (pageLines) {
            pageLines->SetError(summary.error);
        }
    }
    if (page) {
        // The page's stream ends as --json's does, with the result (the one
        // main would write, written here while the page still listens).
        stream->WriteResult("station", code);
        page->Finish(kPageGrace);
    }
    return code;
}

}  // namespace quillon::cli
