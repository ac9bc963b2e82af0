// postgresql://...: one database for a line of stations. Every statement
// goes with its values as parameters, never pasted into its text.
//
// No call may hang a station: libpq waits for ever by default, and a lock
// held on the table (another session's LOCK TABLE, a VACUUM FULL) would
// hold an INSERT for as long. So every call runs on libpq's asynchronous
// API against one deadline, and past it the statement is cancelled and the
// call fails as out of reach; the spool then takes the record.
//
// libpq is called through the table libpq_loader.h loads, the first time a
// PostgreSQL URL is checked: on a machine without it, the URL is refused
// there, before a device is touched.

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <string_view>
#include <thread>
#include <utility>

#include "records/backings.h"
#include "records/columns.h"
#include "records/libpq_loader.h"
#include "records/system.h"
#include "records/url_parts.h"

namespace quillon::records {
namespace {

constexpr const char* kSchemaTable = "quillon_records_schema";
// Taken for the transaction that looks for the tables and makes them: two
// stations starting at once would otherwise both try, and one fail on the
// catalogue's unique index even with IF NOT EXISTS.
constexpr const char* kSchemaLock = "7526013190771";
// Below the call's bound, so that the server's own refusal (which names
// the cause) usually comes before the deadline's.
constexpr const char* kConnectSeconds = "8";
constexpr const char* kLockTimeout = "4s";
constexpr const char* kStatementTimeout = "8s";

using Clock = std::chrono::steady_clock;

// The server is up but this call cannot finish in time, or the link to it
// broke: it may come back. Any other SQLSTATE (no right, no such table, a
// bad value) will not mend by itself.
bool Transient(const char* sqlstate) {
    const std::string_view state = sqlstate != nullptr ? sqlstate : "";
    return state.empty() || state.starts_with("08") || state.starts_with("53") ||
           state.starts_with("57") || state == "55P03" || state == "40001" || state == "40P01";
}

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

// A statement's parameter n, cast to its column's type: $1::bigint.
std::string Placeholder(int n, const Column& column) {
    // Appended, not "$" + std::to_string(n): GCC 12 at -O3 warns of an
    // overlap (-Wrestrict) when a literal goes in front of a temporary.
    return std::string("$")
        .append(std::to_string(n))
        .append("::")
        .append(PostgresType(column.type));
}

std::string CreateCountersSql();

// One statement each: parameters go with one statement only.
std::vector<std::string> CreateTableSql() {
    std::string table = std::string("CREATE TABLE IF NOT EXISTS ") + RECORDS_TABLE + " (";
    for (const Column& column : RECORD_COLUMNS) {
        table += std::string(column.name) + " " + PostgresType(column.type) +
                 (column.nullable ? ", " : " NOT NULL, ");
    }
    const std::string index = std::string("CREATE INDEX IF NOT EXISTS ") + RECORDS_TABLE;
    std::vector<std::string> statements = {
        table + "PRIMARY KEY (id))", index + "_started_at ON " + RECORDS_TABLE + " (started_at)",
        index + "_device_serial ON " + RECORDS_TABLE + " (device_serial)", CreateCountersSql()};
    for (const std::string& unitIndex : UnitIndexSql()) {
        statements.push_back(unitIndex);
    }
    return statements;
}

std::string CreateCountersSql() {
    return std::string("CREATE TABLE IF NOT EXISTS ") + COUNTERS_TABLE +
           " (name text PRIMARY KEY, next_number bigint NOT NULL CHECK (next_number >= 0))";
}

// An earlier layout to this one: the columns added since, nullable, at the
// end, and the counters.
std::vector<std::string> UpgradeSql(int layout) {
    std::string sql = std::string("ALTER TABLE ") + RECORDS_TABLE;
    const std::size_t from = LAYOUT_COLUMNS.at(static_cast<std::size_t>(layout));
    for (std::size_t i = from; i < RECORD_COLUMNS.size(); ++i) {
        sql += std::string(i == from ? "" : ",") + " ADD COLUMN IF NOT EXISTS " +
               RECORD_COLUMNS[i].name + " " + PostgresType(RECORD_COLUMNS[i].type);
    }
    std::vector<std::string> statements = {sql, CreateCountersSql()};
    for (const std::string& unitIndex : UnitIndexSql()) {
        statements.push_back(unitIndex);
    }
    return statements;
}

// Times read back in the records' own form, whatever the session's zone; a
// column that a layout-1 table lacks reads as null.
std::string SelectList(int layout) {
    std::string list;
    for (std::size_t i = 0; i < RECORD_COLUMNS.size(); ++i) {
        const Column& column = RECORD_COLUMNS[i];
        list += list.empty() ? "" : ", ";
        if (i >= LAYOUT_COLUMNS.at(static_cast<std::size_t>(layout))) {
            list += "NULL";
        } else if (column.type == ColumnType::TIME) {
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
    explicit Result(const Libpq& pq, PGresult* result = nullptr) : m_pq(&pq), m_result(result) {}
    ~Result() { m_pq->PQclear(m_result); }
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;
    Result(Result&& other) noexcept
        : m_pq(other.m_pq), m_result(std::exchange(other.m_result, nullptr)) {}
    Result& operator=(Result&& other) noexcept {
        std::swap(m_pq, other.m_pq);
        std::swap(m_result, other.m_result);
        return *this;
    }

    PGresult* operator*() const { return m_result; }
    bool Is(ExecStatusType status) const {
        return m_result != nullptr && m_pq->PQresultStatus(m_result) == status;
    }

  private:
    const Libpq* m_pq;  // loaded for good: never dangles
    PGresult* m_result;
};

// Waits until the socket is ready as asked, or the deadline passes.
bool WaitFor(int socket, SocketWait wait, Clock::time_point deadline) {
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            return false;
        }
        if (WaitForSocket(socket, wait, static_cast<int>(std::min<long long>(left, 1000)))) {
            return true;
        }
    }
}

class PostgresStore : public RecordStore {
  public:
    PostgresStore(const Libpq& pq, PGconn* connection, std::string shownUrl)
        : m_pq(pq), m_connection(connection), m_url(std::move(shownUrl)) {}
    ~PostgresStore() override { m_pq.PQfinish(m_connection); }
    PostgresStore(const PostgresStore&) = delete;
    PostgresStore& operator=(const PostgresStore&) = delete;

    StoreFailure Failure() const { return m_failure; }

    // Within the open's deadline: connected, the session's own time-outs
    // set, and the tables there (WRITE: made, or brought up to date).
    bool Prepare(StoreAccess access, Clock::time_point deadline, std::string* error) {
        m_deadline = deadline;
        if (!Run("SELECT set_config('lock_timeout', $1, false),"
                 " set_config('statement_timeout', $2, false)",
                 {kLockTimeout, kStatementTimeout}, error)) {
            return false;
        }
        // Looked for first, without a lock: a station's role may add and
        // read records but have no right to make tables, and need none
        // once they are there.
        const std::optional<int> found = Version(error);
        if (!found || !Known(*found, error)) {
            return false;
        }
        m_layout = *found;
        if (access == StoreAccess::READ || m_layout == RECORD_SCHEMA_VERSION) {
            return true;
        }
        if (!Run("BEGIN", {}, error) ||
            !Run("SELECT pg_advisory_xact_lock($1::bigint)", {kSchemaLock}, error) ||
            !Run(std::string("CREATE TABLE IF NOT EXISTS ") + kSchemaTable +
                     " (version integer NOT NULL)",
                 {}, error)) {
            return Abandon();
        }
        // Another station may have made or changed them while this one waited.
        const std::optional<int> version = Version(error);
        if (!version || !Known(*version, error)) {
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
        } else if (*version < RECORD_SCHEMA_VERSION) {
            for (const std::string& statement : UpgradeSql(*version)) {
                if (!Run(statement, {}, error)) {
                    return Abandon();
                }
            }
            if (!Run(std::string("UPDATE ") + kSchemaTable + " SET version = $1::integer",
                     {std::to_string(RECORD_SCHEMA_VERSION)}, error)) {
                return Abandon();
            }
        }
        m_layout = RECORD_SCHEMA_VERSION;
        return Run("COMMIT", {}, error);
    }

    bool Store(const FlashRecord& record, std::string* error) override {
        m_deadline = Clock::now() + std::chrono::seconds(StoreCallSeconds());
        std::vector<std::optional<std::string>> parameters;
        parameters.reserve(RECORD_COLUMNS.size());
        for (const ColumnValue& value : RecordValues(record)) {
            parameters.push_back(ParameterText(value));
        }
        return Run(UpsertSql("$"), parameters, error);
    }

    std::optional<std::vector<FlashRecord>> List(const RecordFilter& filter,
                                                 std::string* error) override {
        m_deadline = Clock::now() + std::chrono::seconds(StoreCallSeconds());
        std::vector<FlashRecord> records;
        if (m_layout == 0) {
            return records;
        }
        std::vector<std::optional<std::string>> parameters;
        for (const ColumnValue& value : ListValues(filter)) {
            parameters.push_back(ParameterText(value));
        }
        std::optional<Result> rows =
            Exec(ListSql(m_layout, SelectList(m_layout), filter, Placeholder), parameters, error);
        if (!rows) {
            return std::nullopt;
        }
        if (!rows->Is(PGRES_TUPLES_OK)) {
            Failed("cannot read the records of", **rows, error);
            return std::nullopt;
        }
        for (int row = 0; row < m_pq.PQntuples(**rows); ++row) {
            std::string why;
            std::optional<FlashRecord> record = RecordFromValues(Values(**rows, row), &why);
            if (!record) {
                *error = m_url + ": a row does not read as a record: " + why;
                return std::nullopt;
            }
            records.push_back(std::move(*record));
        }
        return records;
    }

    std::optional<std::vector<SummaryRow>> Summarize(const RecordFilter& filter, SummaryBy by,
                                                     std::string* error) override {
        m_deadline = Clock::now() + std::chrono::seconds(StoreCallSeconds());
        std::vector<SummaryRow> summary;
        if (m_layout == 0) {
            return summary;
        }
        std::vector<std::optional<std::string>> parameters;
        for (const ColumnValue& value : FilterValues(filter)) {
            parameters.push_back(ParameterText(value));
        }
        const std::optional<Result> rows =
            Exec(SummarySql(m_layout, SummaryKey(by, m_layout, true), filter, Placeholder),
                 parameters, error);
        if (!rows) {
            return std::nullopt;
        }
        if (!rows->Is(PGRES_TUPLES_OK)) {
            Failed("cannot summarize the records of", **rows, error);
            return std::nullopt;
        }
        for (int r = 0; r < m_pq.PQntuples(**rows); ++r) {
            std::vector<ColumnValue> row;
            for (int c = 0; c < m_pq.PQnfields(**rows); ++c) {
                if (m_pq.PQgetisnull(**rows, r, c) != 0) {
                    row.emplace_back(std::monostate{});
                } else {
                    row.emplace_back(std::string(m_pq.PQgetvalue(**rows, r, c)));
                }
            }
            std::string why;
            if (!AddSummaryRow(summary, row, &why)) {
                *error = m_url + ": " + why;
                return std::nullopt;
            }
        }
        return summary;
    }

    std::optional<std::uint64_t> TakeNumber(const std::string& counter,
                                            std::string* error) override {
        m_deadline = Clock::now() + std::chrono::seconds(StoreCallSeconds());
        const std::optional<Result> row = Exec(std::string("UPDATE ") + COUNTERS_TABLE +
                                                   " SET next_number = next_number + 1"
                                                   " WHERE name = $1::text"
                                                   " RETURNING next_number - 1",
                                               {counter}, error);
        if (!row) {
            return std::nullopt;
        }
        if (!row->Is(PGRES_TUPLES_OK)) {
            Failed("cannot take a unit number from", **row, error);
            return std::nullopt;
        }
        if (m_pq.PQntuples(**row) == 0) {
            *error = NoCounter(counter);
            return std::nullopt;
        }
        return Number(**row, error);
    }

    bool StartCounter(const std::string& counter, std::uint64_t next, std::string* error) override {
        if (next > static_cast<std::uint64_t>(INT64_MAX)) {
            *error = "a counter starts at most at " + std::to_string(INT64_MAX);
            return false;
        }
        m_deadline = Clock::now() + std::chrono::seconds(StoreCallSeconds());
        const std::optional<Result> row =
            Exec(std::string("INSERT INTO ") + COUNTERS_TABLE +
                     " AS c (name, next_number) VALUES ($1::text, $2::bigint)"
                     " ON CONFLICT (name) DO UPDATE SET next_number = EXCLUDED.next_number"
                     " WHERE c.next_number <= EXCLUDED.next_number RETURNING next_number",
                 {counter, std::to_string(next)}, error);
        if (!row) {
            return false;
        }
        if (!row->Is(PGRES_TUPLES_OK)) {
            return Failed("cannot start the counter in", **row, error);
        }
        if (m_pq.PQntuples(**row) == 0) {
            std::string why;
            const std::optional<std::uint64_t> now = NextNumber(counter, &why);
            *error = CounterGoesBack(counter, now.value_or(next), next);
            return false;
        }
        return true;
    }

    std::optional<std::uint64_t> NextNumber(const std::string& counter,
                                            std::string* error) override {
        if (m_layout < 3) {
            return std::nullopt;  // no counters before layout 3
        }
        m_deadline = Clock::now() + std::chrono::seconds(StoreCallSeconds());
        const std::optional<Result> row = Exec(
            std::string("SELECT next_number FROM ") + COUNTERS_TABLE + " WHERE name = $1::text",
            {counter}, error);
        if (!row) {
            return std::nullopt;
        }
        if (!row->Is(PGRES_TUPLES_OK)) {
            Failed("cannot read the counters of", **row, error);
            return std::nullopt;
        }
        if (m_pq.PQntuples(**row) == 0) {
            return std::nullopt;
        }
        return Number(**row, error);
    }

  private:
    // The first field of the first row, a whole number from 0 on.
    std::optional<std::uint64_t> Number(const PGresult* result, std::string* error) const {
        const char* text = m_pq.PQgetvalue(result, 0, 0);
        std::uint64_t value = 0;
        const std::string_view digits = text == nullptr ? "" : text;
        const auto [end, failed] =
            std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (digits.empty() || failed != std::errc() || end != digits.data() + digits.size()) {
            *error = m_url + ": a counter does not read as a number: '" + std::string(digits) + "'";
            return std::nullopt;
        }
        return value;
    }

    // The statement's last result, or nothing (with the reason) when it
    // could not be sent or got no answer before the deadline.
    std::optional<Result> Exec(const std::string& sql,
                               const std::vector<std::optional<std::string>>& parameters,
                               std::string* error) {
        if (m_gaveUp) {
            return Unreachable("the connection to " + m_url + " was given up earlier", error);
        }
        std::vector<const char*> values;
        values.reserve(parameters.size());
        for (const std::optional<std::string>& parameter : parameters) {
            values.push_back(parameter ? parameter->c_str() : nullptr);
        }
        if (m_pq.PQsendQueryParams(m_connection, sql.c_str(), static_cast<int>(values.size()),
                                   nullptr, values.data(), nullptr, nullptr, 0) == 0) {
            return Unreachable(
                "cannot reach " + m_url + ": " + Trimmed(m_pq.PQerrorMessage(m_connection)), error);
        }
        for (int flushed = m_pq.PQflush(m_connection); flushed != 0;
             flushed = m_pq.PQflush(m_connection)) {
            if (flushed < 0 ||
                !WaitFor(m_pq.PQsocket(m_connection), SocketWait::WRITE, m_deadline)) {
                return GiveUp(error);
            }
        }
        Result last(m_pq);
        for (;;) {
            while (m_pq.PQisBusy(m_connection) != 0) {
                if (!WaitFor(m_pq.PQsocket(m_connection), SocketWait::READ, m_deadline)) {
                    return GiveUp(error);
                }
                if (m_pq.PQconsumeInput(m_connection) == 0) {
                    return Unreachable("lost the connection to " + m_url + ": " +
                                           Trimmed(m_pq.PQerrorMessage(m_connection)),
                                       error);
                }
            }
            PGresult* next = m_pq.PQgetResult(m_connection);
            if (next == nullptr) {
                return last;
            }
            // An error is the one to keep, also when results follow it.
            if (*last == nullptr || m_pq.PQresultStatus(*last) != PGRES_FATAL_ERROR) {
                last = Result(m_pq, next);
            } else {
                m_pq.PQclear(next);
            }
        }
    }

    // Past the deadline: the statement is cancelled, so that it does not
    // wait on in the server holding its place in a lock's queue. The cancel
    // request opens a connection of its own and may itself hang when the
    // server is gone, so it is left to a thread of its own.
    std::optional<Result> GiveUp(std::string* error) {
        m_gaveUp = true;
        if (PGcancel* cancel = m_pq.PQgetCancel(m_connection)) {
            std::thread([&pq = m_pq, cancel] {
                char ignored[256];
                (void)pq.PQcancel(cancel, ignored, sizeof ignored);
                pq.PQfreeCancel(cancel);
            }).detach();
        }
        return Unreachable("no answer from the record database " + m_url + " within " +
                               std::to_string(StoreCallSeconds()) + " s",
                           error);
    }

    std::optional<Result> Unreachable(const std::string& why, std::string* error) {
        m_failure = StoreFailure::UNREACHABLE;
        *error = why;
        return std::nullopt;
    }

    bool Run(const std::string& sql, const std::vector<std::optional<std::string>>& parameters,
             std::string* error) {
        const std::optional<Result> result = Exec(sql, parameters, error);
        if (!result) {
            return false;
        }
        if (!result->Is(PGRES_COMMAND_OK) && !result->Is(PGRES_TUPLES_OK)) {
            return Failed("cannot store the record in", **result, error);
        }
        return true;
    }

    bool Known(int version, std::string* error) {
        if (!KnownLayout(version, m_url, error)) {
            m_failure = StoreFailure::REFUSED;
            return false;
        }
        return true;
    }

    bool Abandon() {
        std::string ignored;  // the first error is the one to tell
        if (!m_gaveUp) {
            (void)Exec("ROLLBACK", {}, &ignored);
        }
        return false;
    }

    // 0 when the tables were never made.
    std::optional<int> Version(std::string* error) {
        const std::optional<Result> found =
            Exec("SELECT to_regclass($1::text) IS NOT NULL", {kSchemaTable}, error);
        if (!found) {
            return std::nullopt;
        }
        if (!found->Is(PGRES_TUPLES_OK) || m_pq.PQntuples(**found) != 1) {
            Failed("cannot read", **found, error);
            return std::nullopt;
        }
        if (std::string_view(m_pq.PQgetvalue(**found, 0, 0)) != "t") {
            return 0;
        }
        const std::optional<Result> version =
            Exec(std::string("SELECT coalesce(max(version), 0) FROM ") + kSchemaTable, {}, error);
        if (!version) {
            return std::nullopt;
        }
        int number = 0;
        if (!version->Is(PGRES_TUPLES_OK) || m_pq.PQntuples(**version) != 1) {
            Failed("cannot read", **version, error);
            return std::nullopt;
        }
        const std::string_view text = m_pq.PQgetvalue(**version, 0, 0);
        if (std::from_chars(text.data(), text.data() + text.size(), number).ec != std::errc()) {
            m_failure = StoreFailure::REFUSED;
            *error = m_url + ": the table layout's number reads '" + std::string(text) + "'";
            return std::nullopt;
        }
        return number;
    }

    std::vector<ColumnValue> Values(PGresult* rows, int row) const {
        std::vector<ColumnValue> values;
        values.reserve(RECORD_COLUMNS.size());
        for (int i = 0; i < static_cast<int>(RECORD_COLUMNS.size()); ++i) {
            if (m_pq.PQgetisnull(rows, row, i) != 0) {
                values.emplace_back(std::monostate{});
                continue;
            }
            const std::string_view text(m_pq.PQgetvalue(rows, row, i),
                                        static_cast<std::size_t>(m_pq.PQgetlength(rows, row, i)));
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

    bool Failed(const std::string& what, PGresult* result, std::string* error) {
        const bool broken = m_pq.PQstatus(m_connection) != CONNECTION_OK;
        m_failure = broken || Transient(m_pq.PQresultErrorField(result, PG_DIAG_SQLSTATE))
                        ? StoreFailure::UNREACHABLE
                        : StoreFailure::REFUSED;
        const std::string reason = Trimmed(result != nullptr ? m_pq.PQresultErrorMessage(result)
                                                             : m_pq.PQerrorMessage(m_connection));
        *error = what + " " + m_url + ": " +
                 (reason.empty() ? Trimmed(m_pq.PQerrorMessage(m_connection)) : reason);
        return false;
    }

    const Libpq& m_pq;
    PGconn* m_connection;
    std::string m_url;  // redacted
    int m_layout = RECORD_SCHEMA_VERSION;
    Clock::time_point m_deadline;
    bool m_gaveUp = false;
    StoreFailure m_failure = StoreFailure::REFUSED;
};

// Connected within the deadline, or null with the reason. A refusal that
// the server sent (no such database or role, a password it did not take)
// comes as its FATAL message; anything else is the server out of reach.
PGconn* Connect(const Libpq& pq, const std::string& url, Clock::time_point deadline,
                const std::string& shown, std::string* error, StoreFailure* failure) {
    // Ours first: the URL's own connect_timeout or application_name, when it
    // has one, comes later and wins. The keep-alives find a server that
    // went away mid-statement, where nothing else would.
    const std::string forLibpq = UrlForLibpq(url);
    const char* keywords[] = {"connect_timeout",           "keepalives",       "keepalives_idle",
                              "keepalives_interval",       "keepalives_count", "tcp_user_timeout",
                              "fallback_application_name", "dbname",           nullptr};
    const char* values[] = {kConnectSeconds,  "1",    "5", "2", "3", "10000", "quillon",
                            forLibpq.c_str(), nullptr};
    // The host name is looked up inside this call, outside the deadline:
    // the resolver's own time-outs bound it.
    PGconn* connection = pq.PQconnectStartParams(keywords, values, 1);
    *failure = StoreFailure::UNREACHABLE;
    if (connection == nullptr) {
        *error = "cannot reach the record database " + shown + ": out of memory";
        return nullptr;
    }
    PostgresPollingStatusType status = PGRES_POLLING_WRITING;
    while (pq.PQstatus(connection) != CONNECTION_BAD && status != PGRES_POLLING_OK &&
           status != PGRES_POLLING_FAILED) {
        const SocketWait wait =
            status == PGRES_POLLING_READING ? SocketWait::READ : SocketWait::WRITE;
        if (!WaitFor(pq.PQsocket(connection), wait, deadline)) {
            *error = "cannot reach the record database " + shown + ": no answer within " +
                     std::to_string(StoreCallSeconds()) + " s";
            pq.PQfinish(connection);
            return nullptr;
        }
        status = pq.PQconnectPoll(connection);
    }
    if (pq.PQstatus(connection) != CONNECTION_OK) {
        const std::string reason = Trimmed(pq.PQerrorMessage(connection));
        if (reason.find("FATAL:") != std::string::npos) {
            *failure = StoreFailure::REFUSED;
        }
        *error = "cannot reach the record database " + shown + ": " + reason;
        pq.PQfinish(connection);
        return nullptr;
    }
    if (pq.PQsetnonblocking(connection, 1) != 0) {
        *error = "cannot use the record database " + shown + ": " +
                 Trimmed(pq.PQerrorMessage(connection));
        pq.PQfinish(connection);
        return nullptr;
    }
    *failure = StoreFailure::NONE;
    return connection;
}

}  // namespace

bool CheckPostgresUrl(const std::string& url, std::string* error) {
    const Libpq* loaded = LoadLibpq(error);
    if (loaded == nullptr) {
        return false;
    }
    const Libpq& pq = *loaded;
    char* message = nullptr;
    PQconninfoOption* options = pq.PQconninfoParse(UrlForLibpq(url).c_str(), &message);
    if (options == nullptr) {
        *error = std::string("'").append(RedactUrl(url)) + "' is no PostgreSQL URL: " +
                 (message != nullptr ? Trimmed(message) : std::string("out of memory"));
        pq.PQfreemem(message);
        return false;
    }
    pq.PQconninfoFree(options);
    return true;
}

std::unique_ptr<RecordStore> OpenPostgresStore(const std::string& url, StoreAccess access,
                                               std::string* error, StoreFailure* failure) {
    const Libpq* loaded = LoadLibpq(error);
    if (loaded == nullptr) {
        *failure = StoreFailure::REFUSED;
        return nullptr;
    }
    const Libpq& pq = *loaded;
    const auto deadline = Clock::now() + std::chrono::seconds(StoreCallSeconds());
    const std::string shown = RedactUrl(url);
    PGconn* connection = Connect(pq, url, deadline, shown, error, failure);
    if (connection == nullptr) {
        return nullptr;
    }
    // The server's notices ("already exists, skipping") are no concern of
    // the operator's: libpq would print them on stderr.
    pq.PQsetNoticeProcessor(
        connection, [](void*, const char*) {}, nullptr);
    auto store = std::make_unique<PostgresStore>(pq, connection, shown);
    if (!store->Prepare(access, deadline, error)) {
        *failure = store->Failure();
        return nullptr;
    }
    return store;
}

}  // namespace quillon::records
