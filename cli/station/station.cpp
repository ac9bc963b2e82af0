/*
 * Runs a flashing station as one event loop. Runners and hot-plug notices post reports into a
 * locked queue from their own threads, and the thread inside Run drains it, so the rows, the runs
 * and the view need no lock of their own. A row is made by Add, started by StartWaiting when the
 * caps allow, moved along by its child's JSON lines, and closed through Classify when the run's
 * end arrives. Bus scans add rows for watched devices, and m_known keeps a device that stays
 * plugged in from getting a second one. The loop does not call CheckStationLinks, so clashing
 * links have to be refused before a Station is built.
 */
#include "cli/station/station.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <csignal>

#include <filesystem>
#include <set>

#include "cli/exit_codes.h"
#include "cli/outcomes.h"
#include "links/link_uri.h"
#include "platform/process.h"
#include "platform/utf8.h"
#include "records/record_time.h"

namespace quillon::cli::station {
namespace {

// How often the bus is listed again besides the notices: where notices
// cannot be had, this is how devices are found at all.
constexpr double kScanSeconds = 1.0;

std::string Lower(std::string text) {
    for (char& c : text) {
        // tolower is undefined for negative values other than EOF, which a plain char above 127
        // can be; the cast to unsigned char avoids that.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

std::string Concat(std::initializer_list<std::string_view> parts) {
    std::string text;
    for (const std::string_view part : parts) {
        text.append(part);
    }
    return text;
}

// Zero-padded upper-case hex, so equal ids give equal text and the result can serve as a key:
// vendor 0x12 and product 0xABC give "0012:0ABC".
std::string IdsText(std::int32_t vendor, std::int32_t product) {
    char text[16];
    std::snprintf(text, sizeof text, "%04X:%04X", static_cast<unsigned>(vendor),
                  static_cast<unsigned>(product));
    return text;
}

// Which fixture a link reaches, the same text for two links that reach the
// same one: resolved addresses, real paths, lower-case HID paths.
std::string FixtureKey(const LinkTarget& target) {
    switch (target.kind) {
        case LINK_SERIAL: {
            std::error_code ignored;
            // weakly_canonical also accepts a path whose last parts do not exist. On an error it
            // returns an empty path, and the key then falls back to the text as given.
            const std::filesystem::path real = std::filesystem::weakly_canonical(
                platform::PathFromUtf8(target.serialPath), ignored);
            return "serial port " +
                   (real.empty() ? target.serialPath : platform::Utf8FromPath(real));
        }
        case LINK_UDP: {
            const std::uint32_t a = target.ipv4Address;  // network order
            // In network order the first octet lies at the lowest address, so reading the bytes in
            // memory order prints the address correctly on any host.
            const auto* b = reinterpret_cast<const unsigned char*>(&a);
            char text[48];
            std::snprintf(text, sizeof text, "udp %u.%u.%u.%u:%u", b[0], b[1], b[2], b[3],
                          static_cast<unsigned>(target.udpPort));
            return text;
        }
        default:
            break;
    }
    const std::string ids = IdsText(target.vendorId, target.productId);
    // A path takes precedence over a serial when a link has both. The path is lower-cased, but the
    // serial keeps its case, so serials that differ only in case are different fixtures.
    if (target.usbPath) {
        return "usb " + ids + " path " + Lower(*target.usbPath);
    }
    if (target.usbSerial) {
        return "usb " + ids + " serial " + *target.usbSerial;
    }
    // With neither path nor serial the ids alone are the key, so giving the same watch twice is
    // caught as a duplicate.
    return "usb " + ids + " (watched)";
}

const char* CauseOf(FlashResult result) {
    return records::ResultName(result);
}

// %g drops trailing zeros: 20 gives "20 s" and 2.5 gives "2.5 s".
std::string TimeText(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%g s", seconds);
    return text;
}

}  // namespace

Json TagJson(const DeviceTag& tag) {
    Json json = Json::object();
    json["link"] = tag.link;
    // An empty path or serial is written as null rather than left out, so both keys are present in
    // every tag.
    json["path"] = tag.path.empty() ? Json(nullptr) : Json(tag.path);
    json["serial"] = tag.serial.empty() ? Json(nullptr) : Json(tag.serial);
    return json;
}

const char* StateName(RowState state) {
    switch (state) {
        case RowState::Waiting:
            return "waiting";
        case RowState::Connecting:
            return "connecting";
        case RowState::Erasing:
            return "erasing";
        case RowState::Programming:
            return "programming";
        case RowState::Verifying:
            return "verifying";
        case RowState::Done:
            return "done";
        case RowState::Failed:
            return "failed";
    }
    // Reached only by a value outside the enum. The switch has no default, so a compiler can warn
    // when a new state is not handled.
    return "failed";
}

// A link that does not parse also gives nothing, so Run would treat it as a fixture and hand it to
// the runner like any other.
std::optional<WatchIds> WatchedIds(const std::string& link) {
    std::string error;
    const std::optional<LinkTarget> target = ParseLinkUri(link, &error);
    if (!target || target->kind != LINK_USB_HID || target->usbPath || target->usbSerial) {
        return std::nullopt;
    }
    return WatchIds{static_cast<std::uint16_t>(target->vendorId),
                    static_cast<std::uint16_t>(target->productId)};
}

// Duplicates are found while the links are read, but a pinned device can clash with a watch that
// comes later in the list, so that check waits until all links are known. `error` is written only
// when the result is false, and must not be null.
bool CheckStationLinks(const std::vector<std::string>& links, std::string* error) {
    std::map<std::string, std::string> fixtures;              // key -> the link that named it first
    std::set<std::string> watched;                            // ids watched
    // A list rather than a map, because several pinned devices may share the same ids.
    std::vector<std::pair<std::string, std::string>> pinned;  // ids -> a USB fixture's link
    for (const std::string& link : links) {
        std::string why;
        const std::optional<LinkTarget> target = ParseLinkUri(link, &why);
        if (!target) {
            *error = Concat({"--link ", link, ": ", why});
            return false;
        }
        const std::string key = FixtureKey(*target);
        if (const auto seen = fixtures.find(key); seen != fixtures.end()) {
            *error =
                Concat({"--link ", seen->second, " and --link ", link, " name the same fixture (",
                        key, "): it would be flashed twice at once"});
            return false;
        }
        fixtures.emplace(key, link);
        if (target->kind == LINK_USB_HID) {
            const std::string ids = IdsText(target->vendorId, target->productId);
            if (target->usbPath || target->usbSerial) {
                pinned.emplace_back(ids, link);
            } else {
                watched.insert(ids);
            }
        }
    }
    // The keys cannot show this clash: usb:0012:0ABC has the key "usb 0012:0ABC (watched)", while
    // the same ids with :path=X have "usb 0012:0ABC path x". Comparing the ids alone finds it.
    for (const auto& [ids, link] : pinned) {
        if (watched.count(ids) != 0) {
            *error = Concat({"--link ", link, " names a device that the watch for USB ", ids,
                             " flashes too: give one or the other"});
            return false;
        }
    }
    return true;
}

std::string PathLink(const WatchIds& ids, const std::string& path) {
    // "usb:", two four-digit halves, the colon and the terminator take 14 bytes. The 16-bit ids
    // cannot print wider than that.
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "usb:%04X:%04X", static_cast<unsigned>(ids.vendorId),
                  static_cast<unsigned>(ids.productId));
    return std::string(prefix) + ":path=" + path;
}

// The first test that matches decides, so the order matters. A run killed for its time-out or
// after the grace may also be marked as signalled; those cases come before the crash test so that
// the station's own kill is not told as a crash.
void Classify(const RunEnd& end, double timeoutSeconds, Row& row) {
    const auto fail = [&row](FlashResult outcome, std::string error) {
        row.state = RowState::Failed;
        row.outcome = CauseOf(outcome);
        row.exitCode = OutcomeOf(outcome).code;
        row.error = std::move(error);
    };
    const std::string said = end.errorText.empty() ? "" : ": " + end.errorText;
    if (!end.started) {
        fail(FlashResult::NOT_STARTED, "the flash could not be started" + said);
        return;
    }
    if (end.timedOut) {
        fail(FlashResult::TIMEOUT, "the flash was still running after the time-out of " +
                                       TimeText(timeoutSeconds) + " and was killed");
        return;
    }
    if (end.stopped) {
        fail(FlashResult::STOPPED,
             "the flash did not end in the grace after it was asked to stop, "
             "and was killed");
        return;
    }
    // Asked to stop while it was still starting, before its own handler was
    // in place: the stop's own signal ended it, not a fault of its own.
    if (end.signalled && end.askedToStop && end.exitCode == SIGTERM) {
        fail(FlashResult::INTERRUPTED,
             "the flash was stopped as it was starting, before it could stop in order");
        return;
    }
    if (end.signalled) {
        fail(FlashResult::CRASHED,
             "the flash's process crashed (" + platform::SignalName(end.exitCode) + ")" + said);
        return;
    }
    if (!end.result) {
        fail(FlashResult::CRASHED, "the flash's process ended with code " +
                                       std::to_string(end.exitCode) + " and no result" + said);
        return;
    }
    const Json& result = *end.result;
    // Read before success or failure is decided, so a failed row also keeps word of where its
    // record went.
    row.recorded = result.value("recorded", std::string());
    const std::optional<FlashResult> named = ResultNamed(result.value("outcome", std::string()));
    // Flashed, but its record waits in the spool: the unit is good, and the
    // records' trouble is told apart.
    const bool flashedNotRecorded =
        end.exitCode == EXIT_NOT_RECORDED && (!named || OutcomeOf(*named).ok);
    // The exit code alone says that the record was not stored. Filling in "spooled" makes
    // RecordWaits true, which is what Summarise counts.
    if (flashedNotRecorded && row.recorded.empty()) {
        row.recorded = "spooled";
    }
    if ((end.exitCode == EXIT_OK && result.value("ok", false)) || flashedNotRecorded) {
        // Without a usable success name, the row's history decides: eraseAt is set only by an
        // "erase" event, so a run that erased counts as verified and one that never did as
        // unchanged.
        const FlashResult outcome =
            named && OutcomeOf(*named).ok
                ? *named
                : (row.eraseAt ? FlashResult::VERIFIED : FlashResult::UNCHANGED);
        row.state = RowState::Done;
        // Zero even when the child ended with EXIT_NOT_RECORDED; the waiting record reaches the
        // station's exit code through row.recorded in Summarise.
        row.exitCode = EXIT_OK;
        row.outcome = CauseOf(outcome);
        // The child's own rate replaces the one OnLine worked out; without it the row's figure
        // stays.
        row.rate = result.value("rate", row.rate);
        return;
    }
    std::string error = result.value("error", std::string());
    if (error.empty()) {
        error = "the flash failed with code " + std::to_string(end.exitCode);
    }
    // The process's code is the truth; a code of 0 beside a failed result
    // is a fault of the child, no success.
    if (end.exitCode == EXIT_OK) {
        fail(FlashResult::CRASHED, error);
        return;
    }
    // A failure named by the child is more exact than its exit code, so it is preferred. A success
    // name beside a failing code is ignored and the code is translated instead.
    fail(named && !OutcomeOf(*named).ok ? *named
                                        : ResultOfCode(static_cast<ExitCode>(end.exitCode), false),
         error);
}

Station::Station(StationOptions options, FlashRunner& runner, StationView& view, StationHooks hooks,
                 double timeoutSeconds)
    : m_options(std::move(options)),
      m_runner(runner),
      m_view(view),
      m_hooks(std::move(hooks)),
      m_timeoutSeconds(timeoutSeconds) {
    if (m_options.links.empty()) {
        // No links means watching USB, so m_options.links is not empty from here on.
        m_options.links.emplace_back("usb");
    }
    for (const std::string& link : m_options.links) {
        if (const std::optional<WatchIds> ids = WatchedIds(link)) {
            // Only watching links are kept here. With fixtures alone m_watched stays empty, which
            // turns off scans and notices and lets Finishing end the station once its rows are
            // done.
            m_watched.push_back(*ids);
        }
    }
}

Station::~Station() {
    // The notification was registered on the window, so it is taken down before the window.
    if (m_notification != platform::NO_HID_NOTIFICATION) {
        platform::Hid().UnregisterNotification(m_notification);
    }
    if (m_window != platform::NO_WINDOW) {
        platform::UnregisterWindow(m_window);
    }
    // Each run reports its end into the queue before it is gone.
    for (auto& [id, run] : m_runs) {
        // All runs are asked to stop before any is waited for, so their graces overlap instead of
        // adding up.
        run->Stop();
    }
    // Destroying a run waits until its end is reported. Doing it in the destructor's body means
    // Ended and the queue still work at that moment; the reports themselves are no longer handled.
    m_runs.clear();
}

void Station::Line(int id, Json&& line) {
    {
        std::lock_guard guard(m_lock);
        m_reports.push_back(Report{id, std::move(line), std::nullopt, std::nullopt});
    }
    // Notified after the lock is released, so that the woken thread does not at once block on it.
    m_arrived.notify_one();
}

void Station::Ended(int id, RunEnd&& end) {
    {
        std::lock_guard guard(m_lock);
        m_reports.push_back(Report{id, std::nullopt, std::move(end), std::nullopt});
    }
    m_arrived.notify_one();
}

void Station::Deliver(platform::WindowMessage&& message) {
    {
        std::lock_guard guard(m_lock);
        // Row ids start at 1, so 0 belongs to no row; Handle looks at the notice before it looks
        // up an id.
        m_reports.push_back(Report{0, std::nullopt, std::nullopt, std::move(message)});
    }
    m_arrived.notify_one();
}

// The pointer is good only until a row is added or erased, since m_rows is a vector.
Row* Station::Find(int id) {
    for (Row& row : m_rows) {
        if (row.id == id) {
            return &row;
        }
    }
    return nullptr;
}

int Station::Running() const {
    return static_cast<int>(m_runs.size());
}

// The push may move every row, so no Row reference or pointer may be held across this call. The
// view is told after the row is stored, so it sees the station's own copy.
void Station::Add(const DeviceTag& device) {
    Row row;
    row.id = m_nextId++;
    row.device = device;
    m_rows.push_back(row);
    m_view.Found(m_rows.back());
}

// Every watched interface present that has no row since it last arrived.
void Station::Scan() {
    if (m_watched.empty()) {
        return;
    }
    // Taken before the bus is listed, so the scan interval runs from start to start.
    m_lastScan = m_hooks.seconds();
    std::vector<platform::HidInterfaceInfo> present = platform::Hid().Enumerate();
    for (const platform::HidInterfaceInfo& info : present) {
        for (const WatchIds& ids : m_watched) {
            if (info.vendorId != ids.vendorId || info.productId != ids.productId) {
                continue;
            }
            const std::string key = Lower(info.path);
            if (m_known.count(key) != 0) {
                break;
            }
            // Must come before Add, which gives the row this same number and then advances it:
            // with m_nextId at 4, the path maps to 4, the row gets id 4 and the next id is 5.
            m_known[key] = m_nextId;
            Add(DeviceTag{PathLink(ids, info.path), info.path, info.serial});
            // One row per interface, even when two watches select it.
            break;
        }
    }
    // Without notices, a device that is gone from the list has been
    // unplugged: the next time it is there, it is another device.
    if (m_notification == platform::NO_HID_NOTIFICATION) {
        // The keys are collected first because Forget erases from m_known, which would invalidate
        // the iterator of a loop over it.
        std::vector<std::string> gone;
        for (const auto& known : m_known) {
            const std::string& key = known.first;
            const bool there = std::any_of(present.begin(), present.end(), [&](const auto& info) {
                return Lower(info.path) == key;
            });
            if (!there) {
                gone.push_back(key);
            }
        }
        for (const std::string& key : gone) {
            Forget(key);
        }
    }
    // Counted last, so a watcher that sees the number rise knows the new rows are already in
    // place. Calls that return early for lack of a watch are not counted.
    ++m_scans;
}

// An unplugged device is forgotten: flashed again when it comes back. One
// still waiting for its turn leaves the table; a running flash ends on its
// own, with the cause its child sees.
void Station::Forget(const std::string& path) {
    const auto known = m_known.find(Lower(path));
    if (known == m_known.end()) {
        return;
    }
    // Copied out because the erase below invalidates the iterator.
    const int id = known->second;
    m_known.erase(known);
    const auto waiting = std::find_if(m_rows.begin(), m_rows.end(), [id](const Row& row) {
        return row.id == id && row.state == RowState::Waiting && !row.startedAt;
    });
    if (waiting != m_rows.end()) {
        // The view is told first, while the row still exists. An erased row never reaches the
        // summary.
        m_view.Removed(*waiting);
        m_rows.erase(waiting);
    } else if (const Row* row = Find(id)) {
        // A row that was started, whether running or ended, stays in the table and still counts.
        m_view.Removed(*row);
    }
}

bool Station::MayStart() const {
    if (m_draining) {
        return false;
    }
    // m_runs holds a run until its end is handled, so with a cap of 2 a third device waits until
    // one of the two ends has gone through Handle.
    if (m_options.parallel > 0 && Running() >= static_cast<int>(m_options.parallel)) {
        return false;
    }
    // Counts starts, including those that failed to launch, so --count limits attempts, not
    // successes. Zero means no limit.
    return m_options.count == 0 || m_started < static_cast<int>(m_options.count);
}

void Station::StartWaiting() {
    for (Row& row : m_rows) {
        // Asked again for each row, because every start uses up some of both caps. Rows are in the
        // order they were found, so the earliest waiting device goes first.
        if (!MayStart()) {
            return;
        }
        if (row.state != RowState::Waiting || row.startedAt) {
            continue;
        }
        row.startedAt = m_hooks.seconds();
        row.startedUtc = records::UtcNow();
        row.attemptId = m_hooks.newAttemptId ? m_hooks.newAttemptId() : std::string();
        row.state = RowState::Connecting;
        ++m_started;
        // The child may report before its run is stored in m_runs. That is harmless, because
        // reports only enter the queue and are handled later on this thread.
        std::unique_ptr<FlashRun> run = m_runner.Start(row.id, row.device, row.attemptId, *this);
        m_view.Started(row);
        if (run) {
            m_runs[row.id] = std::move(run);
        } else {
            // Without a run nobody will report an end, so one is made here; the row then closes
            // through the same path as any other.
            RunEnd end;
            end.started = false;
            OnEnd(row, std::move(end));
        }
    }
}

// Each event moves the row to the step that follows it: "file" leads to erasing, "erase" to
// programming. The final state is not set here, not even by "result"; it waits for the run's end.
// Unknown events change nothing but still reach the view.
void Station::OnLine(Row& row, const Json& line) {
    const std::string event = line.value("event", std::string());
    if (event == "file") {
        row.state = RowState::Erasing;
    } else if (event == "erase") {
        row.state = RowState::Programming;
        // Starts the clock for the rate, and later tells Classify that the device was really
        // erased.
        row.eraseAt = m_hooks.seconds();
    } else if (event == "progress") {
        row.bytes = line.value("bytes", row.bytes);
        row.totalBytes = line.value("total_bytes", row.totalBytes);
        if (row.eraseAt) {
            const double seconds = m_hooks.seconds() - *row.eraseAt;
            // An average since the erase, not a momentary speed: 65536 bytes after 2 seconds give
            // 32768. The guard avoids dividing by zero when no time has passed.
            row.rate = seconds > 0 ? static_cast<double>(row.bytes) / seconds : 0;
        }
        // The total must be known, or 0 of 0 bytes would already count as complete.
        if (row.totalBytes > 0 && row.bytes >= row.totalBytes) {
            row.state = RowState::Verifying;
        }
    } else if (event == "verify") {
        row.state = RowState::Verifying;
    } else if (event == "result") {
        row.bytes = line.value("bytes", row.bytes);
    }
    m_view.ChildLine(row, line);
}

void Station::OnEnd(Row& row, RunEnd&& end) {
    row.endedAt = m_hooks.seconds();
    Classify(end, m_timeoutSeconds, row);
    // Failures count too, so --count is reached after that many ends of either kind.
    ++m_finished;
    // Runs after Classify, so the hook sees the final state, outcome and exit code.
    if (m_hooks.ended) {
        m_hooks.ended(row);
    }
    m_view.Finished(row);
}

// A device the station was given, or found, and never started: it counts,
// as failed, so that a stop never hides a unit left unflashed.
void Station::NeverStarted(Row& row) {
    // Setting endedAt is what brings the row into the summary. startedAt stays empty and
    // m_finished is not raised, as no attempt took place.
    row.endedAt = m_hooks.seconds();
    row.state = RowState::Failed;
    row.outcome = records::ResultName(FlashResult::NOT_STARTED);
    row.exitCode = OutcomeOf(FlashResult::NOT_STARTED).code;
    row.error = "never flashed: the station was stopped before its turn";
    if (m_hooks.ended) {
        m_hooks.ended(row);
    }
    m_view.Finished(row);
}

void Station::Handle(Report&& report) {
    if (report.notice) {
        const platform::WindowMessage& notice = *report.notice;
        if (notice.message != platform::WM_DEVICECHANGE || !notice.device) {
            return;
        }
        if (notice.wParam == platform::DBT_DEVICEREMOVECOMPLETE) {
            Forget(notice.device->name);
        } else if (notice.wParam == platform::DBT_DEVICEARRIVAL) {
            // An arrival triggers a full scan instead of using the notice's own name, because a
            // row also needs the ids and the serial from the listing.
            Scan();
        }
        return;
    }
    Row* row = Find(report.id);
    // Reports for a row that is no longer there are dropped.
    if (row == nullptr) {
        return;
    }
    if (report.line) {
        OnLine(*row, *report.line);
    }
    if (report.end) {
        // The run has reported all it will: let it go.
        const auto run = m_runs.find(report.id);
        std::unique_ptr<FlashRun> done;
        if (run != m_runs.end()) {
            // Taken out of the map first, so that Running no longer counts it. The run is
            // destroyed at the end of this block; its end is already reported, so there is none
            // left to wait for.
            done = std::move(run->second);
            m_runs.erase(run);
        }
        OnEnd(*row, std::move(*report.end));
    }
}

// Fixtures end once each is done; watching, only --count or Ctrl-C ends it.
bool Station::Finishing() const {
    // Tested first, so neither --count nor a stop ends the loop while a child is still running.
    if (Running() > 0) {
        return false;
    }
    if (m_draining) {
        return true;
    }
    // Compares ends, not starts: with --count 3, the third start closes MayStart, but the loop
    // goes on until the third end is handled.
    if (m_options.count > 0 && m_finished >= static_cast<int>(m_options.count)) {
        return true;
    }
    if (!m_watched.empty()) {
        return false;
    }
    return std::none_of(m_rows.begin(), m_rows.end(), [](const Row& row) { return row.Active(); });
}

Summary Station::Run() {
    // Notices are set up before the first scan, so a device that arrives between the two is still
    // announced.
    if (!m_watched.empty()) {
        m_window = platform::RegisterWindow(*this);
        m_notification = platform::Hid().RegisterNotification(m_window);
    }
    for (const std::string& link : m_options.links) {
        if (!WatchedIds(link)) {
            Add(DeviceTag{link, "", ""});
        }
    }
    Scan();
    for (;;) {
        // The two tests below are separate, so a count that jumps from 0 to 2 within one pass both
        // drains and stops.
        const unsigned stops = m_hooks.stopRequests();
        if (stops >= 1 && !m_draining) {
            m_draining = true;
            m_view.Note(
                "Ctrl-C: the running flashes finish, no new one starts; Ctrl-C again "
                "stops them");
        }
        if (stops >= 2 && !m_killed) {
            m_killed = true;
            m_view.Note(
                "stopping the running flashes: each records how far it got, and is killed if "
                "it has not ended within " +
                TimeText(STOP_GRACE_SECONDS));
            for (auto& [id, run] : m_runs) {
                // Stop only asks; the run stays in m_runs and the loop continues until its end
                // arrives in the queue.
                run->Stop();
            }
        }
        // Comes before Finishing, so that fixtures added above are started and not mistaken for
        // work left over, and so that a freed place is filled in the next pass.
        StartWaiting();
        if (Finishing()) {
            break;
        }
        if (!m_watched.empty() && m_hooks.seconds() - m_lastScan >= kScanSeconds) {
            Scan();
        }
        std::deque<Report> reports;
        {
            std::unique_lock lock(m_lock);
            // Stop requests do not wake this wait, so the 100 ms limit bounds how long a Ctrl-C
            // goes unnoticed while idle. The predicate covers reports that came in before the wait
            // began.
            m_arrived.wait_for(lock, std::chrono::milliseconds(100),
                               [this] { return !m_reports.empty(); });
            // Takes the whole batch and leaves the queue empty, so reports are handled without the
            // lock and runners are not held up by the view or the hooks.
            reports.swap(m_reports);
        }
        for (Report& report : reports) {
            Handle(std::move(report));
        }
        m_view.Tick(m_rows);
        // Raised after the batch is handled and the view is told, so a higher count means those
        // changes have been seen.
        ++m_passes;
    }
    // Stopped: what was given or found and never got its turn is told and
    // recorded. An end at --count leaves the rest for another run.
    for (Row& row : m_rows) {
        if (m_draining && row.state == RowState::Waiting && !row.startedAt) {
            NeverStarted(row);
        }
    }
    Summary summary = Summarise();
    m_view.End(m_rows, summary);
    return summary;
}

Summary Station::Summarise() const {
    Summary summary;
    const Row* worst = nullptr;
    int worstSeverity = 0;
    for (const Row& row : m_rows) {
        // Rows without an end, such as devices still waiting when --count was reached, are left
        // out of every figure.
        if (!row.endedAt) {
            continue;
        }
        ++summary.started;
        if (row.Ok()) {
            ++(row.outcome == "unchanged" ? summary.unchanged : summary.flashed);
            summary.notRecorded += row.RecordWaits() ? 1 : 0;
            continue;
        }
        ++summary.failed;
        ++summary.causes[row.outcome];
        const std::optional<FlashResult> outcome = ResultNamed(row.outcome);
        // A name that ResultNamed does not know still gets a rank, one above a record that was not
        // stored.
        const int severity = outcome ? OutcomeOf(*outcome).severity : NOT_RECORDED_SEVERITY + 1;
        // By severity, never by which ended first: a verification failure
        // is never hidden behind another device's lesser trouble.
        if (worst == nullptr || severity > worstSeverity) {
            worst = &row;
            worstSeverity = severity;
        }
    }
    if (worst != nullptr) {
        // A failure's code takes precedence over waiting records, which are reported only when
        // nothing failed.
        summary.exitCode = worst->exitCode;
        std::string causes;
        for (const auto& [cause, count] : summary.causes) {
            // The map is sorted by name, so the text does not depend on the order of the failures:
            // one "a" and two "b" give "1 a, 2 b".
            causes += (causes.empty() ? "" : ", ") + std::to_string(count) + " " + cause;
        }
        summary.error = std::to_string(summary.failed) + " of " + std::to_string(summary.started) +
                        " devices failed (" + causes + "); the worst: " +
                        (worst->device.path.empty() ? worst->device.link : worst->device.path) +
                        ": " + worst->error;
    } else if (summary.notRecorded > 0) {
        summary.exitCode = EXIT_NOT_RECORDED;
        summary.error = std::to_string(summary.notRecorded) +
                        " flashed devices' records were not stored: they wait in the spool "
                        "(quillon-cli records spool)";
    }
    return summary;
}

}  // namespace quillon::cli::station
