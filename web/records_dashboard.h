#pragma once
// The records dashboard: a read-only page over a record store. GET / (the
// page), its script and style, and two questions, each answered with the
// very JSON Lines that quillon-cli prints for it:
//   GET /api/records?FILTERS  `quillon-cli --json records --latest N FILTERS`
//   GET /api/summary?FILTERS  `quillon-cli --json records summary --by G FILTERS`
// A parameter is the command's option without its dashes (serial, since,
// until, result, unit-serial, unit, host, batch, fixture, sha256, find; and
// latest, 1 to 1000, default 1000, or by, default day), read and checked as
// the command line reads it. No route takes a POST: nothing here changes a
// record.

#include <functional>
#include <optional>
#include <string>

#include "records/flash_record.h"
#include "web/http_server.h"
#include "web/web_module.h"

namespace quillon::web {

// Reads the parameters of /api/records (`summary` false) or /api/summary.
// An empty value is no filter, as a form's empty field is. Nothing, with the
// reason in *error, for a parameter unknown, given twice, or not of its form.
std::optional<RecordsQuery> ParseRecordsQuery(const httplib::Params& params, bool summary,
                                              std::string* error);

class RecordsDashboard {
  public:
    explicit RecordsDashboard(DashboardOptions options);
    RecordsDashboard(const RecordsDashboard&) = delete;
    RecordsDashboard& operator=(const RecordsDashboard&) = delete;

    bool Start(std::string* error);
    int Port() const { return m_server.Port(); }
    void Stop() { m_server.Stop(); }

  private:
    using Handler = HttpServer::Handler;
    // Every route, behind the check of the name it is asked for under.
    void Route(const char* path, Handler handler);
    void Ask(const httplib::Request& req, httplib::Response& res, bool summary) const;

    DashboardOptions m_options;
    HttpServer m_server;  // last: its threads end before the rest goes
};

}  // namespace quillon::web
