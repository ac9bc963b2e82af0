// postgresql://...: one database for a line of stations. Every statement
// goes with its values as parameters, never pasted into its text.

#include <libpq-fe.h>

#include <charconv>
#include <string_view>

#include "records/backings.h"
#include "records/columns.h"

namespace quillon::records {
namespace {

constexpr const char* kSchemaTable = "quillon_records_schema";
// Taken for the transaction that looks for the tables and makes them: two
// stations starting at once would otherwise both try, and one fail on the
// catalogue's unique index even with IF NOT EXISTS.
constexpr const char* kSchemaLock = "7526013190771";
// libpq waits for ever by default; an unreachable server should cost a
// station a few seconds, then the spool takes the record.
constexpr const char* kConnectSeconds = "10";

// libpq's messages end in a newline and may run over several lines (a hint
// after a tab): one line, for the operator's one line on stderr.
std::string Trimmed(const char* message) {
    std::string text;
    bool space = false;
    for (const char* c = message != nullptr ? message : ""; *c != '\0'; ++c) {
        if (*c == '\n' || *c == '\t' || *c == ' ') {
            space = !text.empty();
            continue;
        }
        if (space) {
            text += ' ';
            space = false;
        }
        text += *c;
    }
    return text;
}

const char* PostgresType(ColumnType type) {
    switch (type) {
        case ColumnType::INTEGER:
            return "bigint";
        case ColumnType::REAL:
            return "double precision";
        case ColumnType::TIME:
            return "timestamptz";
        case ColumnType::TEXT:
            break;
    }
    return "text";
}

// One statement each: parameters go with one statement only.
std::vector<std::string> CreateTableSql() {
    std::string table = std::string("CREATE TABLE IF NOT EXISTS ") + RECORDS_TABLE + " (";
    for (const Column& column : RECORD_COLUMNS) {
        table += std::string(column.name) + " " + PostgresType(column.type) +
                 (column.nullable ? ", " : " NOT NULL, ");
    }
    const std::string index = std::string("CREATE INDEX IF NOT EXISTS ") + RECORDS_TABLE;
    return {table + "PRIMARY KEY (id))",
            index + "_started_at ON " + RECORDS_TABLE + " (started_at)",
            index + "_device_serial ON " + RECORDS_TABLE + " (device_serial)"};
}

// Times read back in the records' own form, whatever the session's zone.
std::string SelectList() {
    std::string list;
    for (const Column& column : RECORD_COLUMNS) {
        list += list.empty() ? "" : ", ";
        if (column.type == ColumnType::TIME) {
            list += std::string("to_char(") + column.name +
                    " AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')";
        } else {
            list += column.name;
        }
    }
    return list;
}

// A parameter's text, or null.
std::optional<std::string> ParameterText(const ColumnValue& value) {
    if (const std::int64_t* number = std::get_if<std::int64_t>(&value)) {
        return std::to_string(*number);
    }
    if (const double* real = std::get_if<double>(&value)) {
        char text[32];
        const auto [end, error] = std::to_chars(text, text + sizeof text, *real);
        return error == std::errc() ? std::string(text, end) : std::string("0");
    }
    if (const std::string* text = std::get_if<std::string>(&value)) {
        return *text;
    }
    return std::nullopt;
}

class Result {
  public:
    explicit Result(PGresult* result) : m_result(result) {}
    ~Result() { PQclear(m_result); }
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;

    PGresult* operator*() const { return m_result; }
    bool Is(ExecStatusType status) const {
        return m_result != nullptr && PQresultStatus(m_result) == status;
    }

  private:
    PGresult* m_result;
};

class PostgresStore : public RecordStore {
  public:
    PostgresStore(PGconn* connection, std::string shownUrl)
        : m_connection(connection), m_url(std::move(shownUrl)) {}
    ~PostgresStore() override { PQfinish(m_connection); }
    PostgresStore(const PostgresStore&) = delete;
    PostgresStore& operator=(const PostgresStore&) = delete;

    bool Prepare(StoreAccess access, std::string* error) {
        // Looked for first, without a lock: a station's role may add and
        // read records but have no right to make tables, and need none
        // once they are there.
        const std::optional<int> found = Version(error);
        if (!found || !KnownLayout(*found, m_url, error)) {
            return false;
        }
        m_hasTable = *found != 0;
        if (access == StoreAccess::READ || m_hasTable) {
            return true;
        }
        if (!Run("BEGIN", {}, error) ||
            !Run("SELECT pg_advisory_xact_lock($1::bigint)", {kSchemaLock}, error) ||
            !Run(std::string("CREATE TABLE IF NOT EXISTS ") + kSchemaTable +
                     " (version integer NOT NULL)",
                 {}, error)) {
            return Abandon();
        }
        // Another station may have made them while this one waited.
        const std::optional<int> version = Version(error);
        if (!version || !KnownLayout(*version, m_url, error)) {
            return Abandon();
        }
        if (*version == 0) {
            if (!Run(std::string("INSERT INTO ") + kSchemaTable + " (version) VALUES ($1::integer)",
                     {std::to_string(RECORD_SCHEMA_VERSION)}, error)) {
                return Abandon();
            }
            for (const std::string& statement : CreateTableSql()) {
                if (!Run(statement, {}, error)) {
                    return Abandon();
                }
            }
        }
        m_hasTable = true;
        return Run("COMMIT", {}, error);
    }

    bool Store(const FlashRecord& record, std::string* error) override {
        std::string sql =
            std::string("INSERT INTO ") + RECORDS_TABLE + " (" + ColumnList() + ") VALUES (";
        for (std::size_t i = 0; i < RECORD_COLUMNS.size(); ++i) {
            sql += (i == 0 ? "$" : ", $") + std::to_string(i + 1);
        }
        sql += ") ON CONFLICT (id) DO NOTHING";
        std::vector<std::optional<std::string>> parameters;
        parameters.reserve(RECORD_COLUMNS.size());
        for (const ColumnValue& value : RecordValues(record)) {
            parameters.push_back(ParameterText(value));
        }
        return Run(sql, parameters, error);
    }

    std::optional<std::vector<FlashRecord>> List(const RecordFilter& filter,
                                                 std::string* error) override {
        std::vector<FlashRecord> records;
        if (!m_hasTable) {
            return records;
        }
        const Result rows =
            Exec("SELECT " + SelectList() + " FROM " + RECORDS_TABLE +
                     " WHERE ($1::text IS NULL OR device_serial = $1::text)"
                     " AND ($2::timestamptz IS NULL OR started_at >= $2::timestamptz)"
                     " ORDER BY started_at, id",
                 {filter.serial, filter.since});
        if (!rows.Is(PGRES_TUPLES_OK)) {
            Failed("cannot read the records of", *rows, error);
            return std::nullopt;
        }
        for (int row = 0; row < PQntuples(*rows); ++row) {
            std::string why;
            std::optional<FlashRecord> record = RecordFromValues(Values(*rows, row), &why);
            if (!record) {
                *error = m_url + ": a row does not read as a record: " + why;
                return std::nullopt;
            }
            records.push_back(std::move(*record));
        }
        return records;
    }

  private:
    Result Exec(const std::string& sql, const std::vector<std::optional<std::string>>& parameters) {
        std::vector<const char*> values;
        values.reserve(parameters.size());
        for (const std::optional<std::string>& parameter : parameters) {
            values.push_back(parameter ? parameter->c_str() : nullptr);
        }
        return Result(PQexecParams(m_connection, sql.c_str(), static_cast<int>(values.size()),
                                   nullptr, values.data(), nullptr, nullptr, 0));
    }

    bool Run(const std::string& sql, const std::vector<std::optional<std::string>>& parameters,
             std::string* error) {
        const Result result = Exec(sql, parameters);
        if (!result.Is(PGRES_COMMAND_OK) && !result.Is(PGRES_TUPLES_OK)) {
            return Failed("cannot store the record in", *result, error);
        }
        return true;
    }

    bool Abandon() {
        (void)Exec("ROLLBACK", {});
        return false;
    }

    // 0 when the tables were never made.
    std::optional<int> Version(std::string* error) {
        const Result found = Exec("SELECT to_regclass($1::text) IS NOT NULL", {kSchemaTable});
        if (!found.Is(PGRES_TUPLES_OK) || PQntuples(*found) != 1) {
            Failed("cannot read", *found, error);
            return std::nullopt;
        }
        if (std::string_view(PQgetvalue(*found, 0, 0)) != "t") {
            return 0;
        }
        const Result version =
            Exec(std::string("SELECT coalesce(max(version), 0) FROM ") + kSchemaTable, {});
        int number = 0;
        if (!version.Is(PGRES_TUPLES_OK) || PQntuples(*version) != 1) {
            Failed("cannot read", *version, error);
            return std::nullopt;
        }
        const std::string_view text = PQgetvalue(*version, 0, 0);
        if (std::from_chars(text.data(), text.data() + text.size(), number).ec != std::errc()) {
            *error = m_url + ": the table layout's number reads '" + std::string(text) + "'";
            return std::nullopt;
        }
        return number;
    }

    static std::vector<ColumnValue> Values(PGresult* rows, int row) {
        std::vector<ColumnValue> values;
        values.reserve(RECORD_COLUMNS.size());
        for (int i = 0; i < static_cast<int>(RECORD_COLUMNS.size()); ++i) {
            if (PQgetisnull(rows, row, i) != 0) {
                values.emplace_back(std::monostate{});
                continue;
            }
            const std::string_view text(PQgetvalue(rows, row, i),
                                        static_cast<std::size_t>(PQgetlength(rows, row, i)));
            const ColumnType type = RECORD_COLUMNS.at(static_cast<std::size_t>(i)).type;
            if (type == ColumnType::INTEGER) {
                std::int64_t number = 0;
                const auto [end, bad] =
                    std::from_chars(text.data(), text.data() + text.size(), number);
                values.emplace_back(bad == std::errc() && end == text.data() + text.size()
                                        ? ColumnValue(number)
                                        : ColumnValue(std::string(text)));
            } else if (type == ColumnType::REAL) {
                double number = 0;
                const auto [end, bad] =
                    std::from_chars(text.data(), text.data() + text.size(), number);
                values.emplace_back(bad == std::errc() && end == text.data() + text.size()
                                        ? ColumnValue(number)
                                        : ColumnValue(std::string(text)));
            } else {
                values.emplace_back(std::string(text));
            }
        }
        return values;
    }

    bool Failed(const std::string& what, PGresult* result, std::string* error) const {
        const std::string reason = Trimmed(result != nullptr ? PQresultErrorMessage(result)
                                                             : PQerrorMessage(m_connection));
        *error = what + " " + m_url + ": " +
                 (reason.empty() ? Trimmed(PQerrorMessage(m_connection)) : reason);
        return false;
    }

    PGconn* m_connection;
    std::string m_url;  // redacted
    bool m_hasTable = true;
};

}  // namespace

bool CheckPostgresUrl(const std::string& url, std::string* error) {
    char* message = nullptr;
    PQconninfoOption* options = PQconninfoParse(url.c_str(), &message);
    if (options == nullptr) {
        *error = "'" + RedactUrl(url) + "' is no PostgreSQL URL: " +
                 (message != nullptr ? Trimmed(message) : std::string("out of memory"));
        PQfreemem(message);
        return false;
    }
    PQconninfoFree(options);
    return true;
}

std::unique_ptr<RecordStore> OpenPostgresStore(const std::string& url, StoreAccess access,
                                               std::string* error) {
    // Ours first: the URL's own connect_timeout or application_name, when it
    // has one, comes later and wins.
    const char* keywords[] = {"connect_timeout", "fallback_application_name", "dbname", nullptr};
    const char* values[] = {kConnectSeconds, "quillon", url.c_str(), nullptr};
    PGconn* connection = PQconnectdbParams(keywords, values, 1);
    const std::string shown = RedactUrl(url);
    if (connection == nullptr || PQstatus(connection) != CONNECTION_OK) {
        *error = "cannot reach the record database " + shown + ": " +
                 (connection != nullptr ? Trimmed(PQerrorMessage(connection))
                                        : std::string("out of memory"));
        PQfinish(connection);
        return nullptr;
    }
    // The server's notices ("already exists, skipping") are no concern of
    // the operator's: libpq would print them on stderr.
    PQsetNoticeProcessor(
        connection, [](void*, const char*) {}, nullptr);
    auto store = std::make_unique<PostgresStore>(connection, shown);
    if (!store->Prepare(access, error)) {
        return nullptr;
    }
    return store;
}

}  // namespace quillon::records
