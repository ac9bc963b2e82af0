#pragma once
// The records table, the same in every store: its columns in order, and a
// record as one value a column. The stores bind and read these values, so
// the table's layout exists once.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "records/flash_record.h"

namespace quillon::records {

inline constexpr const char* RECORDS_TABLE = "flash_records";

enum class ColumnType { TEXT, INTEGER, REAL, TIME };

struct Column {
    const char* name;
    ColumnType type;
    bool nullable;
};

inline constexpr std::array<Column, 31> RECORD_COLUMNS = {{
    {"id", ColumnType::TEXT, false},
    {"started_at", ColumnType::TIME, false},
    {"ended_at", ColumnType::TIME, false},
    {"host", ColumnType::TEXT, false},
    {"tool_version", ColumnType::TEXT, false},
    {"link", ColumnType::TEXT, false},
    {"device_path", ColumnType::TEXT, true},
    {"device_serial", ColumnType::TEXT, true},
    {"bootloader_version", ColumnType::TEXT, true},
    {"file_path", ColumnType::TEXT, false},
    {"file_size", ColumnType::INTEGER, true},
    {"file_sha256", ColumnType::TEXT, true},
    {"range_start", ColumnType::INTEGER, true},
    {"range_length", ColumnType::INTEGER, true},
    {"file_crc", ColumnType::INTEGER, true},
    {"device_crc", ColumnType::INTEGER, true},
    {"result", ColumnType::TEXT, false},
    {"exit_code", ColumnType::INTEGER, false},
    {"bytes", ColumnType::INTEGER, false},
    {"requests", ColumnType::INTEGER, false},
    {"resends", ColumnType::INTEGER, false},
    {"duration", ColumnType::REAL, false},
    // Layout 2.
    {"erased", ColumnType::INTEGER, true},
    {"cause", ColumnType::TEXT, true},
    // Layout 3.
    {"unit_serial", ColumnType::TEXT, true},
    {"unit_number", ColumnType::INTEGER, true},
    {"unit_counter", ColumnType::TEXT, true},
    {"unit_text", ColumnType::TEXT, true},
    {"batch", ColumnType::TEXT, true},
    {"fixture", ColumnType::TEXT, true},
    {"file_absolute_path", ColumnType::TEXT, true},
}};

// How many of the columns each layout has: each added its own at the end.
// Layout 0 is a store with no table yet.
inline constexpr std::array<std::size_t, RECORD_SCHEMA_VERSION + 1> LAYOUT_COLUMNS = {0, 22, 24,
                                                                                      31};
static_assert(LAYOUT_COLUMNS.back() == RECORD_COLUMNS.size());

// The indexes of layout 3: the columns a supervisor's question narrows by.
std::vector<std::string> UnitIndexSql();

// The counters that hand out unit numbers: a name and the next number.
inline constexpr const char* COUNTERS_TABLE = "quillon_counters";

// Null, an integer, a real or a text (also a time, in the records' form).
using ColumnValue = std::variant<std::monostate, std::int64_t, double, std::string>;

std::vector<ColumnValue> RecordValues(const FlashRecord& record);

// Nothing, with the reason in *error, for a row whose values do not fit a
// record (a wrong type, a number out of range).
std::optional<FlashRecord> RecordFromValues(const std::vector<ColumnValue>& values,
                                            std::string* error);

// The statement that stores a record: the attempt's end takes the place of
// its written-ahead start; anything else already there stays (in PostgreSQL
// it needs UPDATE on the table besides INSERT). `placeholder` is the
// store's mark for a numbered parameter: "$" or "?".
std::string UpsertSql(const char* placeholder);

// "id, started_at, ..."
std::string ColumnList();

// For a store of an earlier layout, opened to be read: the columns it lacks
// are selected as nulls, so its rows read as records all the same.
std::string ColumnList(int layout);

// " WHERE ..." for a filter, on a table of `layout` (a column it lacks is
// null there), with the filter's values as numbered parameters: `param(n,
// column)` writes the store's mark for parameter n of that column's type.
// Only the fields given are tested, so that the store's indexes serve them.
std::string FilterSql(int layout, const RecordFilter& filter,
                      const std::function<std::string(int, const Column&)>& param);
// The values of those parameters, in order.
std::vector<ColumnValue> FilterValues(const RecordFilter& filter);

// The listing's one statement: `columns` of the records that pass the
// filter, oldest first; or, for `latest`, the N latest, newest first.
std::string ListSql(int layout, const std::string& columns, const RecordFilter& filter,
                    const std::function<std::string(int, const Column&)>& param);
// The values of its parameters, in order: the filter's, then the limit.
std::vector<ColumnValue> ListValues(const RecordFilter& filter);

// The summary's one statement: `key` is the group's expression over the
// table's columns, the rest as for FilterSql. Its rows: kind 0, a group
// (group, label, attempts, units, units verified, first pass, median);
// kind 1, a failed outcome's count in a group (group, outcome, count).
std::string SummarySql(int layout, const std::string& key, const RecordFilter& filter,
                       const std::function<std::string(int, const Column&)>& param);
// The group's expression, in SQLite's or PostgreSQL's words.
std::string SummaryKey(SummaryBy by, int layout, bool postgres);
// Adds one row of that statement to the summary.
bool AddSummaryRow(std::vector<SummaryRow>& summary, const std::vector<ColumnValue>& row,
                   std::string* error);

// False, with the reason in *error, for a table layout newer than this
// build knows: its rows could not be read or written faithfully.
bool KnownLayout(int version, const std::string& store, std::string* error);

}  // namespace quillon::records
