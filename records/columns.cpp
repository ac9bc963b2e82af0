/*
 * Translates between a FlashRecord and the ordered values of its database row, and writes the SQL
 * that stores, lists and summarises those rows. RecordValues, RecordFromValues and RECORD_COLUMNS
 * have to keep one order, since values are matched to columns by position alone. A filter becomes
 * SQL text and a list of values in separate calls; both walk Tests(), so that parameter n meets
 * value n. The queries take the layout number of the table they read and write NULL for a column
 * it lacks. The rows of SummarySql go one by one, in the order the query gives them, to
 * AddSummaryRow.
 */
#include "records/columns.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <utility>

namespace quillon::records {
namespace {

// An absent value becomes null and a text stays text. Anything else is cast to a 64-bit integer,
// so a flag is stored as 0 or 1; a fraction would be lost here.
template <typename T>
ColumnValue Optional(const std::optional<T>& value) {
    if (!value) {
        return std::monostate{};
    }
    if constexpr (std::is_same_v<T, std::string>) {
        return *value;
    } else {
        return static_cast<std::int64_t>(*value);
    }
}

// Takes a row's values in order, one for each call, and checks each against the type its field
// needs. A mismatch does not stop the reading: the first one is kept as the error, and the caller
// asks Failed() once at the end. The values and the error string are only referred to, so both
// must outlive the reader.
class Reader {
  public:
    Reader(const std::vector<ColumnValue>& values, std::string* error)
        : m_values(values), m_error(error) {}

    bool Failed() const { return m_failed; }

    void Text(std::string& into) {
        if (const std::string* text = std::get_if<std::string>(&Next())) {
            into = *text;
        } else {
            Fail("a text");
        }
    }
    void Text(std::optional<std::string>& into) {
        const ColumnValue& value = Next();
        if (std::holds_alternative<std::monostate>(value)) {
            into.reset();
        } else if (const std::string* text = std::get_if<std::string>(&value)) {
            into = *text;
        } else {
            Fail("a text or null");
        }
    }
    template <typename T>
    void Integer(T& into) {
        const ColumnValue& value = Next();
        const std::int64_t* number = std::get_if<std::int64_t>(&value);
        // The range is tested before the cast, so that 70000 for an unsigned 16-bit field is
        // refused instead of wrapping to 4464. A null is refused here too.
        if (number == nullptr || !std::in_range<T>(*number)) {
            Fail("an integer in range");
            return;
        }
        into = static_cast<T>(*number);
    }
    template <typename T>
    void Integer(std::optional<T>& into) {
        // Looks at the value without consuming it. A null is stepped over here; any other value is
        // left for the plain overload, which consumes it itself, so advancing in both places would
        // skip a column.
        if (std::holds_alternative<std::monostate>(m_values.at(m_next))) {
            ++m_next;
            into.reset();
            return;
        }
        T value{};
        Integer(value);
        into = value;
    }
    void Real(double& into) {
        const ColumnValue& value = Next();
        if (const double* real = std::get_if<double>(&value)) {
            into = *real;
        } else if (const std::int64_t* whole = std::get_if<std::int64_t>(&value)) {
            into = static_cast<double>(*whole);  // SQLite keeps 2.0 as 2
        } else {
            Fail("a number");
        }
    }

    void Flag(std::optional<bool>& into) {
        std::optional<int> number;
        Integer(number);
        // Going through an optional int lets a 2 be refused, where a direct conversion to bool
        // would turn it into true.
        if (number && *number != 0 && *number != 1) {
            Fail("0, 1 or null");
        }
        into = number ? std::optional<bool>(*number == 1) : std::nullopt;
    }

  private:
    // Running past the last value throws; RecordFromValues compares the number of values with
    // RECORD_COLUMNS before it reads any.
    const ColumnValue& Next() { return m_values.at(m_next++); }

    // Next() has already moved on when this runs, so the column at fault is the one before m_next.
    // Later failures leave the first message in place.
    void Fail(const char* wanted) {
        if (!m_failed) {
            *m_error = std::string("the column ") + RECORD_COLUMNS.at(m_next - 1).name +
                       " does not hold " + wanted;
        }
        m_failed = true;
    }

    const std::vector<ColumnValue>& m_values;
    std::string* m_error;
    std::size_t m_next = 0;
    bool m_failed = false;
};

}  // namespace

// The result is stored as its name, because the SQL further down compares it as text. A new field
// goes at the same position here, in RecordFromValues and in RECORD_COLUMNS.
std::vector<ColumnValue> RecordValues(const FlashRecord& r) {
    return {r.id,
            r.startedAt,
            r.endedAt,
            r.host,
            r.toolVersion,
            r.link,
            Optional(r.devicePath),
            Optional(r.deviceSerial),
            Optional(r.bootloaderVersion),
            r.filePath,
            Optional(r.fileSize),
            Optional(r.fileSha256),
            Optional(r.rangeStart),
            Optional(r.rangeLength),
            Optional(r.fileCrc),
            Optional(r.deviceCrc),
            std::string(ResultName(r.result)),
            std::int64_t{r.exitCode},
            static_cast<std::int64_t>(r.bytes),
            static_cast<std::int64_t>(r.requests),
            static_cast<std::int64_t>(r.resends),
            r.durationSeconds,
            Optional(r.erased),
            Optional(r.cause),
            Optional(r.unitSerial),
            Optional(r.unitNumber),
            Optional(r.unitCounter),
            Optional(r.unitText),
            Optional(r.batch),
            Optional(r.fixture),
            Optional(r.fileAbsolutePath)};
}

// Returns nothing, with *error set, for a wrong number of columns, a value of the wrong type or an
// unknown result name. The error pointer must not be null.
std::optional<FlashRecord> RecordFromValues(const std::vector<ColumnValue>& values,
                                            std::string* error) {
    if (values.size() != RECORD_COLUMNS.size()) {
        *error = "a row of " + std::to_string(values.size()) + " columns";
        return std::nullopt;
    }
    FlashRecord r;
    Reader read(values, error);
    std::string result;
    read.Text(r.id);
    read.Text(r.startedAt);
    read.Text(r.endedAt);
    read.Text(r.host);
    read.Text(r.toolVersion);
    read.Text(r.link);
    read.Text(r.devicePath);
    read.Text(r.deviceSerial);
    read.Text(r.bootloaderVersion);
    read.Text(r.filePath);
    read.Integer(r.fileSize);
    read.Text(r.fileSha256);
    read.Integer(r.rangeStart);
    read.Integer(r.rangeLength);
    read.Integer(r.fileCrc);
    read.Integer(r.deviceCrc);
    read.Text(result);
    read.Integer(r.exitCode);
    read.Integer(r.bytes);
    read.Integer(r.requests);
    read.Integer(r.resends);
    read.Real(r.durationSeconds);
    read.Flag(r.erased);
    read.Text(r.cause);
    read.Text(r.unitSerial);
    read.Integer(r.unitNumber);
    read.Text(r.unitCounter);
    read.Text(r.unitText);
    read.Text(r.batch);
    read.Text(r.fixture);
    read.Text(r.fileAbsolutePath);
    // Tested before the result name is parsed: a result that was no text has left the string
    // empty, and parsing that would replace the message naming the column.
    if (read.Failed()) {
        return std::nullopt;
    }
    const std::optional<FlashResult> parsed = ParseResult(result);
    if (!parsed) {
        *error = "unknown result '" + result + "'";
        return std::nullopt;
    }
    r.result = *parsed;
    return r;
}

// Only a newer layout is refused. An older one passes, because the queries below can fill the
// columns it lacks with NULL.
bool KnownLayout(int version, const std::string& store, std::string* error) {
    if (version > RECORD_SCHEMA_VERSION) {
        *error = "the record database " + store + " has table layout " + std::to_string(version) +
                 ", newer than this quillon-cli's " + std::to_string(RECORD_SCHEMA_VERSION) +
                 ": use a newer quillon-cli";
        return false;
    }
    return true;
}

std::string ColumnList() {
    return ColumnList(RECORD_SCHEMA_VERSION);
}

// The placeholder is the prefix of a numbered parameter: "$" gives $1, $2 and so on, one for each
// column in the order of RecordValues.
std::string UpsertSql(const char* placeholder) {
    std::string sql =
        std::string("INSERT INTO ") + RECORDS_TABLE + " (" + ColumnList() + ") VALUES (";
    std::string updates;
    for (std::size_t i = 0; i < RECORD_COLUMNS.size(); ++i) {
        sql += std::string(i == 0 ? "" : ", ") + placeholder + std::to_string(i + 1);
        // The first column is the id that the conflict is found on, so it is inserted but never
        // updated.
        if (i > 0) {
            const std::string name = RECORD_COLUMNS[i].name;
            // The unit's number stays as the written-ahead record gave it,
            // when the end comes from someone who did not know it (a
            // station ending a child that crashed).
            const bool kept =
                name == "unit_serial" || name == "unit_number" || name == "unit_counter";
            updates += updates.empty() ? "" : ", ";
            updates += name + " = ";
            if (kept) {
                updates += "COALESCE(EXCLUDED." + name;
                updates += ", " + std::string(RECORDS_TABLE) + "." + name + ")";
            } else {
                updates += "EXCLUDED." + name;
            }
        }
    }
    // The WHERE lets a row change only from 'started' to some other result. Writing a finished
    // record again, or a 'started' one over an existing row, changes nothing and is no SQL error,
    // so a write can be repeated.
    return sql + ") ON CONFLICT (id) DO UPDATE SET " + updates + " WHERE " + RECORDS_TABLE +
           ".result = 'started' AND EXCLUDED.result <> 'started'";
}

// Writes NULL in the place of a missing column instead of leaving it out, so a row from an old
// table still has the full width that RecordFromValues demands. Only a count of columns is kept
// for each layout, so a new column has to go at the end of RECORD_COLUMNS: with a count of 20,
// indexes 0 to 19 are read and the rest are NULL.
std::string ColumnList(int layout) {
    std::string list;
    for (std::size_t i = 0; i < RECORD_COLUMNS.size(); ++i) {
        const bool there = layout >= RECORD_SCHEMA_VERSION ||
                           i < LAYOUT_COLUMNS.at(static_cast<std::size_t>(layout));
        list += (list.empty() ? "" : ", ") + std::string(there ? RECORD_COLUMNS[i].name : "NULL");
    }
    return list;
}

namespace {

// The column goes to the param callback along with the parameter's number, so that the callback
// can take its type into account. An unknown name yields the first column, so names passed here
// must be spelled as in RECORD_COLUMNS.
const Column& ColumnNamed(std::string_view name) {
    for (const Column& column : RECORD_COLUMNS) {
        if (name == column.name) {
            return column;
        }
    }
    return RECORD_COLUMNS[0];
}

// The column, or NULL where the layout has none.
std::string ColumnOf(std::string_view name, int layout) {
    for (std::size_t i = 0; i < RECORD_COLUMNS.size(); ++i) {
        if (name == RECORD_COLUMNS[i].name) {
            // LAYOUT_COLUMNS needs an entry for the layout asked about, the current one included,
            // because at() throws without it.
            return i < LAYOUT_COLUMNS.at(static_cast<std::size_t>(layout)) ? std::string(name)
                                                                           : "NULL";
        }
    }
    return "NULL";
}

// The columns `find` looks in.
constexpr const char* kFindColumns[] = {"device_serial", "unit_serial", "unit_text", "batch"};

// The listing's limit is a parameter too, of no column.
constexpr Column kLatestColumn{"latest", ColumnType::INTEGER, false};

// The filter's tests that are given, in the order of their parameters: a
// column, how it is compared, and the value.
struct Test {
    // Points at a string literal, as compare does, so a Test can be copied freely; the value is a
    // copy of its own.
    const char* column;
    const char* compare;
    std::string value;
};

// The one place that fixes the order of the filter's parameters. A test added here reaches both
// the SQL and the values; added anywhere else, it would shift one against the other.
std::vector<Test> Tests(const RecordFilter& f) {
    std::vector<Test> tests;
    const std::pair<const char*, const std::optional<std::string>*> equal[] = {
        {"device_serial", &f.serial},
        {"unit_serial", &f.unitSerial},
        {"unit_text", &f.unitText},
        {"result", &f.result},
        {"host", &f.host},
        {"batch", &f.batch},
        {"fixture", &f.fixture},
        {"file_sha256", &f.fileSha256}};
    for (const auto& [column, value] : equal) {
        if (*value) {
            tests.push_back({column, " = ", **value});
        }
    }
    // The start is inclusive and the end exclusive, so two periods that share a boundary count a
    // record on it once.
    if (f.since) {
        tests.push_back({"started_at", " >= ", *f.since});
    }
    if (f.until) {
        tests.push_back({"started_at", " < ", *f.until});
    }
    return tests;
}

}  // namespace

// Values never enter the text; they are bound through the placeholders that param returns. TRUE
// lets each test begin with AND, and makes an empty filter select every record.
std::string FilterSql(int layout, const RecordFilter& filter,
                      const std::function<std::string(int, const Column&)>& param) {
    std::string sql = " WHERE TRUE";
    int n = 0;
    for (const Test& test : Tests(filter)) {
        // Where the layout lacks the column this compares NULL with the value, which is never
        // true, so the filter selects nothing from such a table instead of failing.
        sql += " AND " + ColumnOf(test.column, layout) + test.compare +
               param(++n, ColumnNamed(test.column));
    }
    if (filter.find) {
        // One parameter, named in each test: every column here has an index
        // of its own, and both stores take an OR of them index by index.
        const std::string value = param(++n, ColumnNamed("device_serial"));
        std::string any;
        for (const char* column : kFindColumns) {
            any +=
                std::string(any.empty() ? "" : " OR ") + ColumnOf(column, layout) + " = " + value;
        }
        sql += " AND (" + any + ")";
    }
    // Every result but the two passes counts as failed, so a record still at 'started' is listed
    // as well. The names are constants, so this test takes no parameter and FilterValues has no
    // value for it.
    if (filter.failed) {
        sql += " AND result NOT IN ('verified', 'unchanged')";
    }
    return sql;
}

std::vector<ColumnValue> FilterValues(const RecordFilter& filter) {
    std::vector<ColumnValue> values;
    for (const Test& test : Tests(filter)) {
        values.emplace_back(test.value);
    }
    // The find value comes once, after the tests, though the SQL names its parameter four times:
    // with a host and a find, the host is parameter 1 and the find parameter 2.
    if (filter.find) {
        values.emplace_back(*filter.find);
    }
    return values;
}

std::string ListSql(int layout, const std::string& columns, const RecordFilter& filter,
                    const std::function<std::string(int, const Column&)>& param) {
    std::string sql =
        "SELECT " + columns + " FROM " + RECORDS_TABLE + FilterSql(layout, filter, param);
    // Without a limit the oldest record comes first. With one the order is reversed, since LIMIT
    // keeps the first rows and the latest are wanted; the caller then gets them newest first. The
    // id settles the order of equal start times.
    if (!filter.latest) {
        return sql + " ORDER BY started_at, id";
    }
    // The limit's number follows the filter's: two tests and a find take 1 to 3, so the limit is
    // 4. ListValues appends its value last to match.
    const int n = static_cast<int>(FilterValues(filter).size()) + 1;
    return sql + " ORDER BY started_at DESC, id DESC LIMIT " + param(n, kLatestColumn);
}

std::vector<ColumnValue> ListValues(const RecordFilter& filter) {
    std::vector<ColumnValue> values = FilterValues(filter);
    if (filter.latest) {
        // A count beyond the largest bigint asks for them all.
        values.emplace_back(static_cast<std::int64_t>(
            std::min<std::uint64_t>(*filter.latest, std::numeric_limits<std::int64_t>::max())));
    }
    return values;
}

// IF NOT EXISTS lets the statements run again on a database that has the indexes. The table must
// already have all five columns when they run.
std::vector<std::string> UnitIndexSql() {
    std::vector<std::string> statements;
    for (const char* column : {"unit_serial", "unit_text", "batch", "fixture", "file_sha256"}) {
        statements.push_back(std::string("CREATE INDEX IF NOT EXISTS ") + RECORDS_TABLE + "_" +
                             column + " ON " + RECORDS_TABLE + " (" + column + ")");
    }
    return statements;
}

// Returns an SQL expression to group by, not a value. For SQLite it cuts the stored text:
// characters 1 to 10 are the day, and 1 to 13 add the T and the hour, which agrees with to_char
// only while started_at is kept as UTC text of that form. Records without a file hash, batch or
// fixture share the group with the empty name.
std::string SummaryKey(SummaryBy by, int layout, bool postgres) {
    switch (by) {
        case SummaryBy::DAY:
            return postgres ? "to_char(started_at AT TIME ZONE 'UTC', 'YYYY-MM-DD')"
                            : "substr(started_at, 1, 10)";
        case SummaryBy::HOUR:
            return postgres ? "to_char(started_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:00')"
                            : "substr(started_at, 1, 13) || ':00'";
        case SummaryBy::FILE:
            return "COALESCE(file_sha256, '')";
        case SummaryBy::HOST:
            return "host";
        case SummaryBy::BATCH:
            return "COALESCE(" + ColumnOf("batch", layout) + ", '')";
        case SummaryBy::FIXTURE:
            return "COALESCE(" + ColumnOf("fixture", layout) + ", '')";
    }
    return "host";
}

// Gives one row of kind 0 for each group, then one of kind 1 for each group and failing result.
// Kind sorts first, so the groups precede their failures, and the groups follow their earliest
// start. The median averages the rows at ranks (n + 1) / 2 and (n + 2) / 2 in whole division: 5
// verified attempts give rank 3 twice, 4 give ranks 2 and 3. A group with none keeps its row
// through the LEFT JOIN, with a null median.
std::string SummarySql(int layout, const std::string& key, const RecordFilter& filter,
                       const std::function<std::string(int, const Column&)>& param) {
    // A record without a unit text stands as a unit of its own under its id, so unrelated attempts
    // are not merged into one unit.
    const std::string unit = "COALESCE(" + ColumnOf("unit_text", layout) + ", id)";
    // An unchanged device counts as a pass, but only verified attempts enter the median.
    const std::string passed = "result IN ('verified', 'unchanged')";
    // Three passes over the records, whatever their number: one grouping by
    // unit (which also gives the group's totals), one sort of the verified
    // attempts for the median, one grouping of the failures. A unit passed
    // at its first attempt when its earliest pass is its earliest attempt;
    // one unit's attempts never start in the same millisecond, as a unit is
    // flashed once at a time. PostgreSQL sums a BIGINT as NUMERIC, whose
    // halves are not whole: the median's ranks need the casts.
    return "WITH base AS (SELECT " + key + " AS g, file_path, " + unit +
           " AS unit, result, duration, started_at FROM " + RECORDS_TABLE +
           FilterSql(layout, filter, param) +
           "), units AS (SELECT g, COUNT(*) AS attempts, MAX(file_path) AS label, "
           "MIN(started_at) AS first_start, "
           "SUM(CASE WHEN result = 'verified' THEN 1 ELSE 0 END) AS verified, "
           "MAX(CASE WHEN " +
           passed + " THEN 1 ELSE 0 END) AS passed, CASE WHEN MIN(CASE WHEN " + passed +
           " THEN started_at END) = MIN(started_at) THEN 1 ELSE 0 END AS first "
           "FROM base GROUP BY g, unit), "
           "tallies AS (SELECT g, CAST(SUM(attempts) AS BIGINT) AS attempts, MAX(label) AS label, "
           "MIN(first_start) AS first_start, CAST(SUM(verified) AS BIGINT) AS verified, COUNT(*) "
           "AS units, "
           "SUM(passed) AS passed, SUM(first) AS first FROM units GROUP BY g), "
           "timed AS (SELECT g, duration, ROW_NUMBER() OVER (PARTITION BY g ORDER BY duration) "
           "AS r FROM base WHERE result = 'verified'), "
           "medians AS (SELECT timed.g, AVG(duration) AS median FROM timed JOIN tallies c ON "
           "c.g IS NOT DISTINCT FROM timed.g WHERE r = (c.verified + 1) / 2 OR r = "
           "(c.verified + 2) / 2 GROUP BY timed.g) "
           "SELECT 0 AS kind, t.g, t.label, t.attempts, t.units, t.passed, t.first, m.median, "
           "t.first_start FROM tallies t LEFT JOIN medians m ON m.g IS NOT DISTINCT FROM t.g "
           "UNION ALL SELECT 1, g, result, COUNT(*), NULL, NULL, NULL, NULL, NULL FROM base "
           "WHERE NOT " +
           passed + " GROUP BY g, result ORDER BY 1, 9, 2, 3";
}

// The rows must come in the query's order, because a failure is attached to a group already in the
// summary. A row that is too short, or a failure whose group is absent, returns false with *error
// set and leaves the summary as it was.
bool AddSummaryRow(std::vector<SummaryRow>& summary, const std::vector<ColumnValue>& row,
                   std::string* error) {
    const auto text = [&](std::size_t i) {
        const std::string* s = std::get_if<std::string>(&row.at(i));
        return s != nullptr ? *s : std::string();
    };
    // Accepts a number as integer, real or text, so the caller need not know which form a store
    // returns. Null and negative numbers give 0.
    const auto count = [&](std::size_t i) -> std::uint64_t {
        if (const std::int64_t* n = std::get_if<std::int64_t>(&row.at(i))) {
            return static_cast<std::uint64_t>(std::max<std::int64_t>(*n, 0));
        }
        if (const double* d = std::get_if<double>(&row.at(i))) {
            return static_cast<std::uint64_t>(std::max(*d, 0.0));
        }
        if (const std::string* s = std::get_if<std::string>(&row.at(i))) {
            return std::strtoull(s->c_str(), nullptr, 10);
        }
        return 0;
    };
    if (row.size() < 9) {
        *error = "a summary row of " + std::to_string(row.size()) + " columns";
        return false;
    }
    const bool group = count(0) == 0;
    if (group) {
        SummaryRow r;
        r.group = text(1);
        r.label = text(2);
        r.attempts = count(3);
        r.units = count(4);
        // Column 5 counts the units with any pass, so units that were only ever 'unchanged' are
        // included.
        r.unitsVerified = count(5);
        r.firstPass = count(6);
        // A null median matches none of the three forms and leaves medianSeconds at its initial
        // value.
        if (const double* d = std::get_if<double>(&row[7])) {
            r.medianSeconds = *d;
        } else if (const std::int64_t* n = std::get_if<std::int64_t>(&row[7])) {
            r.medianSeconds = static_cast<double>(*n);
        } else if (const std::string* s = std::get_if<std::string>(&row[7])) {
            r.medianSeconds = std::strtod(s->c_str(), nullptr);
        }
        summary.push_back(std::move(r));
        return true;
    }
    for (SummaryRow& r : summary) {
        if (r.group == text(1)) {
            // Column 2 holds the failing result here, where a group row has its label, and column
            // 3 counts attempts, not units.
            r.failures.emplace_back(text(2), count(3));
            return true;
        }
    }
    *error = "a failure of group '" + text(1) + "', which the summary lacks";
    return false;
}

}  // namespace quillon::records
