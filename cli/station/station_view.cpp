#include "cli/station/station_view.h"

#include <algorithm>

#include "cli/terminal_front_end.h"
#include "platform/utf8.h"

namespace quillon::cli::station {
namespace {

// Rows past this many are left off the top of the table, finished first,
// so that a long day's station keeps a table that fits a screen.
constexpr std::size_t kTableRows = 20;
constexpr double kRedrawSeconds = 0.1;
constexpr std::size_t kDeviceWidth = 24;

// The end of a long path says which device it is; its start is the same
// for all.
std::string Fit(const std::string& text, std::size_t width) {
    if (text.size() <= width) {
        return text;
    }
    return "..." + text.substr(text.size() - (width - 3));
}

std::string Seconds(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", seconds);
    return text;
}

// A flashed unit whose record waits in the spool is good: marked, and
// explained under the table, rather than shown as failed.
constexpr const char* kSpoolMark = "*";
constexpr const char* kSpoolNote = "* flashed; its record waits in the spool";

std::string ResultText(const Row& row) {
    if (row.outcome.empty()) {
        return "-";
    }
    return row.Ok() && row.RecordWaits() ? row.outcome + kSpoolMark : row.outcome;
}

}  // namespace

std::string HeaderText() {
    char text[160];
    std::snprintf(text, sizeof text, "%-24s %-12s %-11s %4s %11s %-13s %8s", "DEVICE", "SERIAL",
                  "STATE", "%", "RATE", "RESULT", "TIME");
    return text;
}

std::string RowText(const Row& row, double now) {
    const std::string device = row.device.path.empty() ? row.device.link : row.device.path;
    std::string percent = "-";
    if (row.totalBytes > 0) {
        percent =
            std::to_string(std::min<std::uint64_t>(100, row.bytes * 100 / row.totalBytes)) + "%";
    } else if (row.state == RowState::Done) {
        percent = "100%";
    }
    const std::string rate = row.rate > 0 ? RateText(row.rate) : "-";
    std::string time = "-";
    if (row.startedAt) {
        time = Seconds((row.endedAt ? *row.endedAt : now) - *row.startedAt);
    }
    char text[256];
    std::snprintf(text, sizeof text, "%-24s %-12s %-11s %4s %11s %-13s %8s",
                  Fit(device, kDeviceWidth).c_str(),
                  Fit(row.device.serial.empty() ? "-" : row.device.serial, 12).c_str(),
                  StateName(row.state), percent.c_str(), rate.c_str(), ResultText(row).c_str(),
                  time.c_str());
    return text;
}

std::string SummaryText(const Summary& summary) {
    std::string text = std::to_string(summary.flashed) + " flashed, " +
                       std::to_string(summary.unchanged) + " unchanged, " +
                       std::to_string(summary.failed) + " failed";
    if (!summary.causes.empty()) {
        std::string causes;
        for (const auto& [cause, count] : summary.causes) {
            causes += (causes.empty() ? "" : ", ") + std::to_string(count) + " " + cause;
        }
        text += " (" + causes + ")";
    }
    if (summary.notRecorded > 0) {
        text += "; " + std::to_string(summary.notRecorded) +
                (summary.notRecorded == 1 ? " record waits" : " records wait") + " in the spool";
    }
    return text;
}

void LineView::Finished(const Row& row) {
    std::string line = RowText(row, row.endedAt.value_or(0));
    while (!line.empty() && line.back() == ' ') {
        line.pop_back();
    }
    if (!row.Ok()) {
        line += "  " + row.error;
    } else if (row.RecordWaits()) {
        line += "  record waits in the spool";
    }
    platform::Print(m_out, "%s\n", line.c_str());
}

namespace {

void NoteOnStderr(const std::string& text) {
    platform::Print(stderr, "station: %s\n", text.c_str());
}

}  // namespace

void LineView::Note(const std::string& text) {
    NoteOnStderr(text);
}

void TableView::Note(const std::string& text) {
    m_note = "station: " + text;
    m_lastDraw = -1;  // shown at the next tick
}

void TableView::Tick(const std::vector<Row>& rows) {
    const double now = m_seconds();
    if (m_lastDraw >= 0 && now - m_lastDraw < kRedrawSeconds) {
        return;
    }
    m_lastDraw = now;
    Draw(rows);
}

void TableView::End(const std::vector<Row>& rows, const Summary&) {
    Draw(rows);
}

void TableView::Draw(const std::vector<Row>& rows) {
    std::vector<const Row*> shown;
    shown.reserve(rows.size());
    for (const Row& row : rows) {
        shown.push_back(&row);
    }
    // Finished rows leave the top first; running ones stay whatever it takes.
    for (auto it = shown.begin(); shown.size() > kTableRows && it != shown.end();) {
        it = (*it)->Active() ? it + 1 : shown.erase(it);
    }
    std::string frame;
    if (m_drawn > 0) {
        frame += "\x1b[" + std::to_string(m_drawn) + "F";  // to the first line drawn
    }
    const double now = m_seconds();
    frame += HeaderText() + "\x1b[K\n";
    for (const Row* row : shown) {
        frame += RowText(*row, now) + "\x1b[K\n";
    }
    const bool spooled = std::any_of(
        shown.begin(), shown.end(), [](const Row* row) { return row->Ok() && row->RecordWaits(); });
    if (spooled) {
        frame += std::string(kSpoolNote) + "\x1b[K\n";
    }
    if (!m_note.empty()) {
        frame += m_note + "\x1b[K\n";
    }
    // Rows that left the table since: wipe what they showed.
    const std::size_t lines = shown.size() + 1 + (spooled ? 1 : 0) + (m_note.empty() ? 0 : 1);
    for (std::size_t i = lines; i < m_drawn; ++i) {
        frame += "\x1b[K\n";
    }
    if (m_drawn > lines) {
        frame += "\x1b[" + std::to_string(m_drawn - lines) + "F";
    }
    m_drawn = lines;
    platform::WriteText(m_out, frame.c_str());
}

void JsonView::Note(const std::string& text) {
    NoteOnStderr(text);
}

void JsonView::Found(const Row& row) {
    m_json.Write("found", {{"device", TagJson(row.device)}});
}

void JsonView::Started(const Row& row) {
    m_json.Write("started", {{"device", TagJson(row.device)}});
}

void JsonView::ChildLine(const Row& row, const Json& line) {
    const std::string event = line.value("event", std::string());
    if (event.empty() || line.value("schema", 0) != JSON_SCHEMA) {
        return;
    }
    // The station's own clock, so that the stream's t never goes back; the
    // child's fields otherwise as it wrote them.
    Json fields = Json::object();
    for (const auto& [key, value] : line.items()) {
        if (key != "schema" && key != "event" && key != "t" && key != "device") {
            fields[key] = value;
        }
    }
    fields["device"] = TagJson(row.device);
    m_json.Write(event, fields);
}

void JsonView::Finished(const Row& row) {
    Json fields = Json::object();
    fields["device"] = TagJson(row.device);
    fields["ok"] = row.Ok();
    fields["exit_code"] = row.exitCode;
    fields["outcome"] = row.outcome;
    if (!row.recorded.empty()) {
        fields["recorded"] = row.recorded;
    }
    if (!row.Ok()) {
        fields["error"] = row.error;
    }
    m_json.Write("finished", fields);
}

void JsonView::Removed(const Row& row) {
    m_json.Write("removed", {{"device", TagJson(row.device)}});
}

}  // namespace quillon::cli::station
