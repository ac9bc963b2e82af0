// quillon-cli records: what a record store keeps, for people and scripts.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "cli/commands.h"
#include "cli/json_lines.h"
#include "platform/stop_signal.h"
#include "platform/utf8.h"
#include "records/columns.h"
#include "records/flash_record.h"
#include "records/record_json.h"
#include "web/web_address.h"
#include "web/web_module.h"

namespace quillon::cli {
namespace {

// How often a dashboard's run looks for a stop signal.
constexpr std::chrono::milliseconds kStopPoll{100};

// A value as it stands after "key=": quoted when it holds a space, a quote
// or nothing, so that a serial of any text reads back as it is.
std::string Field(const std::string& text) {
    // A backslash forces quotes too, since it is the escape character inside them. The text a b"c
    // comes out as "a b\"c", and an empty text as a bare pair of quotes, so the key never stands
    // without a value.
    if (!text.empty() && text.find_first_of(" \t\"\\") == std::string::npos) {
        return text;
    }
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
        }
        quoted += c;
    }
    return quoted + "\"";
}

// The digits are a minimum, padded with zeros: 0x1200 gives 0x00001200 with 8 and 0x1200 with 1.
// The longest text, 0x and eight digits with the closing null, takes 11 of the 16 bytes.
std::string Hex(std::uint32_t value, int digits) {
    char text[16];
    (void)std::snprintf(text, sizeof text, "0x%0*X", digits, static_cast<unsigned>(value));
    return text;
}

// An unset field is left out together with its key, so a missing key means not known, while a key
// with empty quotes means known to be empty.
std::string RecordLine(const records::FlashRecord& r) {
    std::string line = r.startedAt + " " + records::ResultName(r.result) +
                       " exit=" + std::to_string(r.exitCode) + " file=" + Field(r.filePath);
    // The checksum is shown with the range it covers, so all three values must be there. A start
    // of 0x08004000 and a length of 0x1200 print as range=0x08004000+0x1200.
    if (r.fileCrc && r.rangeStart && r.rangeLength) {
        line += " crc=" + CrcHex(*r.fileCrc) + " range=" + Hex(*r.rangeStart, 8) + "+" +
                Hex(*r.rangeLength, 1);
    }
    if (r.deviceCrc) {
        line += " device_crc=" + CrcHex(*r.deviceCrc);
    }
    if (r.deviceSerial) {
        line += " serial=" + Field(*r.deviceSerial);
    }
    if (r.devicePath) {
        line += " path=" + Field(*r.devicePath);
    }
    line += " link=" + Field(r.link);
    if (r.bootloaderVersion) {
        line += " bootloader=" + Field(*r.bootloaderVersion);
    }
    // snprintf keeps to the buffer's size, so figures too long for it would be cut short, not
    // written past its end.
    char figures[96];
    (void)std::snprintf(figures, sizeof figures, " bytes=%llu requests=%llu resends=%llu %.2fs",
                        static_cast<unsigned long long>(r.bytes),
                        static_cast<unsigned long long>(r.requests),
                        static_cast<unsigned long long>(r.resends), r.durationSeconds);
    // One side has to be a std::string, because two character pointers cannot be added.
    line += figures + std::string(" host=") + Field(r.host);
    // Added after the fields an earlier version printed, for the scripts
    // that read them by place.
    if (r.erased) {
        line += std::string(" erased=") + (*r.erased ? "yes" : "no");
    }
    if (r.cause) {
        line += " cause=" + Field(*r.cause);
    }
    // Holds pointers, so the optionals are not copied; below, *value is the optional and **value
    // its text. The order here is the order on the line, so a new field belongs at the end.
    const std::pair<const char*, const std::optional<std::string>*> unit[] = {
        {"unit_serial", &r.unitSerial},
        {"unit", &r.unitText},
        {"batch", &r.batch},
        {"fixture", &r.fixture}};
    for (const auto& [key, value] : unit) {
        if (*value) {
            line += std::string(" ") + key + "=" + Field(**value);
        }
    }
    return line;
}

// The URL and a filter as given on the command line, checked and made
// ready for the store; false, having said why (exit code in *code), when
// they will not do.
bool PrepareFilter(const std::string& url, records::RecordFilter& filter, JsonLines* json,
                   ExitCode* code) {
    std::string error;
    // Both checks run before a store is opened, so a wrong argument is told without waiting for a
    // connection.
    if (!records::CheckRecordUrl(url, &error)) {
        *code = Fail(json, EXIT_BAD_INPUT, "--record: " + error);
        return false;
    }
    // The namespace is needed: the plain name would mean this function. The filter is passed by
    // reference and may be changed, so callers must hand this same object on to the store.
    if (std::string problem = records::PrepareFilter(filter, "--"); !problem.empty()) {
        *code = Fail(json, EXIT_BAD_INPUT, problem);
        return false;
    }
    return true;
}

// The records a filter ready for the store passes; nothing, with the
// reason in *error, when the store could not give them.
std::optional<std::vector<records::FlashRecord>> ListRecords(const std::string& url,
                                                             const records::RecordFilter& filter,
                                                             std::string* error) {
    // The store is opened for this one call and closed on return. Whether opening or listing
    // fails, the reason ends up in the same *error.
    const std::unique_ptr<records::RecordStore> store =
        records::OpenRecordStore(url, records::StoreAccess::READ, error);
    return store ? store->List(filter, error) : std::nullopt;
}

std::optional<std::vector<records::SummaryRow>> SummarizeRecords(
    const std::string& url, const records::RecordFilter& filter, records::SummaryBy by,
    std::string* error) {
    const std::unique_ptr<records::RecordStore> store =
        records::OpenRecordStore(url, records::StoreAccess::READ, error);
    return store ? store->Summarize(filter, by, error) : std::nullopt;
}

// `records` and the dashboard's listings: one `record` event a record, or
// one line each on `out`.
void WriteRecords(const std::vector<records::FlashRecord>& rows, std::FILE* out, JsonLines* json) {
    // With json given, `out` is not touched and may be null, as it is when AnswerQuery calls; the
    // same holds for WriteSummary.
    for (const records::FlashRecord& row : rows) {
        if (json != nullptr) {
            json->Write("record", records::RecordToJson(row));
        } else {
            platform::Print(out, "%s\n", RecordLine(row).c_str());
        }
    }
}

std::string SummaryLine(const records::SummaryRow& r, records::SummaryBy by) {
    // A group without units shows a yield of 0.0 instead of dividing by zero. With 50 units of
    // which 47 passed at the first attempt it is 94.0%.
    const double yield =
        r.units == 0 ? 0.0
                     : 100.0 * static_cast<double>(r.firstPass) / static_cast<double>(r.units);
    // An empty group name becomes a dash, so that the line still begins with a word and the fields
    // after it keep their places.
    std::string text = (r.group.empty() ? std::string("-") : r.group);
    if (by == records::SummaryBy::FILE) {
        // The minimum matters: resize to a plain 12 would pad a shorter text, such as the dash,
        // with null characters.
        text.resize(std::min<std::size_t>(text.size(), 12));  // the digest's start
        text += " " + Field(r.label);
    }
    char figures[160];
    (void)std::snprintf(figures, sizeof figures,
                        " attempts=%llu units=%llu verified=%llu first_pass=%llu yield=%.1f%%",
                        static_cast<unsigned long long>(r.attempts),
                        static_cast<unsigned long long>(r.units),
                        static_cast<unsigned long long>(r.unitsVerified),
                        static_cast<unsigned long long>(r.firstPass), yield);
    text += figures;
    // The buffer can be used again because its first text is already copied into `text`. A group
    // without a median gets no median field.
    if (r.medianSeconds) {
        (void)std::snprintf(figures, sizeof figures, " median=%.2fs", *r.medianSeconds);
        text += figures;
    }
    for (const auto& [outcome, count] : r.failures) {
        text += " " + outcome + "=" + std::to_string(count);
    }
    return text;
}

// `records summary` and the dashboard's summaries: one `summary` event a
// group, or one line each on `out`.
void WriteSummary(const std::vector<records::SummaryRow>& rows, records::SummaryBy by,
                  std::FILE* out, JsonLines* json) {
    for (const records::SummaryRow& row : rows) {
        if (json != nullptr) {
            json->Write("summary", records::SummaryToJson(row, by));
        } else {
            platform::Print(out, "%s\n", SummaryLine(row, by).c_str());
        }
    }
}

// The lines `quillon-cli --json records ...` prints, into a string: the
// dashboard's answers are the command's own output.
class CapturedLines {
  public:
    // The tee keeps `this`, so the object must stay where it was built and not be copied or moved.
    // Each line gets its line end here.
    CapturedLines() {
        m_json.SetTee([this](std::string_view line) { (m_text += line) += '\n'; });
    }
    JsonLines& Json() { return m_json; }
    // Must be the last call and made once, since it moves the text out. The result line goes
    // through the tee like the events before it, so it closes the returned text.
    std::string Finish(ExitCode code, const std::string& error = {}) {
        if (!error.empty()) {
            m_json.SetError(error);
        }
        m_json.WriteResult("records", code);
        return std::move(m_text);
    }

  private:
    // Declared before m_json and so destroyed after it: the tee inside m_json writes to this
    // string.
    std::string m_text;
    JsonLines m_json{nullptr};
};

// Answers one dashboard question: a summary when the query names a grouping, a listing otherwise.
// The filter goes to the store as it comes, so it must already be prepared. Lines, error and store
// belong to this call, so answers share no state here.
web::QueryAnswer AnswerQuery(const std::string& url, const web::RecordsQuery& query) {
    CapturedLines lines;
    std::string error;
    bool answered = false;
    if (query.by) {
        const auto rows = SummarizeRecords(url, query.filter, *query.by, &error);
        // The outcome is kept in `answered` because `rows` ends with this block; the outer
        // parentheses mark the assignment as meant.
        if ((answered = rows.has_value())) {
            WriteSummary(*rows, *query.by, nullptr, &lines.Json());
        }
    } else {
        const auto rows = ListRecords(url, query.filter, &error);
        if ((answered = rows.has_value())) {
            WriteRecords(*rows, nullptr, &lines.Json());
        }
    }
    if (!answered) {
        // Even a failed question gets a full body: a result line with the error and
        // EXIT_NOT_RECORDED, the code the command itself gives for a store that cannot answer.
        return {web::AnswerKind::UNANSWERED, lines.Finish(EXIT_NOT_RECORDED, error)};
    }
    return {web::AnswerKind::ANSWERED, lines.Finish(EXIT_OK)};
}

// One CSV field: quoted, its quotes doubled, when it holds a comma, a
// quote, a line end or a space at either end.
std::string CsvField(const records::ColumnValue& value) {
    // A value that is no text, integer or double matches none of the branches and gives an empty
    // field.
    std::string text;
    if (const std::string* s = std::get_if<std::string>(&value)) {
        text = *s;
    } else if (const std::int64_t* n = std::get_if<std::int64_t>(&value)) {
        text = std::to_string(*n);
    } else if (const double* d = std::get_if<double>(&value)) {
        // Six decimals keep the microseconds to which a flash's duration is rounded; 1.5 is
        // written as 1.500000.
        char number[32];
        (void)std::snprintf(number, sizeof number, "%.6f", *d);
        text = number;
    }
    // The empty test has to come before front() and back(), which must not be called on an empty
    // string. The text a"b leaves this function as "a""b".
    if (text.find_first_of(",\"\r\n") == std::string::npos &&
        (text.empty() || (text.front() != ' ' && text.back() != ' '))) {
        return text;
    }
    std::string quoted = "\"";
    for (const char c : text) {
        quoted += c;
        if (c == '"') {
            quoted += '"';
        }
    }
    return quoted + "\"";
}

}  // namespace

ExitCode RunRecords(const std::string& url, records::RecordFilter filter, std::FILE* out,
                    JsonLines* json) {
    ExitCode code = EXIT_OK;
    if (!PrepareFilter(url, filter, json, &code)) {
        return code;
    }
    std::string error;
    const auto rows = ListRecords(url, filter, &error);
    // A missing list means the store failed; an empty one is a success that prints no records.
    if (!rows) {
        return Fail(json, EXIT_NOT_RECORDED, error);
    }
    WriteRecords(*rows, out, json);
    (void)std::fflush(out);
    return EXIT_OK;
}

ExitCode RunRecordsSummary(const std::string& url, records::RecordFilter filter,
                           const std::string& by, std::FILE* out, JsonLines* json) {
    // The grouping and --latest are checked ahead of PrepareFilter, so a mistake in either is told
    // before the URL is looked at.
    const std::optional<records::SummaryBy> grouping = records::ParseSummaryBy(by);
    if (!grouping) {
        return Fail(json, EXIT_BAD_INPUT,
                    "--by " + by + ": group by day, hour, file, host, batch or fixture");
    }
    if (filter.latest) {
        return Fail(json, EXIT_BAD_INPUT,
                    "--latest narrows a listing; a summary counts every record that passes");
    }
    ExitCode code = EXIT_OK;
    if (!PrepareFilter(url, filter, json, &code)) {
        return code;
    }
    std::string error;
    const auto rows = SummarizeRecords(url, filter, *grouping, &error);
    if (!rows) {
        return Fail(json, EXIT_NOT_RECORDED, error);
    }
    WriteSummary(*rows, *grouping, out, json);
    return EXIT_OK;
}

// The filter is taken by value because preparing it may change it. There is no JSON form here,
// hence the null given to PrepareFilter and Fail.
ExitCode RunRecordsExport(const std::string& url, records::RecordFilter filter, std::FILE* out) {
    ExitCode code = EXIT_OK;
    if (!PrepareFilter(url, filter, nullptr, &code)) {
        return code;
    }
    std::string error;
    const auto rows = ListRecords(url, filter, &error);
    if (!rows) {
        return Fail(nullptr, EXIT_NOT_RECORDED, error);
    }
    // The whole table is built in memory and written at the end, so a failure above leaves `out`
    // without a partial table.
    std::string table;
    // The names come from RECORD_COLUMNS and the values from RecordValues; the two must agree in
    // order and number, or values stand under the wrong heading.
    for (const records::Column& column : records::RECORD_COLUMNS) {
        table += std::string(table.empty() ? "" : ",") + column.name;
    }
    table += "\r\n";
    for (const records::FlashRecord& row : *rows) {
        std::string line;
        for (const records::ColumnValue& value : records::RecordValues(row)) {
            if (!line.empty()) {
                line += ',';
            }
            line += CsvField(value);
        }
        table += line + "\r\n";
    }
    platform::WriteText(out, table);
    return EXIT_OK;
}

ExitCode RunRecordsServe(const std::string& url, const std::string& http, std::FILE* err,
                         JsonLines* json) {
    std::string error;
    if (!records::CheckRecordUrl(url, &error)) {
        return Fail(json, EXIT_BAD_INPUT, "--record: " + error);
    }
    web::DashboardOptions options;
    if (!web::ParseListenAddress(http, options.address, options.port, &error)) {
        return Fail(json, EXIT_BAD_INPUT, "--http " + http + ": " + error);
    }
    const std::string address = options.address;
    const web::WebModule* pages = web::LoadWebModule(&error);
    if (pages == nullptr) {
        return Fail(json, EXIT_BAD_INPUT, "--http: " + error);
    }
    // A store that is not there is said at once, not at the page's first
    // question.
    if (!records::OpenRecordStore(url, records::StoreAccess::READ, &error)) {
        return Fail(json, EXIT_NOT_RECORDED, error);
    }
    options.answer = [url](const web::RecordsQuery& query) { return AnswerQuery(url, query); };
    options.refusal = [](const std::string& problem) {
        return CapturedLines().Finish(EXIT_BAD_INPUT, problem);
    };
    const std::atomic<bool>& stop = platform::CatchStopSignals();
    const std::unique_ptr<web::LiveDashboard> dashboard = pages->dashboard(std::move(options));
    if (!dashboard->Start(&error)) {
        return Fail(json, EXIT_BAD_INPUT, "--http " + http + ": " + error);
    }
    platform::Print(err, "records serve: dashboard of %s at %s (Ctrl-C ends it)\n",
                    records::RedactUrl(url).c_str(),
                    web::BrowserUrl(address, dashboard->Port()).c_str());
    while (!stop.load()) {
        std::this_thread::sleep_for(kStopPoll);
    }
    dashboard->Stop();
    platform::Print(err, "records serve: ended by %s\n", platform::LastStopName());
    return EXIT_OK;
}

ExitCode RunRecordsCounter(const std::string& url, const std::string& name,
                           const std::optional<std::uint64_t>& start, std::FILE* out,
                           JsonLines* json) {
    std::string error;
    if (!records::CheckRecordUrl(url, &error)) {
        return Fail(json, EXIT_BAD_INPUT, "--record: " + error);
    }
    if (const std::string problem = records::CounterNameProblem(name); !problem.empty()) {
        return Fail(json, EXIT_BAD_INPUT, "counter " + name + ": " + problem);
    }
    // Write access is asked for only when the counter is to be started; looking at one needs no
    // more than read access.
    const std::unique_ptr<records::RecordStore> store = records::OpenRecordStore(
        url, start ? records::StoreAccess::WRITE : records::StoreAccess::READ, &error);
    if (!store) {
        return Fail(json, EXIT_NOT_RECORDED, error);
    }
    // A start the store turns down counts as wrong input, unlike a store that could not be opened.
    if (start && !store->StartCounter(name, *start, &error)) {
        return Fail(json, EXIT_BAD_INPUT, error);
    }
    // Read back after a start as well, so the number shown is what the store holds and not the
    // argument repeated.
    const std::optional<std::uint64_t> next = store->NextNumber(name, &error);
    // Nothing can mean two things, told apart by the error text: empty when no such counter
    // exists, which is wrong input, and filled when the store failed. This relies on `error` being
    // empty up to here, as the earlier failures have all returned.
    if (!next) {
        return Fail(json, error.empty() ? EXIT_BAD_INPUT : EXIT_NOT_RECORDED,
                    error.empty()
                        ? "no counter named " + name + " in " + records::RedactUrl(url) +
                              ": start it with records " + "counter " + name + " --start N"
                        : error);
    }
    if (json != nullptr) {
        json->Write("counter", {{"name", name}, {"next", *next}});
    } else {
        platform::Print(out, "counter %s: next %llu\n", name.c_str(),
                        static_cast<unsigned long long>(*next));
    }
    return EXIT_OK;
}

}  // namespace quillon::cli
