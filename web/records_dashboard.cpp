/*
 * Answers two questions about stored records over HTTP and serves the page that asks them. The
 * constructor registers the routes through Route, which puts a Host check in front of each
 * handler, so Start has only to open the server. An API request then runs through Ask:
 * ParseRecordsQuery turns its parameters into a query, and the options' callbacks supply the
 * lines, either an answer or a refusal. Ask only reads m_options, so several HTTP threads can be
 * in it at once.
 */
#include "web/records_dashboard.h"

#include <charconv>
#include <string_view>
#include <utility>

#include "web/embedded_files.h"

namespace quillon::web {
namespace {

constexpr const char* kLinesType = "application/x-ndjson; charset=utf-8";

// The filters both questions take, by their command-line names.
struct TextParameter {
    const char* name;
    // A pointer to member lets one loop fill whichever field a name stands for. A new row here is
    // enough for the parser to take the name and for Names to list it.
    std::optional<std::string> records::RecordFilter::*field;
};
constexpr TextParameter kFilters[] = {
    {"serial", &records::RecordFilter::serial},
    {"since", &records::RecordFilter::since},
    {"until", &records::RecordFilter::until},
    {"result", &records::RecordFilter::result},
    {"unit-serial", &records::RecordFilter::unitSerial},
    {"unit", &records::RecordFilter::unitText},
    {"host", &records::RecordFilter::host},
    {"batch", &records::RecordFilter::batch},
    {"fixture", &records::RecordFilter::fixture},
    {"sha256", &records::RecordFilter::fileSha256},
    {"find", &records::RecordFilter::find},
};

std::string Names(bool summary) {
    std::string names;
    for (const TextParameter& p : kFilters) {
        names += std::string(p.name) + ", ";
    }
    return names + (summary ? "by" : "latest");
}

// A listen address that only this machine reaches.
bool LoopbackOnly(const std::string& address) {
    return address == "localhost" || IsLoopbackAddress(address);
}

}  // namespace

std::optional<RecordsQuery> ParseRecordsQuery(const httplib::Params& params, bool summary,
                                              std::string* error) {
    RecordsQuery query;
    std::optional<std::string> latest;
    std::optional<std::string> by;
    for (const auto& [name, value] : params) {
        // Params is a multimap, so a repeated name shows up as several entries. Counting comes
        // before the value is looked at: "unit=&unit=A" is refused although one value is empty.
        if (params.count(name) > 1) {
            *error = name + ": given more than once";
            return std::nullopt;
        }
        std::optional<std::string>* into = nullptr;
        for (const TextParameter& p : kFilters) {
            if (name == p.name) {
                into = &(query.filter.*p.field);
            }
        }
        // "by" on a listing, or "latest" on a summary, matches nothing and is refused below as
        // unknown.
        if (into == nullptr && name == (summary ? "by" : "latest")) {
            into = summary ? &by : &latest;
        }
        if (into == nullptr) {
            *error = "no parameter '" + name + "' here: " + Names(summary);
            return std::nullopt;
        }
        // Tested only once the name is known, so an unknown name is refused even with an empty
        // value, and "latest=" keeps the default.
        if (!value.empty()) {
            *into = value;
        }
    }
    query.filter.latest = MOST_LISTED;
    if (latest) {
        std::uint64_t count = 0;
        const char* end = latest->data() + latest->size();
        const auto [stop, failed] = std::from_chars(latest->data(), end, count);
        // from_chars stops at the first character that is no digit: "10x" gives 10 with stop at
        // the x, so it is refused. "0" and "1001" fail the range, and a number beyond 64 bits sets
        // failed.
        if (failed != std::errc() || stop != end || count < 1 || count > MOST_LISTED) {
            *error =
                "latest: '" + *latest + "' is not a count from 1 to " + std::to_string(MOST_LISTED);
            return std::nullopt;
        }
        query.filter.latest = count;
    }
    if (summary) {
        query.filter.latest.reset();
        query.by = records::ParseSummaryBy(by.value_or("day"));
        // The message reads *by, which is set here only because the default "day" is a grouping
        // that ParseSummaryBy must keep accepting.
        if (!query.by) {
            *error = "by: '" + *by + "': group by day, hour, file, host, batch or fixture";
            return std::nullopt;
        }
    }
    // Runs last, on the filter with its final limit. An empty string means that it was accepted.
    if (std::string problem = records::PrepareFilter(query.filter, ""); !problem.empty()) {
        *error = std::move(problem);
        return std::nullopt;
    }
    return query;
}

// m_options is declared before m_server and so is built first; the server's limits are read from
// it, not from the moved-from parameter.
RecordsDashboard::RecordsDashboard(DashboardOptions options)
    : m_options(std::move(options)), m_server(m_options.limits) {
    for (const auto& [path, name] : {std::pair{"/", "records.html"},
                                     {"/records.js", "records.js"},
                                     {"/records.css", "records.css"}}) {
        const EmbeddedFile* file = FindEmbedded(name);
        if (file != nullptr) {
            // The handler keeps the pointer, so the embedded file must outlive the server; its
            // bytes are copied for each answer.
            Route(path, [file](const httplib::Request&, httplib::Response& res) {
                res.set_content(std::string(file->Bytes()), file->contentType);
            });
        }
    }
    Route("/api/records",
          [this](const httplib::Request& req, httplib::Response& res) { Ask(req, res, false); });
    Route("/api/summary",
          [this](const httplib::Request& req, httplib::Response& res) { Ask(req, res, true); });
}

bool RecordsDashboard::Start(std::string* error) {
    return m_server.Start(m_options.address, m_options.port, error);
}

void RecordsDashboard::Route(const char* path, Handler handler) {
    // Listening on loopback, a page asked for under any other name may be a
    // site that rebinds its name to 127.0.0.1 to read the records.
    const bool loopback = LoopbackOnly(m_options.address);
    m_server.Get(path, [loopback, handler = std::move(handler)](const httplib::Request& req,
                                                                httplib::Response& res) {
        if (loopback && !IsLoopbackHost(req.get_header_value("Host"))) {
            res.status = 403;
            res.set_content("this dashboard answers to 127.0.0.1 and localhost only\n",
                            "text/plain; charset=utf-8");
            return;
        }
        handler(req, res);
    });
}

void RecordsDashboard::Ask(const httplib::Request& req, httplib::Response& res,
                           bool summary) const {
    std::string error;
    const std::optional<RecordsQuery> query = ParseRecordsQuery(req.params, summary, &error);
    if (!query) {
        res.status = 400;
        res.set_content(m_options.refusal(error), kLinesType);
        return;
    }
    // Holds this HTTP thread until the callback returns. Its lines are sent whatever the status,
    // so a 400 or 503 also carries its reason in the body.
    const QueryAnswer answer = m_options.answer(*query);
    res.status = answer.kind == AnswerKind::ANSWERED  ? 200
                 : answer.kind == AnswerKind::REFUSED ? 400
                                                      : 503;
    res.set_content(answer.lines, kLinesType);
}

}  // namespace quillon::web
