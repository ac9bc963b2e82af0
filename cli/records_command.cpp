// quillon-cli records: what a record store keeps, for people and scripts.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "cli/commands.h"
#include "cli/json_lines.h"
#include "platform/utf8.h"
#include "records/columns.h"
#include "records/flash_record.h"
#include "records/record_json.h"
#include "records/record_time.h"

namespace quillon::cli {
namespace {

// A value as it stands after "key=": quoted when it holds a space, a quote
// or nothing, so that a serial of any text reads back as it is.
std::string Field(const std::string& text) {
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

std::string Hex(std::uint32_t value, int digits) {
    char text[16];
    (void)std::snprintf(text, sizeof text, "0x%0*X", digits, static_cast<unsigned>(value));
    return text;
}

std::string RecordLine(const records::FlashRecord& r) {
    std::string line = r.startedAt + " " + records::ResultName(r.result) +
                       " exit=" + std::to_string(r.exitCode) + " file=" + Field(r.filePath);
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
    char figures[96];
    (void)std::snprintf(figures, sizeof figures, " bytes=%llu requests=%llu resends=%llu %.2fs",
                        static_cast<unsigned long long>(r.bytes),
                        static_cast<unsigned long long>(r.requests),
                        static_cast<unsigned long long>(r.resends), r.durationSeconds);
    line += figures + std::string(" host=") + Field(r.host);
    // Added after the fields an earlier version printed, for the scripts
    // that read them by place.
    if (r.erased) {
        line += std::string(" erased=") + (*r.erased ? "yes" : "no");
    }
    if (r.cause) {
        line += " cause=" + Field(*r.cause);
    }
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

// The URL and a filter as given on the command line, checked, with its
// times read and "failed" made a flag; false, having said why (exit code in
// *code), when they will not do.
bool PrepareFilter(const std::string& url, records::RecordFilter& filter, JsonLines* json,
                   ExitCode* code) {
    std::string error;
    if (!records::CheckRecordUrl(url, &error)) {
        *code = Fail(json, EXIT_BAD_INPUT, "--record: " + error);
        return false;
    }
    for (auto [name, time] : {std::pair{"--since", &filter.since}, {"--until", &filter.until}}) {
        if (*time) {
            *time = records::ParseUtcTime(**time, &error);
            if (!*time) {
                *code = Fail(json, EXIT_BAD_INPUT, std::string(name) + ": " + error);
                return false;
            }
        }
    }
    if (filter.result == "failed") {
        filter.result.reset();
        filter.failed = true;
    } else if (filter.result && !records::ParseResult(*filter.result)) {
        *code = Fail(json, EXIT_BAD_INPUT,
                     "--result: '" + *filter.result +
                         "' is no outcome: verified, unchanged, verify_failed, refused, "
                         "link_failed, no_reply, device_lost, interrupted, timeout, crashed, "
                         "stopped, not_started, started, or failed (every one but verified and "
                         "unchanged)");
        return false;
    }
    return true;
}

// The records a filter given on the command line passes; nothing, having
// said why (exit code in *code), when there are none to give.
std::optional<std::vector<records::FlashRecord>> ListRecords(const std::string& url,
                                                             records::RecordFilter filter,
                                                             JsonLines* json, ExitCode* code) {
    if (!PrepareFilter(url, filter, json, code)) {
        return std::nullopt;
    }
    std::string error;
    const std::unique_ptr<records::RecordStore> store =
        records::OpenRecordStore(url, records::StoreAccess::READ, &error);
    std::optional<std::vector<records::FlashRecord>> rows;
    if (!store || !(rows = store->List(filter, &error))) {
        *code = Fail(json, EXIT_NOT_RECORDED, error);
    }
    return rows;
}

// One CSV field: quoted, its quotes doubled, when it holds a comma, a
// quote, a line end or a space at either end.
std::string CsvField(const records::ColumnValue& value) {
    std::string text;
    if (const std::string* s = std::get_if<std::string>(&value)) {
        text = *s;
    } else if (const std::int64_t* n = std::get_if<std::int64_t>(&value)) {
        text = std::to_string(*n);
    } else if (const double* d = std::get_if<double>(&value)) {
        char number[32];
        (void)std::snprintf(number, sizeof number, "%.6f", *d);
        text = number;
    }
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
    const std::optional<std::vector<records::FlashRecord>> rows =
        ListRecords(url, std::move(filter), json, &code);
    if (!rows) {
        return code;
    }
    for (const records::FlashRecord& row : *rows) {
        if (json != nullptr) {
            json->Write("record", records::RecordToJson(row));
        } else {
            platform::Print(out, "%s\n", RecordLine(row).c_str());
        }
    }
    std::fflush(out);
    return EXIT_OK;
}

ExitCode RunRecordsSummary(const std::string& url, records::RecordFilter filter,
                           const std::string& by, std::FILE* out, JsonLines* json) {
    const std::pair<const char*, records::SummaryBy> groupings[] = {
        {"day", records::SummaryBy::DAY},     {"hour", records::SummaryBy::HOUR},
        {"file", records::SummaryBy::FILE},   {"host", records::SummaryBy::HOST},
        {"batch", records::SummaryBy::BATCH}, {"fixture", records::SummaryBy::FIXTURE}};
    std::optional<records::SummaryBy> grouping;
    for (const auto& [name, value] : groupings) {
        if (by == name) {
            grouping = value;
        }
    }
    if (!grouping) {
        return Fail(json, EXIT_BAD_INPUT,
                    "--by " + by + ": group by day, hour, file, host, batch or fixture");
    }
    ExitCode code = EXIT_OK;
    if (!PrepareFilter(url, filter, json, &code)) {
        return code;
    }
    std::string error;
    const std::unique_ptr<records::RecordStore> store =
        records::OpenRecordStore(url, records::StoreAccess::READ, &error);
    std::optional<std::vector<records::SummaryRow>> rows;
    if (!store || !(rows = store->Summarize(filter, *grouping, &error))) {
        return Fail(json, EXIT_NOT_RECORDED, error);
    }
    for (const records::SummaryRow& r : *rows) {
        const double yield =
            r.units == 0 ? 0.0
                         : 100.0 * static_cast<double>(r.firstPass) / static_cast<double>(r.units);
        if (json != nullptr) {
            Json failures = Json::object();
            for (const auto& [outcome, count] : r.failures) {
                failures[outcome] = count;
            }
            Json line = {{"by", by},
                         {"group", r.group},
                         {"attempts", r.attempts},
                         {"units", r.units},
                         {"units_verified", r.unitsVerified},
                         {"first_pass", r.firstPass},
                         {"first_pass_yield", std::round(yield * 10) / 10},
                         {"median_seconds", r.medianSeconds ? Json(*r.medianSeconds) : Json()},
                         {"failures", failures}};
            if (*grouping == records::SummaryBy::FILE) {
                line["file"] = r.label;
            }
            json->Write("summary", line);
            continue;
        }
        std::string text = (r.group.empty() ? std::string("-") : r.group);
        if (*grouping == records::SummaryBy::FILE) {
            text.resize(std::min<std::size_t>(text.size(), 12));
            text += " " + Field(r.label);
        }
        char figures[160];
        (void)std::snprintf(figures, sizeof figures,
                            " attempts=%llu units=%llu verified=%llu first_pass=%llu "
                            "yield=%.1f%%",
                            static_cast<unsigned long long>(r.attempts),
                            static_cast<unsigned long long>(r.units),
                            static_cast<unsigned long long>(r.unitsVerified),
                            static_cast<unsigned long long>(r.firstPass), yield);
        text += figures;
        if (r.medianSeconds) {
            (void)std::snprintf(figures, sizeof figures, " median=%.2fs", *r.medianSeconds);
            text += figures;
        }
        for (const auto& [outcome, count] : r.failures) {
            text += " " + outcome + "=" + std::to_string(count);
        }
        platform::Print(out, "%s\n", text.c_str());
    }
    return EXIT_OK;
}

ExitCode RunRecordsExport(const std::string& url, records::RecordFilter filter, std::FILE* out) {
    ExitCode code = EXIT_OK;
    const std::optional<std::vector<records::FlashRecord>> rows =
        ListRecords(url, std::move(filter), nullptr, &code);
    if (!rows) {
        return code;
    }
    std::string table;
    for (const records::Column& column : records::RECORD_COLUMNS) {
        table += std::string(table.empty() ? "" : ",") + column.name;
    }
    table += "\r\n";
    for (const records::FlashRecord& row : *rows) {
        std::string line;
        for (const records::ColumnValue& value : records::RecordValues(row)) {
            line += (line.empty() ? "" : ",") + CsvField(value);
        }
        table += line + "\r\n";
    }
    platform::WriteText(out, table);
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
    const std::unique_ptr<records::RecordStore> store = records::OpenRecordStore(
        url, start ? records::StoreAccess::WRITE : records::StoreAccess::READ, &error);
    if (!store) {
        return Fail(json, EXIT_NOT_RECORDED, error);
    }
    if (start && !store->StartCounter(name, *start, &error)) {
        return Fail(json, EXIT_BAD_INPUT, error);
    }
    const std::optional<std::uint64_t> next = store->NextNumber(name, &error);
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
