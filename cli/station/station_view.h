#pragma once
// What the station shows: a live table redrawn in place on a terminal, one
// line per finished device otherwise, or JSON Lines (every child's lines
// tagged with its device, and the station's own).

#include <array>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "cli/json_lines.h"
#include "cli/station/station.h"

namespace quillon::cli::station {

// The table's columns, from the left.
enum class Column : std::size_t { Device, Serial, State, Percent, Rate, Result, Time };
inline constexpr std::size_t COLUMN_COUNT = 7;

// How many terminal columns each of the table's takes; 0 leaves it out.
struct TableLayout {
    std::array<std::size_t, COLUMN_COUNT> widths{};
    std::size_t operator[](Column column) const {
        return widths.at(static_cast<std::size_t>(column));
    }
    std::size_t& operator[](Column column) { return widths.at(static_cast<std::size_t>(column)); }
    // Of a whole line, with the spaces between the columns.
    std::size_t LineWidth() const;
};
// Every column whole: the lines on a pipe or in a file, which nothing wraps.
TableLayout FullLayout();
// As much of the table as lines of at most `width` columns hold.
TableLayout LayoutFor(std::size_t width);

// One row of the table, without its line end or the spaces after it.
std::string RowText(const Row& row, double now, const TableLayout& layout = FullLayout());
std::string HeaderText(const TableLayout& layout = FullLayout());
// "2 flashed, 1 unchanged, 1 failed (1 no_reply)"
std::string SummaryText(const Summary& summary);

class LineView : public StationView {
  public:
    explicit LineView(std::FILE* out) : m_out(out) {}
    void Finished(const Row& row) override;
    void Note(const std::string& text) override;

  private:
    std::FILE* m_out;
};

class TableView : public StationView {
  public:
    // `columns` is asked at each drawing, so that a resized terminal is
    // followed.
    TableView(std::FILE* out, std::function<double()> seconds, std::function<std::size_t()> columns)
        : m_out(out), m_seconds(std::move(seconds)), m_columns(std::move(columns)) {}
    void Tick(const std::vector<Row>& rows) override;
    void End(const std::vector<Row>& rows, const Summary&) override;
    // Shown under the table: a line printed elsewhere would throw off the
    // redrawing in place.
    void Note(const std::string& text) override;

  private:
    void Draw(const std::vector<Row>& rows);
    std::FILE* m_out;
    std::function<double()> m_seconds;
    std::function<std::size_t()> m_columns;
    std::string m_note;
    std::size_t m_drawn = 0;  // lines of the last drawing, to go back over
    double m_lastDraw = -1;
};

class JsonView : public StationView {
  public:
    explicit JsonView(JsonLines& json) : m_json(json) {}
    void Found(const Row& row) override;
    void Started(const Row& row) override;
    void ChildLine(const Row& row, const Json& line) override;
    void Finished(const Row& row) override;
    void Removed(const Row& row) override;
    void Note(const std::string& text) override;  // on stderr: stdout is JSON only

  private:
    JsonLines& m_json;
};

}  // namespace quillon::cli::station
