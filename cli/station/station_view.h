#pragma once
// What the station shows: a live table redrawn in place on a terminal, one
// line per finished device otherwise, or JSON Lines (every child's lines
// tagged with its device, and the station's own).

#include <cstdio>
#include <string>
#include <vector>

#include "cli/json_lines.h"
#include "cli/station/station.h"

namespace quillon::cli::station {

// One row of the table, without its line end: device, serial, state,
// percent, rate, result, time.
std::string RowText(const Row& row, double now);
std::string HeaderText();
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
    TableView(std::FILE* out, std::function<double()> seconds)
        : m_out(out), m_seconds(std::move(seconds)) {}
    void Tick(const std::vector<Row>& rows) override;
    void End(const std::vector<Row>& rows, const Summary&) override;
    // Shown under the table: a line printed elsewhere would throw off the
    // redrawing in place.
    void Note(const std::string& text) override;

  private:
    void Draw(const std::vector<Row>& rows);
    std::FILE* m_out;
    std::function<double()> m_seconds;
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
