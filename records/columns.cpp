#include "records/columns.h"

#include <utility>

namespace quillon::records {
namespace {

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
        if (number == nullptr || !std::in_range<T>(*number)) {
            Fail("an integer in range");
            return;
        }
        into = static_cast<T>(*number);
    }
    template <typename T>
    void Integer(std::optional<T>& into) {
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
        if (number && *number != 0 && *number != 1) {
            Fail("0, 1 or null");
        }
        into = number ? std::optional<bool>(*number == 1) : std::nullopt;
    }

  private:
    const ColumnValue& Next() { return m_values.at(m_next++); }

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

std::string UpsertSql(const char* placeholder) {
    std::string sql =
        std::string("INSERT INTO ") + RECORDS_TABLE + " (" + ColumnList() + ") VALUES (";
    std::string updates;
    for (std::size_t i = 0; i < RECORD_COLUMNS.size(); ++i) {
        sql += std::string(i == 0 ? "" : ", ") + placeholder + std::to_string(i + 1);
        if (i > 0) {
            const std::string name = RECORD_COLUMNS[i].name;
            // The unit's number stays as the written-ahead record gave it,
            // when the end comes from someone who did not know it (a
            // station ending a child that crashed).
            const bool kept =
                name == "unit_serial" || name == "unit_number" || name == "unit_counter";
            updates += (updates.empty() ? "" : ", ") + name + " = " +
                       (kept ? "COALESCE(EXCLUDED." + name + ", " + RECORDS_TABLE + "." + name + ")"
                             : "EXCLUDED." + name);
        }
    }
    return sql + ") ON CONFLICT (id) DO UPDATE SET " + updates + " WHERE " + RECORDS_TABLE +
           ".result = 'started' AND EXCLUDED.result <> 'started'";
}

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

// The filter's equality tests, in the order of their parameters.
constexpr const char* kFilterColumns[] = {"device_serial", "unit_serial", "unit_text",
                                          "result",        "host",        "batch",
                                          "fixture",       "file_sha256"};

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
            return i < LAYOUT_COLUMNS.at(static_cast<std::size_t>(layout)) ? std::string(name)
                                                                           : "NULL";
        }
    }
    return "NULL";
}

}  // namespace

std::string FilterSql(int layout, const std::function<std::string(int, const Column&)>& param) {
    std::string sql = " WHERE TRUE";
    int n = 0;
    for (const char* name : kFilterColumns) {
        const std::string p = param(++n, ColumnNamed(name));
        sql += " AND (" + p + " IS NULL OR " + ColumnOf(name, layout) + " = " + p + ")";
    }
    const Column& started = ColumnNamed("started_at");
    const std::string since = param(++n, started);
    const std::string until = param(++n, started);
    sql += " AND (" + since + " IS NULL OR started_at >= " + since + ")";
    sql += " AND (" + until + " IS NULL OR started_at < " + until + ")";
    const std::string failed = param(++n, ColumnNamed("exit_code"));
    sql += " AND (" + failed + " = 0 OR result NOT IN ('verified', 'unchanged'))";
    return sql;
}

std::vector<ColumnValue> FilterValues(const RecordFilter& f) {
    const auto value = [](const std::optional<std::string>& text) {
        return text ? ColumnValue(*text) : ColumnValue();
    };
    return {value(f.serial),
            value(f.unitSerial),
            value(f.unitText),
            value(f.result),
            value(f.host),
            value(f.batch),
            value(f.fixture),
            value(f.fileSha256),
            value(f.since),
            value(f.until),
            std::int64_t{f.failed ? 1 : 0}};
}

}  // namespace quillon::records
