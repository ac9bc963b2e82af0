#include "cli/station/station_view.h"

#include <algorithm>

#include "cli/terminal_front_end.h"
#include "cli/terminal_text.h"
#include "platform/utf8.h"

namespace quillon::cli::station {
namespace {

// Rows past this many are left off the top of the table, finished first,
// so that a long day's station keeps a table that fits a screen.
constexpr std::size_t kTableRows = 20;
constexpr double kRedrawSeconds = 0.1;

struct ColumnLook {
    const char* title;
    std::size_t width;  // with nothing cut
    bool right;         // aligned right: numbers
    // The end of a long path says which device it is, its start being the
    // same for all; so does a serial number's.
    bool keepEnd;
};
constexpr std::array<ColumnLook, COLUMN_COUNT> kColumns = {{
    {"DEVICE", 24, false, true},
    {"SERIAL", 12, false, true},
    {"STATE", 11, false, false},
    {"%", 4, true, false},
    {"RATE", 11, true, false},
    {"RESULT", 13, false, false},
    {"TIME", 8, true, false},
}};

// How the table gives way on a narrower terminal, a step at a time until
// it fits: the rate goes first, which only says how the link is doing, then
// the time; the device is narrowed before the serial number goes, the
// result and the device again before the percent does, so that which
// device, in what state, with what result stays to the end. A device keeps
// the end of its name, which tells one from another. A width of 0 leaves
// the column out.
struct Narrowing {
    Column column;
    std::size_t width;
};
constexpr Narrowing kNarrowings[] = {
    {Column::Rate, 0},    {Column::Time, 0},   {Column::Device, 16},
    {Column::Serial, 0},  {Column::Result, 9}, {Column::Device, 12},
    {Column::Percent, 0}, {Column::Device, 8}, {Column::Result, 6},
};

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

// The cells laid out; every one is made printable first, as a serial number
// is whatever bytes the device holds.
std::string LineText(const std::array<std::string, COLUMN_COUNT>& cells,
                     const TableLayout& layout) {
    std::string line;
    for (std::size_t i = 0; i < COLUMN_COUNT; ++i) {
        const std::size_t width = layout.widths.at(i);
        if (width == 0) {
            continue;
        }
        const ColumnLook& look = kColumns.at(i);
        const std::string text = PrintableText(cells.at(i));
        if (!line.empty()) {
            line += ' ';
        }
        line += Padded(look.keepEnd ? KeepEnd(text, width) : text, width, look.right);
    }
    while (!line.empty() && line.back() == ' ') {
        line.pop_back();
    }
    return line;
}

}  // namespace

std::size_t TableLayout::LineWidth() const {
    std::size_t width = 0;
    std::size_t shown = 0;
    for (const std::size_t column : widths) {
        width += column;
        shown += column > 0 ? 1 : 0;
    }
    return shown > 0 ? width + shown - 1 : 0;
}

TableLayout FullLayout() {
    TableLayout layout;
    for (std::size_t i = 0; i < COLUMN_COUNT; ++i) {
        layout.widths.at(i) = kColumns.at(i).width;
    }
    return layout;
}

TableLayout LayoutFor(std::size_t width) {
    TableLayout layout = FullLayout();
    std::vector<Narrowing> narrowed;  // each column narrowed, and its width before
    for (const Narrowing& step : kNarrowings) {
        if (layout.LineWidth() <= width) {
            break;
        }
        const std::size_t before = layout[step.column];
        layout[step.column] = std::min(before, step.width);
        if (step.width > 0) {
            narrowed.push_back({step.column, before});
        }
    }
    // A step may free more room than the line needed: the columns it took
    // from get it back, the last one narrowed first.
    for (auto step = narrowed.rbegin(); step != narrowed.rend(); ++step) {
        const std::size_t used = layout.LineWidth();
        if (used >= width) {
            break;
        }
        layout[step->column] += std::min(width - used, step->width - layout[step->column]);
    }
    return layout;
}

std::string HeaderText(const TableLayout& layout) {
    std::array<std::string, COLUMN_COUNT> titles;
    for (std::size_t i = 0; i < COLUMN_COUNT; ++i) {
        titles.at(i) = kColumns.at(i).title;
    }
    return LineText(titles, layout);
}

std::string RowText(const Row& row, double now, const TableLayout& layout) {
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
    return LineText({device, row.device.serial.empty() ? "-" : row.device.serial,
                     StateName(row.state), percent, rate, ResultText(row), time},
                    layout);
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
    if (!row.Ok()) {
        line += "  " + PrintableText(row.error);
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
    // Going back over the last drawing counts on each line taking one line
    // of the screen: none may wrap. Nor may one fill the last column, which
    // leaves the cursor waiting to wrap, a state terminals take differently
    // (a Windows console may have moved on already; the erase after the line
    // takes its last letter on some).
    const std::size_t width = std::max<std::size_t>(m_columns(), 2) - 1;
    const TableLayout layout = LayoutFor(width);
    const double now = m_seconds();
    std::vector<std::string> lines;
    lines.push_back(HeaderText(layout));
    for (const Row* row : shown) {
        lines.push_back(RowText(*row, now, layout));
    }
    const bool spooled = std::any_of(
        shown.begin(), shown.end(), [](const Row* row) { return row->Ok() && row->RecordWaits(); });
    const auto addWrapped = [&](const std::string& text) {
        for (std::string& line : WrapText(PrintableText(text), width)) {
            lines.push_back(std::move(line));
        }
    };
    if (spooled) {
        addWrapped(kSpoolNote);
    }
    if (!m_note.empty()) {
        addWrapped(m_note);
    }
    std::string frame;
    if (m_drawn > 0) {
        frame += "\x1b[" + std::to_string(m_drawn) + "F";  // to the first line drawn
    }
    for (const std::string& line : lines) {
        // Narrower than the narrowest table, the lines are cut.
        frame += KeepStart(line, width) + "\x1b[K\n";
    }
    // Whatever the last drawing left below: rows that left the table since.
    frame += "\x1b[J";
    m_drawn = lines.size();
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
