#include "cli/station/station.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "cli/exit_codes.h"
#include "platform/process.h"

namespace quillon::cli::station {
namespace {

// How often the bus is listed again besides the notices: where notices
// cannot be had, this is how devices are found at all.
constexpr double kScanSeconds = 1.0;

std::string Lower(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

std::optional<std::uint16_t> Hex16(std::string_view text) {
    std::uint16_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (text.size() != 4 || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

const char* CauseOfCode(int code) {
    switch (code) {
        case EXIT_VERIFY_FAILED:
            return "verify_failed";
        case EXIT_BAD_INPUT:
            return "bad_input";
        case EXIT_LINK_FAILED:
            return "link_failed";
        case EXIT_NO_REPLY:
            return "no_reply";
        case EXIT_DEVICE_LOST:
            return "device_lost";
        case EXIT_NOT_RECORDED:
            return "not_recorded";
        default:
            return "failed";
    }
}

std::string TimeText(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%g s", seconds);
    return text;
}

}  // namespace

Json TagJson(const DeviceTag& tag) {
    Json json = Json::object();
    json["link"] = tag.link;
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
    return "failed";
}

std::optional<WatchIds> WatchedIds(const std::string& link) {
    if (link == "usb") {
        return WatchIds{0x04D8, 0x003C};
    }
    if (link.size() != 13 || link.compare(0, 4, "usb:") != 0 || link[8] != ':') {
        return std::nullopt;
    }
    const std::optional<std::uint16_t> vendor = Hex16(std::string_view(link).substr(4, 4));
    const std::optional<std::uint16_t> product = Hex16(std::string_view(link).substr(9, 4));
    if (!vendor || !product) {
        return std::nullopt;
    }
    return WatchIds{*vendor, *product};
}

std::string PathLink(const WatchIds& ids, const std::string& path) {
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "usb:%04X:%04X", static_cast<unsigned>(ids.vendorId),
                  static_cast<unsigned>(ids.productId));
    return std::string(prefix) + ":path=" + path;
}

void Classify(const RunEnd& end, double timeoutSeconds, Row& row) {
    const auto fail = [&row](const char* outcome, int code, std::string error) {
        row.state = RowState::Failed;
        row.outcome = outcome;
        row.exitCode = code;
        row.error = std::move(error);
    };
    const std::string said = end.errorText.empty() ? "" : ": " + end.errorText;
    if (!end.started) {
        fail("not_started", EXIT_CHILD_FAILED, "the flash could not be started" + said);
        return;
    }
    if (end.timedOut) {
        fail("timeout", EXIT_CHILD_FAILED,
             "the flash was still running after the time-out of " + TimeText(timeoutSeconds) +
                 " and was stopped");
        return;
    }
    if (end.stopped) {
        fail("stopped", EXIT_CHILD_FAILED, "the flash was stopped by a second Ctrl-C");
        return;
    }
    if (end.signalled) {
        fail("crashed", EXIT_CHILD_FAILED,
             "the flash's process crashed (" + platform::SignalName(end.exitCode) + ")" + said);
        return;
    }
    if (!end.result) {
        fail("no_result", EXIT_CHILD_FAILED,
             "the flash's process ended with code " + std::to_string(end.exitCode) +
                 " and no result" + said);
        return;
    }
    const Json& result = *end.result;
    if (end.exitCode == EXIT_OK && result.value("ok", false)) {
        row.state = RowState::Done;
        row.exitCode = EXIT_OK;
        row.outcome = row.eraseAt ? "verified" : "unchanged";
        row.rate = result.value("rate", row.rate);
        return;
    }
    std::string error = result.value("error", std::string());
    if (error.empty()) {
        error = "the flash failed with code " + std::to_string(end.exitCode);
    }
    // The process's code is the truth; a code of 0 beside a failed result
    // is a fault of the child, no success.
    const int code = end.exitCode != EXIT_OK ? end.exitCode : EXIT_CHILD_FAILED;
    fail(CauseOfCode(code), code, error);
}

Station::Station(StationOptions options, FlashRunner& runner, StationView& view, StationHooks hooks,
                 double timeoutSeconds)
    : m_options(std::move(options)),
      m_runner(runner),
      m_view(view),
      m_hooks(std::move(hooks)),
      m_timeoutSeconds(timeoutSeconds) {
    if (m_options.links.empty()) {
        m_options.links.emplace_back("usb");
    }
    for (const std::string& link : m_options.links) {
        if (const std::optional<WatchIds> ids = WatchedIds(link)) {
            m_watched.push_back(*ids);
        }
    }
}

Station::~Station() {
    if (m_notification != platform::NO_HID_NOTIFICATION) {
        platform::Hid().UnregisterNotification(m_notification);
    }
    if (m_window != platform::NO_WINDOW) {
        platform::UnregisterWindow(m_window);
    }
    // Each run reports its end into the queue before it is gone.
    for (auto& [id, run] : m_runs) {
        run->Stop();
    }
    m_runs.clear();
}

void Station::Line(int id, Json&& line) {
    {
        std::lock_guard guard(m_lock);
        m_reports.push_back(Report{id, std::move(line), std::nullopt, std::nullopt});
    }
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
        m_reports.push_back(Report{0, std::nullopt, std::nullopt, std::move(message)});
    }
    m_arrived.notify_one();
}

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
            m_known[key] = m_nextId;
            Add(DeviceTag{PathLink(ids, info.path), info.path, info.serial});
            break;
        }
    }
    // Without notices, a device that is gone from the list has been
    // unplugged: the next time it is there, it is another device.
    if (m_notification == platform::NO_HID_NOTIFICATION) {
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
    const int id = known->second;
    m_known.erase(known);
    const auto waiting = std::find_if(m_rows.begin(), m_rows.end(), [id](const Row& row) {
        return row.id == id && row.state == RowState::Waiting && !row.startedAt;
    });
    if (waiting != m_rows.end()) {
        m_view.Removed(*waiting);
        m_rows.erase(waiting);
    } else if (const Row* row = Find(id)) {
        m_view.Removed(*row);
    }
}

bool Station::MayStart() const {
    if (m_draining) {
        return false;
    }
    if (m_options.parallel > 0 && Running() >= static_cast<int>(m_options.parallel)) {
        return false;
    }
    return m_options.count == 0 || m_started < static_cast<int>(m_options.count);
}

void Station::StartWaiting() {
    for (Row& row : m_rows) {
        if (!MayStart()) {
            return;
        }
        if (row.state != RowState::Waiting || row.startedAt) {
            continue;
        }
        row.startedAt = m_hooks.seconds();
        row.state = RowState::Connecting;
        ++m_started;
        std::unique_ptr<FlashRun> run = m_runner.Start(row.id, row.device, *this);
        m_view.Started(row);
        if (run) {
            m_runs[row.id] = std::move(run);
        } else {
            RunEnd end;
            end.started = false;
            OnEnd(row, std::move(end));
        }
    }
}

void Station::OnLine(Row& row, const Json& line) {
    const std::string event = line.value("event", std::string());
    if (event == "file") {
        row.state = RowState::Erasing;
    } else if (event == "erase") {
        row.state = RowState::Programming;
        row.eraseAt = m_hooks.seconds();
    } else if (event == "progress") {
        row.bytes = line.value("bytes", row.bytes);
        row.totalBytes = line.value("total_bytes", row.totalBytes);
        if (row.eraseAt) {
            const double seconds = m_hooks.seconds() - *row.eraseAt;
            row.rate = seconds > 0 ? static_cast<double>(row.bytes) / seconds : 0;
        }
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
    ++m_finished;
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
            Scan();
        }
        return;
    }
    Row* row = Find(report.id);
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
            done = std::move(run->second);
            m_runs.erase(run);
        }
        OnEnd(*row, std::move(*report.end));
    }
}

// Fixtures end once each is done; watching, only --count or Ctrl-C ends it.
bool Station::Finishing() const {
    if (Running() > 0) {
        return false;
    }
    if (m_draining) {
        return true;
    }
    if (m_options.count > 0 && m_finished >= static_cast<int>(m_options.count)) {
        return true;
    }
    if (!m_watched.empty()) {
        return false;
    }
    return std::none_of(m_rows.begin(), m_rows.end(), [](const Row& row) { return row.Active(); });
}

Summary Station::Run() {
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
        const unsigned stops = m_hooks.stopRequests();
        if (stops >= 1 && !m_draining) {
            m_draining = true;
            m_view.Note(
                "Ctrl-C: the running flashes finish, no new one starts; Ctrl-C again "
                "stops them");
        }
        if (stops >= 2 && !m_killed) {
            m_killed = true;
            m_view.Note("Ctrl-C again: stopping the running flashes");
            for (auto& [id, run] : m_runs) {
                run->Stop();
            }
        }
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
            m_arrived.wait_for(lock, std::chrono::milliseconds(100),
                               [this] { return !m_reports.empty(); });
            reports.swap(m_reports);
        }
        for (Report& report : reports) {
            Handle(std::move(report));
        }
        m_view.Tick(m_rows);
        ++m_passes;
    }
    Summary summary = Summarise();
    m_view.End(m_rows, summary);
    return summary;
}

Summary Station::Summarise() const {
    Summary summary;
    for (const Row& row : m_rows) {
        if (!row.startedAt) {
            continue;
        }
        ++summary.started;
        if (row.outcome == "verified") {
            ++summary.flashed;
        } else if (row.outcome == "unchanged") {
            ++summary.unchanged;
        } else {
            ++summary.failed;
            ++summary.causes[row.outcome];
        }
    }
    // The first to fail in time gives the code.
    const Row* first = nullptr;
    for (const Row& row : m_rows) {
        if (row.state == RowState::Failed && (first == nullptr || *row.endedAt < *first->endedAt)) {
            first = &row;
        }
    }
    if (first != nullptr) {
        summary.exitCode = first->exitCode;
        std::string causes;
        for (const auto& [cause, count] : summary.causes) {
            causes += (causes.empty() ? "" : ", ") + std::to_string(count) + " " + cause;
        }
        summary.error = std::to_string(summary.failed) + " of " + std::to_string(summary.started) +
                        " flashes failed (" + causes + "); the first: " +
                        (first->device.path.empty() ? first->device.link : first->device.path) +
                        ": " + first->error;
    }
    return summary;
}

}  // namespace quillon::cli::station
