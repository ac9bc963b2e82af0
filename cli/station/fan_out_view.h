#pragma once
// Two views of one station: the operator's table or lines, and the JSON
// stream its web page follows, told the same things in the same order.

#include <string>
#include <vector>

#include "cli/station/station.h"

namespace quillon::cli::station {

class FanOutView : public StationView {
  public:
    FanOutView(StationView& first, StationView& second) : m_views{&first, &second} {}

    void Found(const Row& row) override {
        for (StationView* view : m_views) {
            view->Found(row);
        }
    }
    void Started(const Row& row) override {
        for (StationView* view : m_views) {
            view->Started(row);
        }
    }
    void ChildLine(const Row& row, const Json& line) override {
        for (StationView* view : m_views) {
            view->ChildLine(row, line);
        }
    }
    void Finished(const Row& row) override {
        for (StationView* view : m_views) {
            view->Finished(row);
        }
    }
    void Removed(const Row& row) override {
        for (StationView* view : m_views) {
            view->Removed(row);
        }
    }
    void Tick(const std::vector<Row>& rows) override {
        for (StationView* view : m_views) {
            view->Tick(rows);
        }
    }
    void End(const std::vector<Row>& rows, const Summary& summary) override {
        for (StationView* view : m_views) {
            view->End(rows, summary);
        }
    }
    // Said once: the operator's view says it; the stream's would say it
    // again on stderr.
    void Note(const std::string& text) override { m_views[0]->Note(text); }

  private:
    StationView* m_views[2];
};

}  // namespace quillon::cli::station
