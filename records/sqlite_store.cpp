// sqlite:PATH: one file, written by every process on the machine that flashes.
// WAL lets a reader list while another process writes; the busy time-out
// lets the writers take turns instead of failing.

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/utf8.h"
#include "records/backings.h"
#include "records/columns.h"

namespace quillon::records {
namespace {

// The pause between Prepare's attempts to switch the journal mode.
constexpr int kBusyRetryMilliseconds = 10;
// How many of SQLite's steps go between looks at the clock: a few
// microseconds' work.
constexpr int kProgressSteps = 1000;

using Clock = std::chrono::steady_clock;

// A writer holds the lock for one insert, so a crowd of them takes turns
// well within the bound; a lock held longer (a reader's open transaction, a
// hung process) is the store being out of reach.
int BusyMilliseconds() {
    // Serves both as SQLite's own busy time-out, fixed when the store is opened, and as the limit
    // of Prepare's retry loop.
    return StoreCallSeconds() * 1000;
}

// Times are kept as TEXT. Their fixed-width UTC form sorts as the times do, so comparisons and the
// started_at index work on the text.
const char* SqliteType(ColumnType type) {
    switch (type) {
        case ColumnType::INTEGER:
            return "INTEGER";
        case ColumnType::REAL:
            return "REAL";
        case ColumnType::TEXT:
        case ColumnType::TIME:
            break;
    }
    return "TEXT";
}

// A statement's parameter n: ?1.
std::string Placeholder(int n, const Column& /*column*/) {
    // Appended, not "?" + std::to_string(n): GCC 12 at -O3 warns of an
    // overlap (-Wrestrict) when a literal goes in front of a temporary.
    return std::string("?").append(std::to_string(n));
}

std::string CreateCountersSql();

// Builds several statements in one string, which sqlite3_exec runs in turn. Each column leaves a
// trailing comma that the PRIMARY KEY clause then follows. The columns stand in the order of
// RECORD_COLUMNS, which UpgradeSql relies on when it adds the later ones by index.
std::string CreateTableSql() {
    std::string sql = std::string("CREATE TABLE IF NOT EXISTS ") + RECORDS_TABLE + " (";
    for (const Column& column : RECORD_COLUMNS) {
        sql += std::string(column.name) + " " + SqliteType(column.type) +
               (column.nullable ? ", " : " NOT NULL, ");
    }
    return sql + "PRIMARY KEY (id));" + "CREATE INDEX IF NOT EXISTS " + RECORDS_TABLE +
           "_started_at ON " + RECORDS_TABLE + " (started_at);" + "CREATE INDEX IF NOT EXISTS " +
           RECORDS_TABLE + "_device_serial ON " + RECORDS_TABLE + " (device_serial);" +
           CreateCountersSql();
}

std::string CreateCountersSql() {
    std::string sql =
        std::string("CREATE TABLE IF NOT EXISTS ") + COUNTERS_TABLE +
        " (name TEXT PRIMARY KEY, next_number INTEGER NOT NULL CHECK (next_number >= 0));";
    for (const std::string& index : UnitIndexSql()) {
        sql += index + ";";
    }
    return sql;
}

// An earlier layout to this one: the columns added since, nullable, at the
// end, and the counters.
std::string UpgradeSql(int layout) {
    // LAYOUT_COLUMNS gives the number of columns the old layout had, which is also the index of
    // the first one it lacks. With 5 old columns and 8 now, indexes 5, 6 and 7 are added. The
    // columns carry no NOT NULL, since rows already in the table have no value for them.
    std::string sql;
    for (std::size_t i = LAYOUT_COLUMNS.at(static_cast<std::size_t>(layout));
         i < RECORD_COLUMNS.size(); ++i) {
        sql += std::string("ALTER TABLE ") + RECORDS_TABLE + " ADD COLUMN " +
               RECORD_COLUMNS[i].name + " " + SqliteType(RECORD_COLUMNS[i].type) + ";";
    }
    return sql + CreateCountersSql();
}

// What an error code says of the store: one that will not take records as
// named, or one busy or failing for now.
StoreFailure FailureOf(int code) {
    // The low byte of an extended code is its primary code: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
    // 0xFF is 5, SQLITE_BUSY. Without the mask, extended codes would fall through to REFUSED.
    switch (code & 0xFF) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
        case SQLITE_IOERR:
        case SQLITE_FULL:
        case SQLITE_PROTOCOL:
        case SQLITE_INTERRUPT:
        case SQLITE_NOMEM:
            return StoreFailure::UNREACHABLE;
        default:
            return StoreFailure::REFUSED;
    }
}

// One prepared statement, finalised when it goes.
class Statement {
  public:
    // A failed prepare is remembered, not thrown. Callers ask Prepared() before they bind or step.
    Statement(sqlite3* db, const std::string& sql) {
        m_status = sqlite3_prepare_v2(db, sql.c_str(), -1, &m_statement, nullptr);
    }
    // Finalising a null statement does nothing, so this also holds after a failed prepare.
    ~Statement() { sqlite3_finalize(m_statement); }
    // A copy would finalise the same statement twice.
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool Prepared() const { return m_status == SQLITE_OK; }
    sqlite3_stmt* operator*() const { return m_statement; }

    // Parameters count from 1, unlike the columns in Value. An empty ColumnValue is bound as NULL.
    // On false, the reason is still in the connection for Failed to read.
    bool Bind(int index, const ColumnValue& value) {
        if (const std::int64_t* number = std::get_if<std::int64_t>(&value)) {
            return sqlite3_bind_int64(m_statement, index, *number) == SQLITE_OK;
        }
        if (const double* real = std::get_if<double>(&value)) {
            return sqlite3_bind_double(m_statement, index, *real) == SQLITE_OK;
        }
        if (const std::string* text = std::get_if<std::string>(&value)) {
            // SQLITE_TRANSIENT makes SQLite copy the text at once. TakeNumber and NextNumber bind
            // a temporary that is gone by the time they step the statement, so a borrowed pointer
            // would dangle there.
            return sqlite3_bind_text(m_statement, index, text->data(),
                                     static_cast<int>(text->size()), SQLITE_TRANSIENT) == SQLITE_OK;
        }
        return sqlite3_bind_null(m_statement, index) == SQLITE_OK;
    }

    // Goes by the type of the value actually stored in this row, not the type the column was
    // declared with. Columns count from 0.
    ColumnValue Value(int column) const {
        switch (sqlite3_column_type(m_statement, column)) {
            case SQLITE_INTEGER:
                return static_cast<std::int64_t>(sqlite3_column_int64(m_statement, column));
            case SQLITE_FLOAT:
                return sqlite3_column_double(m_statement, column);
            case SQLITE_NULL:
                return std::monostate{};
            default: {
                // The text is fetched before its length: sqlite3_column_text may convert the
                // value, and the byte count must be that of the converted form.
                const unsigned char* text = sqlite3_column_text(m_statement, column);
                return std::string(
                    reinterpret_cast<const char*>(text),
                    static_cast<std::size_t>(sqlite3_column_bytes(m_statement, column)));
            }
        }
    }

  private:
    sqlite3_stmt* m_statement = nullptr;
    int m_status = SQLITE_ERROR;
};

// Owns one connection. Prepare must succeed before the other methods are used, since it settles
// m_layout and makes the tables. After it no transaction stays open, so each later statement
// commits by itself.
class SqliteStore : public RecordStore {
  public:
    // SQLite keeps the pointer to this object for the callback, so the store must stay at its
    // address while the connection is open.
    SqliteStore(sqlite3* db, std::string path) : m_db(db), m_path(std::move(path)) {
        sqlite3_progress_handler(m_db, kProgressSteps, &SqliteStore::PastDeadline, this);
    }
    ~SqliteStore() override { sqlite3_close_v2(m_db); }
    SqliteStore(const SqliteStore&) = delete;
    SqliteStore& operator=(const SqliteStore&) = delete;

    // Tells OpenSqliteStore what kind of failure made Prepare return false.
    StoreFailure Failure() const { return m_failure; }

    // The table is there, or made or brought up to date, and its layout is
    // one this build knows.
    bool Prepare(StoreAccess access, std::string* error) {
        if (access == StoreAccess::WRITE) {
            // Opening for read and write falls back to a read-only connection when the system
            // denies writing, so a successful open does not prove that the file can be written.
            // m_failure keeps its initial REFUSED here.
            if (sqlite3_db_readonly(m_db, "main") == 1) {
                *error = "cannot write the record database " + m_path + ": it is read-only";
                return false;
            }
            // Kept in the file: set once, by whichever process comes first.
            // Changing it takes the file for itself from a read lock, and
            // SQLite fails such an upgrade at once, without the busy wait,
            // while another process is doing the same (waiting could
            // deadlock both): so try again here, within the same time-out.
            int waited = 0;
            int status = Exec("PRAGMA journal_mode=WAL");
            // The low byte is compared because the connection returns extended codes. With a bound
            // of 2 s the limit is 2000 ms, about 200 sleeps of 10 ms. Counting at least 1 for each
            // sleep makes the loop end even if SQLite reports 0.
            while ((status & 0xFF) == SQLITE_BUSY && waited < BusyMilliseconds()) {
                waited += std::max(1, sqlite3_sleep(kBusyRetryMilliseconds));
                status = Exec("PRAGMA journal_mode=WAL");
            }
            if (status != SQLITE_OK) {
                return Failed("cannot use the record database", error);
            }
            // Taken as a writer at once, so that two processes that find no
            // table, or one of layout 1, do not both make or change it.
            if (!Run("BEGIN IMMEDIATE", error)) {
                return false;
            }
        }
        // A writer reads this inside its transaction, so it sees what a process that held the lock
        // before it has made. A new, empty file has version 0.
        std::optional<int> version = UserVersion(error);
        bool ok = version.has_value() && KnownLayout(*version, m_path, error);
        if (version && !ok && *version > RECORD_SCHEMA_VERSION) {
            m_failure = StoreFailure::REFUSED;
        }
        // The new version number is written in the same transaction as the tables it describes, so
        // a kill in between leaves the old layout with its old number. Version 0 gets the full set
        // of tables, a later one just what it lacks.
        if (ok && access == StoreAccess::WRITE && *version < RECORD_SCHEMA_VERSION) {
            ok = Run((*version == 0 ? CreateTableSql() : UpgradeSql(*version)) +
                         "PRAGMA user_version=" + std::to_string(RECORD_SCHEMA_VERSION),
                     error);
        }
        if (access == StoreAccess::WRITE && ok) {
            ok = Run("COMMIT", error);
        } else if (access == StoreAccess::WRITE) {
            std::string ignored;  // the first error is the one to tell
            (void)Run("ROLLBACK", &ignored);
        } else if (ok) {
            // A reader does not upgrade the file, so it remembers the layout it found and the
            // queries are built for that. A writer keeps the initial value, the current layout,
            // because it has just brought the file there.
            m_layout = *version;
        }
        return ok;
    }

    bool Store(const FlashRecord& record, std::string* error) override {
        Statement insert(m_db, UpsertSql("?"));
        if (!insert.Prepared()) {
            return Failed("cannot store the record in", error);
        }
        const std::vector<ColumnValue> values = RecordValues(record);
        // RecordValues gives the values in the order of the statement's parameters. Value 0 goes
        // to parameter 1.
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (!insert.Bind(static_cast<int>(i + 1), values[i])) {
                return Failed("cannot store the record in", error);
            }
        }
        // With no transaction open, SQLITE_DONE means that the record is committed. A lock held by
        // another writer has by then been waited for, up to the busy time-out.
        if (sqlite3_step(*insert) != SQLITE_DONE) {
            return Failed("cannot store the record in", error);
        }
        return true;
    }

    std::optional<std::vector<FlashRecord>> List(const RecordFilter& filter,
                                                 std::string* error) override {
        std::vector<FlashRecord> records;
        // Layout 0 is a file without tables. A query would fail there, while the true answer is
        // that there are no records.
        if (m_layout == 0) {
            return records;
        }
        // Sets the deadline for the rest of this method and clears it on each way out.
        const Bound within(*this);
        Statement select(m_db, ListSql(m_layout, ColumnList(m_layout), filter, Placeholder));
        const std::vector<ColumnValue> parameters = ListValues(filter);
        bool bound = select.Prepared();
        // Stops at the first failed bind, and is skipped altogether if the prepare failed. One
        // check after the loop then covers both.
        for (std::size_t i = 0; bound && i < parameters.size(); ++i) {
            bound = select.Bind(static_cast<int>(i + 1), parameters[i]);
        }
        if (!bound) {
            Failed("cannot read the records of", error);
            return std::nullopt;
        }
        int status = SQLITE_ROW;
        while ((status = sqlite3_step(*select)) == SQLITE_ROW) {
            std::vector<ColumnValue> values;
            values.reserve(RECORD_COLUMNS.size());
            // Reads as many values as the current layout has columns, also from an older file. The
            // list from ColumnList(m_layout) therefore has to yield that many for each layout.
            for (int i = 0; i < static_cast<int>(RECORD_COLUMNS.size()); ++i) {
                values.push_back(select.Value(i));
            }
            std::string why;
            // One row that does not read fails the whole list, so the caller does not take a
            // shortened list for a complete one.
            std::optional<FlashRecord> record = RecordFromValues(values, &why);
            if (!record) {
                *error = m_path + ": a row does not read as a record: " + why;
                return std::nullopt;
            }
            records.push_back(std::move(*record));
        }
        // The loop also ends on an error or on the deadline. The rows read so far are then
        // dropped.
        if (status != SQLITE_DONE) {
            Failed("cannot read the records of", error);
            return std::nullopt;
        }
        return records;
    }

    std::optional<std::vector<SummaryRow>> Summarize(const RecordFilter& filter, SummaryBy by,
                                                     std::string* error) override {
        std::vector<SummaryRow> summary;
        if (m_layout == 0) {
            return summary;
        }
        const Bound within(*this);
        // Works as List does, but binds FilterValues where List binds ListValues. Each list of
        // values has to match the placeholders of its own SQL.
        Statement select(
            m_db, SummarySql(m_layout, SummaryKey(by, m_layout, false), filter, Placeholder));
        const std::vector<ColumnValue> parameters = FilterValues(filter);
        bool bound = select.Prepared();
        for (std::size_t i = 0; bound && i < parameters.size(); ++i) {
            bound = select.Bind(static_cast<int>(i + 1), parameters[i]);
        }
        if (!bound) {
            Failed("cannot summarize the records of", error);
            return std::nullopt;
        }
        int status = SQLITE_ROW;
        while ((status = sqlite3_step(*select)) == SQLITE_ROW) {
            std::vector<ColumnValue> row;
            row.reserve(static_cast<std::size_t>(sqlite3_column_count(*select)));
            // The width is asked of the statement, because the columns are chosen by SummarySql
            // and not by RECORD_COLUMNS.
            for (int i = 0; i < sqlite3_column_count(*select); ++i) {
                row.push_back(select.Value(i));
            }
            std::string why;
            // AddSummaryRow gets the summary built so far together with the new row, so rows have
            // to be passed in the order the query returns them.
            if (!AddSummaryRow(summary, row, &why)) {
                *error = m_path + ": " + why;
                return std::nullopt;
            }
        }
        if (status != SQLITE_DONE) {
            Failed("cannot summarize the records of", error);
            return std::nullopt;
        }
        return summary;
    }

    std::optional<std::uint64_t> TakeNumber(const std::string& counter,
                                            std::string* error) override {
        // Reading and raising the counter is one statement, so two processes cannot get the same
        // number. With next_number at 41 it stores 42 and returns 41. A number once taken is used
        // up, even if the caller then fails.
        Statement take(m_db, std::string("UPDATE ") + COUNTERS_TABLE +
                                 " SET next_number = next_number + 1 WHERE name = ?1"
                                 " RETURNING next_number - 1");
        if (!take.Prepared() || !take.Bind(1, counter)) {
            Failed("cannot take a unit number from", error);
            return std::nullopt;
        }
        const int status = sqlite3_step(*take);
        // Finishing without a row means that the UPDATE matched no name: the counter was never
        // started.
        if (status == SQLITE_DONE) {
            *error = NoCounter(counter);
            return std::nullopt;
        }
        // Copied out before the next step, after which the row's values are no longer valid.
        const ColumnValue value = status == SQLITE_ROW ? take.Value(0) : ColumnValue();
        // The update is done when the statement finishes.
        if (status != SQLITE_ROW || sqlite3_step(*take) != SQLITE_DONE ||
            !std::holds_alternative<std::int64_t>(value)) {
            Failed("cannot take a unit number from", error);
            return std::nullopt;
        }
        return static_cast<std::uint64_t>(std::get<std::int64_t>(value));
    }

    bool StartCounter(const std::string& counter, std::uint64_t next, std::string* error) override {
        // SQLite's integers are signed and 64 bits wide, so a larger number would turn negative in
        // the cast below.
        if (next > static_cast<std::uint64_t>(INT64_MAX)) {
            *error = "a counter starts at most at " + std::to_string(INT64_MAX);
            return false;
        }
        // Makes the counter or moves it forward, never back. With the counter at 50, a start at 60
        // sets 60 and a start at 50 is accepted unchanged, but a start at 40 fails the WHERE and
        // changes no row.
        Statement start(m_db, std::string("INSERT INTO ") + COUNTERS_TABLE +
                                  " (name, next_number) VALUES (?1, ?2)"
                                  " ON CONFLICT (name) DO UPDATE SET next_number = ?2"
                                  " WHERE next_number <= ?2");
        if (!start.Prepared() || !start.Bind(1, counter) ||
            !start.Bind(2, static_cast<std::int64_t>(next)) ||
            sqlite3_step(*start) != SQLITE_DONE) {
            return Failed("cannot start the counter in", error);
        }
        // Zero changed rows is how the refused step back shows, since SQLite does not treat it as
        // an error.
        if (sqlite3_changes(m_db) == 0) {
            std::string why;
            // Read for the message alone. If it cannot be read, the requested number takes its
            // place.
            const std::optional<std::uint64_t> now = NextNumber(counter, &why);
            *error = CounterGoesBack(counter, now.value_or(next), next);
            return false;
        }
        return true;
    }

    // Looks at the counter without taking a number. An empty result has two meanings: a failure
    // fills *error, while a missing counter leaves *error as it was. Callers that need to tell
    // them apart must pass in an empty string.
    std::optional<std::uint64_t> NextNumber(const std::string& counter,
                                            std::string* error) override {
        if (m_layout < 3) {
            return std::nullopt;  // no counters before layout 3
        }
        Statement read(
            m_db, std::string("SELECT next_number FROM ") + COUNTERS_TABLE + " WHERE name = ?1");
        if (!read.Prepared() || !read.Bind(1, counter)) {
            Failed("cannot read the counters of", error);
            return std::nullopt;
        }
        const int status = sqlite3_step(*read);
        if (status == SQLITE_DONE) {
            return std::nullopt;
        }
        const ColumnValue value = status == SQLITE_ROW ? read.Value(0) : ColumnValue();
        if (!std::holds_alternative<std::int64_t>(value)) {
            Failed("cannot read the counters of", error);
            return std::nullopt;
        }
        return static_cast<std::uint64_t>(std::get<std::int64_t>(value));
    }

  private:
    // A read that runs past the bound is called off, as a lock held past it
    // is by the busy time-out: a summary of years of a busy line must not
    // hold its caller (a page's request, a script) without end.
    class Bound {
      public:
        // There is one deadline per store, so these must not be nested: the inner one would clear
        // the deadline of the outer.
        explicit Bound(SqliteStore& store) : m_store(store) {
            m_store.m_deadline = Clock::now() + std::chrono::seconds(StoreCallSeconds());
        }
        // Without the reset, a later write on this store would be broken off by a deadline meant
        // for a finished read.
        ~Bound() { m_store.m_deadline.reset(); }
        Bound(const Bound&) = delete;
        Bound& operator=(const Bound&) = delete;

      private:
        SqliteStore& m_store;
    };

    // SQLite calls this as a plain C function, with the pointer given in the constructor. A
    // nonzero return ends the running statement with SQLITE_INTERRUPT, which FailureOf counts as
    // UNREACHABLE. With no deadline set it lets the statement go on.
    static int PastDeadline(void* self) {
        const auto& deadline = static_cast<SqliteStore*>(self)->m_deadline;
        return deadline && Clock::now() > *deadline ? 1 : 0;
    }

    // Hands back the bare code and leaves m_failure alone, so that Prepare can look for a busy
    // database and try again. Of several statements, those after a failed one are not run.
    int Exec(const std::string& sql) {
        return sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, nullptr);
    }

    bool Run(const std::string& sql, std::string* error) {
        if (Exec(sql) != SQLITE_OK) {
            return Failed("cannot use the record database", error);
        }
        return true;
    }

    std::optional<int> UserVersion(std::string* error) {
        Statement pragma(m_db, "PRAGMA user_version");
        if (!pragma.Prepared() || sqlite3_step(*pragma) != SQLITE_ROW) {
            Failed("cannot read the record database", error);
            return std::nullopt;
        }
        return sqlite3_column_int(*pragma, 0);
    }

    // Must be called straight after the failing call, because the next use of the connection may
    // replace its error code and message. It returns false so that methods returning bool can end
    // with it.
    bool Failed(const std::string& what, std::string* error) {
        const int code = sqlite3_extended_errcode(m_db);
        m_failure = FailureOf(code);
        *error = what + " " + m_path + ": " +
                 (code == SQLITE_INTERRUPT
                      ? "no answer within " + std::to_string(StoreCallSeconds()) + " s"
                      : std::string(sqlite3_errmsg(m_db)));
        return false;
    }

    sqlite3* m_db;
    // Set while a Bound is alive, and empty otherwise.
    std::optional<Clock::time_point> m_deadline;
    // The path as the URL wrote it, for messages. The one SQLite opened may have "./" in front.
    std::string m_path;
    // The layout that queries are built for. Prepare lowers it when a reader finds an older file.
    int m_layout = RECORD_SCHEMA_VERSION;
    // Starts as REFUSED for the failures found without an SQLite error code, such as a read-only
    // file.
    StoreFailure m_failure = StoreFailure::REFUSED;
};

}  // namespace

// SQLite takes an empty name for a temporary database that vanishes on closing, so the records
// would be lost without a word.
bool CheckSqliteUrl(const std::string& path, std::string* error) {
    if (path.empty()) {
        *error = "the record URL sqlite: names no file: write sqlite:PATH";
        return false;
    }
    return true;
}

// The url parameter is what follows "sqlite:", and failure must not be null. On success *failure
// still says REFUSED, so the returned pointer is what tells the outcome.
std::unique_ptr<RecordStore> OpenSqliteStore(const std::string& url, StoreAccess access,
                                             std::string* error, StoreFailure* failure) {
    const std::string path = SqliteFilePath(url);
    *failure = StoreFailure::REFUSED;
    std::error_code ignored;
    if (access == StoreAccess::WRITE) {
        const std::filesystem::path folder = platform::PathFromUtf8(path).parent_path();
        // SQLite creates a missing file but not its folder, and its own message would not name the
        // folder. A bare file name such as a.db has an empty parent and needs no check.
        if (!folder.empty() && !std::filesystem::is_directory(folder, ignored)) {
            *error = "cannot open the record database " + url + ": the folder " +
                     platform::Utf8FromPath(folder) + " does not exist";
            return nullptr;
        }
    }
    sqlite3* db = nullptr;
    // A reader opens without the create flag, so listing from a mistyped path does not leave an
    // empty database behind. With SQLITE_OPEN_NOMUTEX, two threads must not use the connection at
    // the same time.
    const int flags = (access == StoreAccess::WRITE ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE
                                                    : SQLITE_OPEN_READONLY) |
                      SQLITE_OPEN_NOMUTEX;
    const int status = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    // Asked after the open has failed, to give a plainer reason than SQLite's own. A failed open
    // usually still yields a handle, which has to be closed.
    if (status != SQLITE_OK && access == StoreAccess::READ &&
        !std::filesystem::exists(platform::PathFromUtf8(path), ignored)) {
        *error = "cannot open the record database " + url +
                 ": there is no such file (flash --record makes it)";
        sqlite3_close_v2(db);
        return nullptr;
    }
    // The handle is null when SQLite had no memory for it, and the status is then all there is to
    // go by. The message belongs to the handle, so it is copied before the close.
    if (status != SQLITE_OK) {
        *failure = FailureOf(db != nullptr ? sqlite3_extended_errcode(db) : status);
        *error = "cannot open the record database " + url + ": " +
                 (db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(status));
        sqlite3_close_v2(db);
        return nullptr;
    }
    sqlite3_extended_result_codes(db, 1);
    // Must come before Prepare, whose BEGIN IMMEDIATE would otherwise fail at once while another
    // process writes.
    sqlite3_busy_timeout(db, BusyMilliseconds());
    // From here on the store owns the connection and closes it, also when Prepare fails below.
    auto store = std::make_unique<SqliteStore>(db, url);
    if (!store->Prepare(access, error)) {
        *failure = store->Failure();
        return nullptr;
    }
    return store;
}

}  // namespace quillon::records
