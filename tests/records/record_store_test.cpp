// The records room: each store keeps every field of a record as given, also
// text that looks like SQL, under writers that race; the spool keeps what a
// store would not take until it does. The SQLite store runs here in a temp
// folder; postgres_test.sh runs the same store cases against a real server
// by setting QUILLON_TEST_POSTGRES_URL.

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numeric>
#include <random>
#include <sstream>
#include <thread>

#include "platform/process.h"
#include "records/columns.h"
#include "records/flash_record.h"
#include "records/record_json.h"
#include "records/record_time.h"
#include "records/spool.h"
#include "tests/records/record_fixtures.h"

namespace quillon::records {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// Runs statements on a store behind the records room's back.
void SqliteExec(const std::string& url, const std::string& sql) {
    // The seven characters cut off are the scheme "sqlite:", so "sqlite:/tmp/d/records.sqlite"
    // opens "/tmp/d/records.sqlite". A failed ASSERT below leaves only this helper: the test that
    // called it goes on, with the failure recorded.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(url.substr(7).c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    const int status = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
    EXPECT_EQ(status, SQLITE_OK) << (message != nullptr ? message : "") << "\n" << sql;
    // sqlite3_exec allocates the message only on an error, and it must be freed by SQLite's own
    // function. On success the pointer is still null, which sqlite3_free accepts.
    sqlite3_free(message);
    sqlite3_close(db);
}

// Sends the whole text in one PQexec, which runs several statements as one transaction and returns
// the result of the last, or of the one that failed. An error halfway through a downgrade
// therefore leaves the table as it was. The last statement must return no rows: a SELECT would end
// as PGRES_TUPLES_OK and fail the check.
void PostgresExec(const std::string& url, const std::string& sql) {
    PGconn* connection = PQconnectdb(url.c_str());
    ASSERT_EQ(PQstatus(connection), CONNECTION_OK) << PQerrorMessage(connection);
    PGresult* result = PQexec(connection, sql.c_str());
    EXPECT_EQ(PQresultStatus(result), PGRES_COMMAND_OK) << PQresultErrorMessage(result) << sql;
    // The result belongs to the caller and is not freed with the connection; its error text lives
    // inside it, so it is read first.
    PQclear(result);
    PQfinish(connection);
}

// The stores that the cases run against: SQLite always, PostgreSQL when a
// server is given.
struct Backing {
    // Ends up in the names of the tests through BackingName, so it must be unique and made only of
    // letters, digits and underscores, as GoogleTest demands.
    std::string name;
    // SQLite puts a file into the given folder, so each folder is a fresh store. PostgreSQL
    // ignores the folder and always gives the one server, whose table keeps the rows of other
    // tests; that is why the cases mark their records with Unique and filter by that mark.
    std::function<std::string(const TempDir&)> url;
    // Runs what `downgrade` returns, several statements in one string, over a connection of its
    // own.
    std::function<void(const std::string& url, const std::string& sql)> exec;
    // Takes a store of this layout back to an earlier layout, as an earlier
    // version made it.
    std::function<std::string(int layout)> downgrade;
};

// Drops the columns, their indexes and the counters that came after `layout`.
std::string DropLaterColumns(int layout, bool oneStatement) {
    std::string sql;
    // SQLite refuses to drop a column that an index still uses, so the indexes go first.
    // PostgreSQL drops such indexes along with the column, so the form with one statement leaves
    // this out.
    if (layout < 3 && !oneStatement) {
        for (const char* column : {"unit_serial", "unit_text", "batch", "fixture"}) {
            sql += std::string("DROP INDEX IF EXISTS flash_records_") + column + ";";
        }
    }
    // The entry for a layout is used as the index of the first column to drop, so it has to be the
    // number of columns that layout had. This works only while new columns are added at the end of
    // RECORD_COLUMNS: one put in the middle would shift the others, and the wrong ones would be
    // dropped.
    for (std::size_t i = LAYOUT_COLUMNS.at(static_cast<std::size_t>(layout));
         i < RECORD_COLUMNS.size(); ++i) {
        // For columns a and b, the single statement grows as "ALTER TABLE flash_records DROP
        // COLUMN a, DROP COLUMN b"; an empty `sql` marks the first turn, which holds because no
        // index statements were added in this form. SQLite takes one column per ALTER TABLE, so
        // the other form writes a full statement, with its semicolon, for each.
        sql += oneStatement ? std::string(sql.empty() ? "ALTER TABLE flash_records" : ",") +
                                  " DROP COLUMN " + RECORD_COLUMNS[i].name
                            : std::string("ALTER TABLE flash_records DROP COLUMN ") +
                                  RECORD_COLUMNS[i].name + ";";
    }
    if (oneStatement) {
        sql += ";";
    }
    // Every part ends in a semicolon, so that the caller can append the statement that sets the
    // layout number.
    return sql + (layout < 3 ? "DROP TABLE IF EXISTS quillon_counters;" : "");
}

// GoogleTest finds this by argument type when it prints a test's parameter. Without it, a failure
// would show the raw bytes of the struct.
void PrintTo(const Backing& backing, std::ostream* out) {
    *out << backing.name;
}

// GoogleTest calls this while it sets up the parameterized tests, before the first one runs, so
// the server's URL must be in the environment when the program starts.
std::vector<Backing> Backings() {
    std::vector<Backing> backings = {
        {"Sqlite", [](const TempDir& dir) { return "sqlite:" + dir / "records.sqlite"; },
         SqliteExec,
         [](int layout) {
             // The SQLite store keeps its layout number in the file's user_version, so columns and
             // number must go back together: with the old number missing, the store would be taken
             // for a current one that lacks columns.
             return DropLaterColumns(layout, false) +
                    "PRAGMA user_version=" + std::to_string(layout);
         }}};
    if (const char* url = std::getenv("QUILLON_TEST_POSTGRES_URL")) {
        // The URL is copied into the lambda, since the buffer that getenv returns may change when
        // the environment does, and tests below set and unset variables.
        backings.push_back(
            {"Postgres", [text = std::string(url)](const TempDir&) { return text; }, PostgresExec,
             [](int layout) {
                 // PostgreSQL has no user_version; the layout number is a row in a table of its
                 // own. This UPDATE comes last, so its result is the one PostgresExec checks.
                 return DropLaterColumns(layout, true) +
                        "UPDATE quillon_records_schema SET version = " + std::to_string(layout);
             }});
    }
    return backings;
}

// Runs each case once per backing. GoogleTest builds a new fixture for every test, hence a new
// folder and, for SQLite, a new database file.
class RecordStoreTest : public testing::TestWithParam<Backing> {
  protected:
    // Opens a new connection at each call, to whatever m_url holds at that moment. A failure is
    // recorded and comes back as null, as ASSERT cannot be used in a function that returns a
    // value; callers that go on to use the store check it themselves.
    std::unique_ptr<RecordStore> Open(StoreAccess access = StoreAccess::WRITE) {
        std::string error;
        std::unique_ptr<RecordStore> store = OpenRecordStore(m_url, access, &error);
        EXPECT_TRUE(store) << error;
        return store;
    }
    // Lists by device serial, which also keeps out what other tests left on a shared server. A
    // failed listing is recorded and becomes an empty list, so a caller's check of the size fails
    // instead of reading a missing value.
    std::vector<FlashRecord> ListSerial(RecordStore& store, const std::string& serial) {
        std::string error;
        RecordFilter filter;
        filter.serial = serial;
        std::optional<std::vector<FlashRecord>> rows = store.List(filter, &error);
        EXPECT_TRUE(rows) << error;
        return rows.value_or(std::vector<FlashRecord>{});
    }

    // Must stay above m_url: members are initialized in the order they are declared, and the URL
    // is made from this folder.
    TempDir m_dir;
    std::string m_url = GetParam().url(m_dir);
};

// Whole records are compared, so a field that is lost, or an unset one that comes back as an empty
// text, fails the test. Rows are matched by position: the listing must give the full record before
// the bare one.
TEST_P(RecordStoreTest, KeepsEveryFieldAsGiven) {
    const std::string serial = Unique("RT-");
    FlashRecord bare = BareRecord("serial:/dev/ttyUSB0@9600");
    bare.deviceSerial = serial;  // only to find it again
    const FlashRecord cases[] = {FullRecord(serial), bare};
    std::unique_ptr<RecordStore> store = Open();
    ASSERT_TRUE(store);
    std::string error;
    for (const FlashRecord& record : cases) {
        ASSERT_TRUE(store->Store(record, &error)) << error;
    }
    // Reads over a second connection while the writer is still open, so the rows come from what
    // was committed and not from anything the writer holds. The temporary store lives until the
    // end of the statement, and the rows are returned by value.
    const std::vector<FlashRecord> rows = ListSerial(*Open(StoreAccess::READ), serial);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], cases[0]);
    EXPECT_EQ(rows[1], cases[1]);
}

// A record sent again from the spool, after the first send did arrive.
TEST_P(RecordStoreTest, StoresARecordOnceWhenSentTwice) {
    const FlashRecord record = FullRecord(Unique("TWICE-"));
    std::unique_ptr<RecordStore> store = Open();
    ASSERT_TRUE(store);
    std::string error;
    ASSERT_TRUE(store->Store(record, &error)) << error;
    // The same object is sent, so the id is the same too. The store has to report success here,
    // not a duplicate key, and still keep one row.
    ASSERT_TRUE(store->Store(record, &error)) << error;
    EXPECT_EQ(ListSerial(*store, *record.deviceSerial).size(), 1u);
}

// Each text would break a different way of pasting values into SQL: a quote that ends the literal,
// quotes and a backslash, the placeholder marks of both databases and of printf, and a condition
// that is always true. The tag makes each text unique, so that a search for it can find one row
// only.
TEST_P(RecordStoreTest, StoresTextThatLooksLikeSqlVerbatim) {
    const std::string tag = Unique("");
    const std::string texts[] = {
        "'); DROP TABLE flash_records;--" + tag,
        "O'Brien \"quoted\" \\ " + tag,
        "$1 ?1 :a @b %s " + tag,
        "x' OR '1'='1" + tag,
    };
    std::unique_ptr<RecordStore> store = Open();
    ASSERT_TRUE(store);
    for (const std::string& text : texts) {
        FlashRecord record = FullRecord(text);
        record.filePath = text;
        record.host = text;
        std::string error;
        ASSERT_TRUE(store->Store(record, &error)) << error;
        // The text is now a filter value, so the query side is tested as well: pasted in as it is,
        // x' OR '1'='1 would match every row instead of one.
        const std::vector<FlashRecord> rows = ListSerial(*store, text);
        ASSERT_EQ(rows.size(), 1u) << text;
        EXPECT_EQ(rows[0], record);
    }
    // The table is still there, with all of them.
    EXPECT_EQ(ListSerial(*Open(), texts[0]).size(), 1u);
}

TEST_P(RecordStoreTest, FiltersBySerialAndStartTime) {
    const std::string a = Unique("A-");
    const std::string times[] = {"2026-12-15T23:59:59.999Z", "2026-12-16T00:00:00.000Z",
                                 "2026-12-16T12:30:00.500Z"};
    std::unique_ptr<RecordStore> store = Open();
    ASSERT_TRUE(store);
    for (const std::string& time : times) {
        FlashRecord record = FullRecord(a);
        record.startedAt = time;
        std::string error;
        ASSERT_TRUE(store->Store(record, &error)) << error;
    }
    std::string error;
    // A record of another serial, which must not appear in any of the counts below.
    ASSERT_TRUE(store->Store(FullRecord(Unique("B-")), &error)) << error;
    // The lower bound is inclusive. The first case equals the second start time and still counts
    // it, giving 2; the next lies one millisecond after the last start, giving 0; the third is
    // before them all, giving 3.
    const struct {
        const char* since;
        std::size_t rows;
    } cases[] = {{"2026-12-16T00:00:00.000Z", 2},
                 {"2026-12-16T12:30:00.501Z", 0},
                 {"2026-12-01T00:00:00.000Z", 3}};
    for (const auto& c : cases) {
        RecordFilter filter;
        filter.serial = a;
        filter.since = c.since;
        const std::optional<std::vector<FlashRecord>> rows = store->List(filter, &error);
        ASSERT_TRUE(rows) << error;
        EXPECT_EQ(rows->size(), c.rows) << c.since;
        // Times are text of fixed width in UTC, so comparing the text compares the times. With
        // fewer than two rows there is nothing to compare.
        for (std::size_t i = 1; i < rows->size(); ++i) {
            EXPECT_LT((*rows)[i - 1].startedAt, (*rows)[i].startedAt);  // oldest first
        }
    }
}

// A record is written ahead as STARTED and ended by its id; the spool may
// send either again, in any order.
TEST_P(RecordStoreTest, TheEndOfAnAttemptReplacesOnlyItsStart) {
    const struct {
        const char* name;
        // Sent in this order, under one id. Every send must succeed, also one that the store then
        // ignores.
        std::vector<FlashResult> sent;
        // What the row must hold at the end: an end replaces a start, a start replaces nothing,
        // and the first end stays. For "two ends", INTERRUPTED replaces STARTED, then VERIFIED is
        // accepted but changes nothing.
        FlashResult kept;
    } cases[] = {
        {"started, then its end",
         {FlashResult::STARTED, FlashResult::VERIFIED},
         FlashResult::VERIFIED},
        {"its end, then the start again",
         {FlashResult::VERIFIED, FlashResult::STARTED},
         FlashResult::VERIFIED},
        {"started twice", {FlashResult::STARTED, FlashResult::STARTED}, FlashResult::STARTED},
        {"two ends",
         {FlashResult::STARTED, FlashResult::INTERRUPTED, FlashResult::VERIFIED},
         FlashResult::INTERRUPTED},
    };
    std::unique_ptr<RecordStore> store = Open();
    ASSERT_TRUE(store);
    for (const auto& c : cases) {
        const std::string serial = Unique("WA-");
        const FlashRecord start = FullRecord(serial);
        FlashRecord wanted;
        for (const FlashResult result : c.sent) {
            // Copies of one record share its id, which is what makes the store treat them as the
            // same attempt.
            FlashRecord record = start;
            record.result = result;
            // The start knows less than the end: every column must be replaced.
            if (result == FlashResult::STARTED) {
                record.deviceCrc.reset();
                record.erased.reset();
                record.cause.reset();
                record.bytes = 0;
            } else {
                // Gives the end a time that differs from the start's, so that a row only partly
                // replaced would not equal the wanted record.
                record.endedAt = "2026-12-16T08:40:00.000Z";
            }
            std::string error;
            ASSERT_TRUE(store->Store(record, &error)) << c.name << ": " << error;
            // Keeps the first record sent with the expected result; an empty id means that none
            // has been chosen yet. For VERIFIED then STARTED, the first send is kept as wanted,
            // and the later start does not match.
            if (result == c.kept && wanted.id.empty()) {
                wanted = record;
            }
        }
        const std::vector<FlashRecord> rows = ListSerial(*store, serial);
        ASSERT_EQ(rows.size(), 1u) << c.name;
        EXPECT_EQ(rows[0], wanted) << c.name;
    }
}

// A store an earlier version made: read as it is, brought up to date only
// by a writer, and its rows kept.
// Stores of each earlier layout, as those versions left them: read as they
// are, brought up to date by the first writer, nothing in them lost.
TEST_P(RecordStoreTest, BringsAnEarlierLayoutUpToDate) {
    // Each turn builds a current store, takes it back to the earlier layout, reads it, then opens
    // it for writing and reads again. On PostgreSQL both turns use the same table, which the
    // writer at the end of the first turn has brought up to date for the second.
    for (const int layout : {1, 2}) {
        SCOPED_TRACE("layout " + std::to_string(layout));
        TempDir dir;
        // Open reads m_url at each call, so from here on it works in this turn's folder.
        m_url = GetParam().url(dir);
        const std::string serial = Unique("L" + std::to_string(layout) + "-");
        FlashRecord old = FullRecord(serial);
        {
            // The block closes this connection before the layout is changed from outside, so no
            // open store holds a lock or remembers the newer columns.
            std::unique_ptr<RecordStore> store = Open();
            ASSERT_TRUE(store);
            std::string error;
            ASSERT_TRUE(store->Store(old, &error)) << error;
            // Only there to be lost: the counters' table is dropped for both layouts, and the
            // check further down expects this counter to be gone.
            ASSERT_TRUE(store->StartCounter("before", 5, &error)) << error;
        }
        GetParam().exec(m_url, GetParam().downgrade(layout));
        // The expected record loses what its layout had no column for: `erased` and `cause` came
        // with layout 2, and the fields after this block with layout 3.
        if (layout < 2) {
            old.erased.reset();
            old.cause.reset();
        }
        old.unitSerial.reset();
        old.unitNumber.reset();
        old.unitCounter.reset();
        old.unitText.reset();
        old.batch.reset();
        old.fixture.reset();
        old.fileAbsolutePath.reset();

        // A reader must cope with the missing columns and leave their fields unset. It comes
        // before any writer opens the store, since a writer would add the columns and hide a
        // reader that cannot do without them.
        std::vector<FlashRecord> rows = ListSerial(*Open(StoreAccess::READ), serial);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0], old);

        FlashRecord now = FullRecord(serial);
        now.startedAt = "2026-12-16T09:38:04.123Z";  // listed after the old one
        std::string error;
        // Opening for writing is what upgrades the layout. The old row must stay equal to `old`
        // afterwards: the new columns are unset in it, not filled with a default.
        std::unique_ptr<RecordStore> store = Open();
        ASSERT_TRUE(store);
        ASSERT_TRUE(store->Store(now, &error)) << error;
        rows = ListSerial(*Open(StoreAccess::READ), serial);
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[0], old);
        EXPECT_EQ(rows[1], now);
        // The counters came with the upgrade, empty.
        EXPECT_FALSE(store->NextNumber("before", &error)) << error;
        // The name is fixed, but it can start at 1 in both turns, even on one server, because each
        // downgrade drops the counters' table.
        EXPECT_TRUE(store->StartCounter("after", 1, &error)) << error;
        EXPECT_EQ(store->TakeNumber("after", &error), 1u) << error;
    }
}

// Stations finish together: each writer its own connection, all starting on
// a store whose table does not exist yet.
TEST_P(RecordStoreTest, WritersAtOnceLoseNoRecord) {
    constexpr int kWriters = 4;
    constexpr int kEach = 25;
    const std::string serial = Unique("RACE-");
    std::vector<std::thread> writers;
    writers.reserve(kWriters);
    // Sized before the threads start, so that each one writes its own element without a lock and
    // nothing is reallocated under them.
    std::vector<std::string> errors(kWriters);
    for (int w = 0; w < kWriters; ++w) {
        // `w` is captured by value, since the loop changes it while earlier threads still run; the
        // rest is shared by reference and outlives the joins below.
        writers.emplace_back([&, w] {
            std::unique_ptr<RecordStore> store =
                OpenRecordStore(m_url, StoreAccess::WRITE, &errors[w]);
            for (int i = 0; store && i < kEach; ++i) {
                if (!store->Store(FullRecord(serial), &errors[w])) {
                    return;
                }
            }
            // Reached after the last record was stored, or when the store did not open. In that
            // second case the message is kept, and the check after the joins shows it.
            if (store) {
                errors[w].clear();
            }
        });
    }
    for (std::thread& writer : writers) {
        writer.join();
    }
    for (const std::string& error : errors) {
        EXPECT_EQ(error, "");
    }
    // Every call of FullRecord gives a record with its own id, so 4 writers with 25 records each
    // must leave exactly 100 rows.
    EXPECT_EQ(ListSerial(*Open(StoreAccess::READ), serial).size(),
              static_cast<std::size_t>(kWriters * kEach));
}

// A supervisor's questions, each a filter: the records that answer it and
// no others, whatever else the store holds.
TEST_P(RecordStoreTest, NarrowsByEveryField) {
    const std::string tag = Unique("Q-");
    std::unique_ptr<RecordStore> store = Open();
    ASSERT_TRUE(store);
    std::vector<FlashRecord> rows;
    for (int i = 0; i < 6; ++i) {
        FlashRecord r = FullRecord(tag);
        // The digit completes the day, from the 10th to the 15th. The loop must stay within one
        // digit, both for this date and for the unit serial, whose last character tells the rows
        // apart further down.
        r.startedAt = "2026-12-1" + std::to_string(i) + "T10:00:00.000Z";
        r.unitSerial = tag + "-" + std::to_string(i);
        r.unitText = i < 3 ? "A" : "B";
        // The results repeat every three rows: VERIFIED for 0 and 3, UNCHANGED for 1 and 4,
        // NO_REPLY for 2 and 5. UNCHANGED is no failure, so the `failed` filter must give 2 and 5
        // only.
        r.result = i % 3 == 0 ? FlashResult::VERIFIED
                              : (i % 3 == 1 ? FlashResult::UNCHANGED : FlashResult::NO_REPLY);
        r.host = i % 2 == 0 ? "even" : "odd";
        r.batch = tag + (i < 4 ? "-first" : "-second");
        r.fixture = "bay-" + std::to_string(i % 2);
        r.fileSha256 = std::string(64, i < 5 ? 'a' : 'b');
        std::string error;
        ASSERT_TRUE(store->Store(r, &error)) << error;
        rows.push_back(r);
    }
    struct Case {
        const char* what;
        std::function<void(RecordFilter&)> set;
        // The numbers of the expected rows, in the order listed: oldest first, or newest first
        // when `latest` is set.
        std::vector<int> want;
    };
    const Case cases[] = {
        {"unit serial", [&](RecordFilter& f) { f.unitSerial = tag + "-4"; }, {4}},
        {"unit text", [](RecordFilter& f) { f.unitText = "B"; }, {3, 4, 5}},
        {"result", [](RecordFilter& f) { f.result = "no_reply"; }, {2, 5}},
        {"failed", [](RecordFilter& f) { f.failed = true; }, {2, 5}},
        {"host", [](RecordFilter& f) { f.host = "odd"; }, {1, 3, 5}},
        {"batch", [&](RecordFilter& f) { f.batch = tag + "-second"; }, {4, 5}},
        {"fixture", [](RecordFilter& f) { f.fixture = "bay-0"; }, {0, 2, 4}},
        {"sha256", [](RecordFilter& f) { f.fileSha256 = std::string(64, 'b'); }, {5}},
        {"window",
         [](RecordFilter& f) {
             f.since = "2026-12-11T10:00:00.000Z";
             // The window includes its start and excludes its end: row 1 starts exactly at `since`
             // and is in, row 3 starts exactly at `until` and is out.
             f.until = "2026-12-13T10:00:00.000Z";
         },
         {1, 2}},
        {"together",
         [](RecordFilter& f) {
             f.host = "even";
             f.failed = true;
         },
         {2}},
        // The device serial every row holds, a unit serial, a unit's name, a
        // batch: one box for what the operator has in hand.
        {"find a device serial", [&](RecordFilter& f) { f.find = tag; }, {0, 1, 2, 3, 4, 5}},
        {"find a unit serial", [&](RecordFilter& f) { f.find = tag + "-4"; }, {4}},
        {"find a unit's name", [](RecordFilter& f) { f.find = "B"; }, {3, 4, 5}},
        {"find a batch", [&](RecordFilter& f) { f.find = tag + "-second"; }, {4, 5}},
        {"find looks at no other column", [](RecordFilter& f) { f.find = "bay-0"; }, {}},
        {"find with another filter",
         [&](RecordFilter& f) {
             f.find = tag + "-first";
             f.host = "odd";
         },
         {1, 3}},
        {"latest, newest first", [](RecordFilter& f) { f.latest = 2; }, {5, 4}},
        {"latest beyond them all", [](RecordFilter& f) { f.latest = 1000; }, {5, 4, 3, 2, 1, 0}},
        {"latest after the filters",
         [](RecordFilter& f) {
             f.failed = true;
             f.latest = 1;
         },
         {5}},
        {"latest of a find in a window",
         [&](RecordFilter& f) {
             // The limit applies after the other filters. The find gives rows 0 to 3, the window
             // leaves 0 to 2, and the latest two of those are 2 and 1. Taken first, the limit
             // would pick 5 and 4, and the filters would leave nothing.
             f.find = tag + "-first";
             f.until = "2026-12-13T10:00:00.000Z";
             f.latest = 2;
         },
         {2, 1}},
    };
    for (const Case& c : cases) {
        RecordFilter filter;
        // Set before the case adds its own filter, so that values such as "odd" or "B" cannot
        // match the rows of other tests on a shared server.
        filter.serial = tag;
        c.set(filter);
        std::string error;
        const std::optional<std::vector<FlashRecord>> got =
            Open(StoreAccess::READ)->List(filter, &error);
        ASSERT_TRUE(got) << c.what << ": " << error;
        std::vector<int> which;
        for (const FlashRecord& r : *got) {
            // Turns the last character of the unit serial back into the row's number: a serial
            // ending in "-4" gives 4.
            which.push_back(r.unitSerial->back() - '0');
        }
        EXPECT_EQ(which, c.want) << c.what;
    }
}

// A day of a line in two hours: units named by their labels, one failing
// first and passing at its second attempt, one failing twice, and attempts
// with no label, each a unit of its own.
TEST_P(RecordStoreTest, SummarizesYieldCausesAndFlashTimeByHour) {
    const std::string tag = Unique("S-");
    std::unique_ptr<RecordStore> store = Open();
    ASSERT_TRUE(store);
    struct Attempt {
        const char* at;
        const char* unit;  // "" for none
        FlashResult result;
        double seconds;
    };
    // C fails once in each hour, so it counts as a unit in both hours but only once in the day. B
    // fails and then passes, so it is verified but no first pass.
    const Attempt attempts[] = {
        {"2026-12-16T08:05:00.000Z", "A", FlashResult::VERIFIED, 2.0},
        {"2026-12-16T08:10:00.000Z", "B", FlashResult::VERIFY_FAILED, 2.5},
        {"2026-12-16T08:20:00.000Z", "B", FlashResult::VERIFIED, 4.0},
        {"2026-12-16T08:30:00.000Z", "", FlashResult::VERIFIED, 3.0},
        {"2026-12-16T08:40:00.000Z", "C", FlashResult::NO_REPLY, 1.0},
        {"2026-12-16T09:01:00.000Z", "C", FlashResult::NO_REPLY, 1.0},
        {"2026-12-16T09:02:00.000Z", "", FlashResult::UNCHANGED, 0.5},
        {"2026-12-16T09:03:00.000Z", "", FlashResult::VERIFIED, 5.0},
    };
    for (const Attempt& a : attempts) {
        FlashRecord r = FullRecord(tag);
        r.startedAt = a.at;
        // A missing label is stored as unset and not as an empty text, which would be one label
        // shared by all such attempts.
        r.unitText = *a.unit != '\0' ? std::optional<std::string>(a.unit) : std::nullopt;
        r.result = a.result;
        r.durationSeconds = a.seconds;
        r.batch = tag;
        std::string error;
        ASSERT_TRUE(store->Store(r, &error)) << error;
    }
    RecordFilter filter;
    filter.batch = tag;
    std::string error;
    const std::optional<std::vector<SummaryRow>> summary =
        Open(StoreAccess::READ)->Summarize(filter, SummaryBy::HOUR, &error);
    ASSERT_TRUE(summary) << error;
    ASSERT_EQ(summary->size(), 2u);
    const SummaryRow& eight = (*summary)[0];
    EXPECT_EQ(eight.group, "2026-12-16T08:00");
    EXPECT_EQ(eight.attempts, 5u);
    EXPECT_EQ(eight.units, 4u);          // A, B, C and the one with no label
    EXPECT_EQ(eight.unitsVerified, 3u);  // A, B, the unlabelled
    EXPECT_EQ(eight.firstPass, 2u);      // A and the unlabelled: B failed first
    ASSERT_TRUE(eight.medianSeconds);
    // The failed attempts, of 2.5 and 1.0 seconds, are left out; with them the median would be
    // 2.5.
    EXPECT_DOUBLE_EQ(*eight.medianSeconds, 3.0);  // of 2, 3 and 4
    EXPECT_EQ(eight.failures, (std::vector<std::pair<std::string, std::uint64_t>>{
                                  {"no_reply", 1}, {"verify_failed", 1}}));
    const SummaryRow& nine = (*summary)[1];
    EXPECT_EQ(nine.group, "2026-12-16T09:00");
    EXPECT_EQ(nine.attempts, 3u);
    EXPECT_EQ(nine.units, 3u);
    // The unit found UNCHANGED counts as verified, and as a first pass, though its time stays out
    // of the median.
    EXPECT_EQ(nine.unitsVerified, 2u);
    EXPECT_EQ(nine.firstPass, 2u);
    EXPECT_DOUBLE_EQ(nine.medianSeconds.value_or(0), 5.0);  // verified only, not unchanged
    EXPECT_EQ(nine.failures, (std::vector<std::pair<std::string, std::uint64_t>>{{"no_reply", 1}}));

    const std::optional<std::vector<SummaryRow>> byDay =
        Open(StoreAccess::READ)->Summarize(filter, SummaryBy::DAY, &error);
    ASSERT_TRUE(byDay) << error;
    ASSERT_EQ(byDay->size(), 1u);
    EXPECT_EQ((*byDay)[0].group, "2026-12-16");
    EXPECT_EQ((*byDay)[0].attempts, 8u);
    // Units are counted over the whole day, not added up from the hours: 4 and 3 would make 7,
    // with C counted twice.
    EXPECT_EQ((*byDay)[0].units, 6u);
    EXPECT_EQ((*byDay)[0].firstPass, 4u);                          // A, and the three unlabelled
    // With an even number of times the median is the mean of the middle two, here 3 and 4.
    EXPECT_DOUBLE_EQ((*byDay)[0].medianSeconds.value_or(0), 3.5);  // of 2, 3, 4, 5
}

// Stations on several machines take numbers from one counter at once: each
// number goes out once, none is skipped, and the counter never goes back.
TEST_P(RecordStoreTest, ACounterHandsOutEachNumberOnce) {
    const std::string counter = Unique("units-");
    std::string error;
    {
        std::unique_ptr<RecordStore> store = Open();
        ASSERT_TRUE(store);
        // NextNumber only looks and takes nothing. Its check for an empty error has to come before
        // TakeNumber, which fills the same string.
        EXPECT_FALSE(store->NextNumber(counter, &error));
        EXPECT_EQ(error, "") << "a counter never started is no error to read";
        EXPECT_FALSE(store->TakeNumber(counter, &error));
        EXPECT_NE(error.find("records counter " + counter + " --start N"), std::string::npos)
            << error;
        ASSERT_TRUE(store->StartCounter(counter, 100, &error)) << error;
    }
    constexpr int kTakers = 4;
    constexpr int kEach = 25;
    // One list per thread, so the takers need no lock among themselves; the only thing they
    // compete for is the counter in the store.
    std::vector<std::vector<std::uint64_t>> taken(kTakers);
    std::vector<std::string> errors(kTakers);
    std::vector<std::thread> takers;
    takers.reserve(static_cast<std::size_t>(kTakers));
    for (int t = 0; t < kTakers; ++t) {
        takers.emplace_back([&, t] {
            std::unique_ptr<RecordStore> store =
                OpenRecordStore(m_url, StoreAccess::WRITE, &errors[t]);
            for (int i = 0; store && i < kEach; ++i) {
                const std::optional<std::uint64_t> n = store->TakeNumber(counter, &errors[t]);
                if (!n) {
                    // Leaves the list short, so the size check after the joins fails and prints
                    // this thread's error.
                    return;
                }
                taken[t].push_back(*n);
            }
        });
    }
    for (std::thread& taker : takers) {
        taker.join();
    }
    std::vector<std::uint64_t> all;
    for (int t = 0; t < kTakers; ++t) {
        EXPECT_EQ(taken[t].size(), static_cast<std::size_t>(kEach)) << errors[t];
        all.insert(all.end(), taken[t].begin(), taken[t].end());
    }
    // How the numbers fall to the threads is left to chance, so they are merged and sorted first.
    // Equality with 100 to 199 then rules out both a number given twice and one skipped.
    std::sort(all.begin(), all.end());
    std::vector<std::uint64_t> expected(static_cast<std::size_t>(kTakers) * kEach);
    std::iota(expected.begin(), expected.end(), 100u);
    EXPECT_EQ(all, expected);

    std::unique_ptr<RecordStore> store = Open();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->NextNumber(counter, &error), 200u) << error;
    // A counter moves forward only. With 200 next, a start at 150 is refused, since 150 to 199 are
    // already out; 200 itself is accepted, and so is 1000, which leaves 200 to 999 unused.
    EXPECT_FALSE(store->StartCounter(counter, 150, &error));
    EXPECT_NE(error.find("hands out 200 next; starting it at 150 would hand out numbers again"),
              std::string::npos)
        << error;
    EXPECT_TRUE(store->StartCounter(counter, 200, &error)) << error;
    EXPECT_TRUE(store->StartCounter(counter, 1000, &error)) << error;
    EXPECT_EQ(store->TakeNumber(counter, &error), 1000u) << error;
    EXPECT_EQ(Open(StoreAccess::READ)->NextNumber(counter, &error), 1001u) << error;
}

// Makes the tests end in /Sqlite or /Postgres instead of an index, so that a filter can pick one
// backing by name.
std::string BackingName(const testing::TestParamInfo<Backing>& param) {
    return param.param.name;
}

INSTANTIATE_TEST_SUITE_P(Stores, RecordStoreTest, testing::ValuesIn(Backings()), BackingName);

// --- SQLite only ---

int UserVersion(const std::string& path) {
    // Opened read-only, so that looking at the number can neither create the file nor change it.
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* pragma = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &pragma, nullptr);
    // The value must be read before the statement is finalized, and the statement finalized before
    // the close, which SQLite refuses while one is open. If no row comes, -1 stands for a version
    // that could not be read.
    const int version = sqlite3_step(pragma) == SQLITE_ROW ? sqlite3_column_int(pragma, 0) : -1;
    sqlite3_finalize(pragma);
    sqlite3_close(db);
    return version;
}

void SetUserVersion(const std::string& path, int version) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, ("PRAGMA user_version=" + std::to_string(version)).c_str(), nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
}

TEST(SqliteRecords, RefusesALaterTableLayout) {
    TempDir dir;
    const std::string path = dir / "r.sqlite";
    std::string error;
    // The temporary store is closed at the end of this statement, so the file is left complete and
    // unlocked for the change of its number.
    ASSERT_TRUE(OpenRecordStore("sqlite:" + path, StoreAccess::WRITE, &error)) << error;
    EXPECT_EQ(UserVersion(path), RECORD_SCHEMA_VERSION);
    SetUserVersion(path, RECORD_SCHEMA_VERSION + 1);
    for (const StoreAccess access : {StoreAccess::WRITE, StoreAccess::READ}) {
        error.clear();
        StoreFailure failure = StoreFailure::NONE;
        EXPECT_FALSE(OpenRecordStore("sqlite:" + path, access, &error, &failure));
        EXPECT_NE(
            error.find("has table layout " + std::to_string(RECORD_SCHEMA_VERSION + 1) +
                       ", newer than this quillon-cli's " + std::to_string(RECORD_SCHEMA_VERSION)),
            std::string::npos)
            << error;
        EXPECT_EQ(failure, StoreFailure::REFUSED);
    }
    // Neither refusal may touch the file: a writer that set its own lower number here would pass a
    // newer layout off as its own.
    EXPECT_EQ(UserVersion(path), RECORD_SCHEMA_VERSION + 1);
}

// Whether a record can wait in the spool for the store to come back
// depends on which: a path that will never hold records is refused.
TEST(SqliteRecords, TellsARefusalFromABusyStore) {
    TempDir dir;
    WriteFile(dir / "text.sqlite", "these are no records, and never were: just text\n");
    const struct {
        std::string url;
        std::string error;  // a part of it
    } refused[] = {
        {"sqlite:" + dir / "no-such-folder/r.sqlite",
         "cannot open the record database " + dir / "no-such-folder/r.sqlite" + ": the folder " +
             dir / "no-such-folder" + " does not exist"},
        {"sqlite:" + dir / "text.sqlite", "file is not a database"},
        {"sqlite:" + dir.Path(), "unable to open database file"},
    };
    for (const auto& c : refused) {
        std::string error;
        StoreFailure failure = StoreFailure::NONE;
        EXPECT_FALSE(OpenRecordStore(c.url, StoreAccess::WRITE, &error, &failure)) << c.url;
        EXPECT_EQ(failure, StoreFailure::REFUSED) << c.url;
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
    // A mistyped path must be reported, not turned into a new folder.
    EXPECT_FALSE(fs::exists(dir / "no-such-folder"));

    // Another process holds the file for writing past the bound.
    const std::string path = dir / "busy.sqlite";
    std::string error;
    ASSERT_TRUE(OpenRecordStore("sqlite:" + path, StoreAccess::WRITE, &error)) << error;
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &holder), SQLITE_OK);
    // SQLite's locks also hold between two connections of one process, so this second connection
    // can stand in for another program.
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    (void)platform::SetEnvironment("QUILLON_STORE_SECONDS", std::string("1"));
    const auto start = std::chrono::steady_clock::now();
    StoreFailure failure = StoreFailure::NONE;
    EXPECT_FALSE(OpenRecordStore("sqlite:" + path, StoreAccess::WRITE, &error, &failure));
    const auto waited = std::chrono::steady_clock::now() - start;
    (void)platform::SetEnvironment("QUILLON_STORE_SECONDS", std::nullopt);
    // The lock and the environment are put back before the outcome is checked, and the calls above
    // use EXPECT, so a failure cannot carry either over into later tests.
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    // A lock can go away, so this is UNREACHABLE, where the paths above are REFUSED. The limit on
    // the wait is far above the bound of one second, to allow for a slow machine.
    EXPECT_EQ(failure, StoreFailure::UNREACHABLE) << error;
    EXPECT_NE(error.find("database is locked"), std::string::npos) << error;
    EXPECT_LT(waited, std::chrono::seconds(10));
}

// sqlite:PATH is a path, whatever it looks like: never SQLite's own URIs,
// which would put the records in memory, or elsewhere.
TEST(SqliteRecords, APathThatLooksLikeAUriIsAFile) {
    TempDir dir;
    const fs::path before = fs::current_path();
    // The path after "sqlite:" is relative, so the file lands in the current folder. That folder
    // belongs to the whole process, which is why it is restored before the first ASSERT that could
    // end the test.
    fs::current_path(dir.Path());
    const FlashRecord record = FullRecord("URI");
    std::string error;
    bool stored = false;
    {
        // The block closes the store before it is opened again. A database in memory would vanish
        // with its connection, and the second opening would find no record.
        std::unique_ptr<RecordStore> store =
            OpenRecordStore("sqlite:file:r.sqlite?mode=memory", StoreAccess::WRITE, &error);
        stored = store && store->Store(record, &error);
    }
    std::optional<std::vector<FlashRecord>> rows;
    if (std::unique_ptr<RecordStore> again =
            OpenRecordStore("sqlite:file:r.sqlite?mode=memory", StoreAccess::READ, &error)) {
        rows = again->List({}, &error);
    }
    fs::current_path(before);
    ASSERT_TRUE(stored) << error;
    EXPECT_TRUE(fs::exists(dir / "file:r.sqlite?mode=memory"));
    ASSERT_TRUE(rows) << error;
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->front(), record);
}

TEST(SqliteRecords, ListingMakesNothing) {
    TempDir dir;
    const std::string path = dir / "none.sqlite";
    std::string error;
    // SQLite creates a missing file by default when it opens one, so a reader has to ask for it
    // not to; otherwise a mistyped path would look like an empty store.
    EXPECT_FALSE(OpenRecordStore("sqlite:" + path, StoreAccess::READ, &error));
    EXPECT_NE(error.find("cannot open the record database " + path), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(path));
}

// What `fn` returns, run in a child process that is not root: root writes
// to a read-only file all the same.
std::string AsUnprivileged(const std::function<std::string()>& fn) {
    // Without root's rights `fn` runs right here. As root it runs in a forked child, whose memory
    // is a copy: only the returned text comes back, and a GoogleTest failure inside `fn` would be
    // lost with the child.
    if (geteuid() != 0) {
        return fn();
    }
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) {
        return "pipe failed";
    }
    const pid_t child = fork();
    if (child == 0) {
        close(pipeEnds[0]);
        std::string out = "could not drop root";
        // The group goes first: once the user is no longer root, the process may not change its
        // group any more.
        if (setgid(65534) == 0 && setuid(65534) == 0) {
            out = fn();
        }
        (void)!write(pipeEnds[1], out.data(), out.size());
        // Ends the child without exit handlers and without flushing stdio buffers copied from the
        // parent, which would otherwise print the same output twice.
        _exit(0);
    }
    // The parent must close its own writing end, or the read below would never see the end of the
    // data and would wait forever.
    close(pipeEnds[1]);
    std::string out;
    char block[256];
    for (ssize_t n; (n = read(pipeEnds[0], block, sizeof block)) > 0;) {
        out.append(block, static_cast<std::size_t>(n));
    }
    close(pipeEnds[0]);
    int status = 0;
    // Comes after the pipe has been read to its end. The other way round, a child with more text
    // than the pipe holds would block in its write while the parent waited for it.
    waitpid(child, &status, 0);
    return out;
}

TEST(SqliteRecords, AReadOnlyFileIsAClearError) {
    TempDir dir;
    const std::string path = dir / "r.sqlite";
    std::string error;
    ASSERT_TRUE(OpenRecordStore("sqlite:" + path, StoreAccess::WRITE, &error)) << error;
    // Readable by the unprivileged child whatever the umask, and writable by no one.
    fs::permissions(path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    // The folder has to let the child pass, which takes the execute right; otherwise the opening
    // would fail on the path and not on the read-only file.
    fs::permissions(fs::path(path).parent_path(),
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec);
    const std::string seen = AsUnprivileged([&] {
        std::string why;
        StoreFailure failure = StoreFailure::NONE;
        if (OpenRecordStore("sqlite:" + path, StoreAccess::WRITE, &why, &failure)) {
            return std::string("opened");
        }
        // The kind of failure is written into the text, as the text is all that crosses from the
        // child.
        return why + (failure == StoreFailure::REFUSED ? " (refused)" : " (not refused)");
    });
    EXPECT_EQ(seen, "cannot write the record database " + path + ": it is read-only (refused)");
}

// A read that runs past the bound is called off with the reason, rather
// than hold its caller (a dashboard's request) for as long as it takes.
TEST(SqliteRecords, AReadPastItsBoundIsCalledOff) {
    TempDir dir;
    const std::string url = "sqlite:" + dir / "big.sqlite";
    std::string error;
    // Creates the file and its table, into which the statement below inserts directly, much faster
    // than a million calls of Store.
    ASSERT_TRUE(OpenRecordStore(url, StoreAccess::WRITE, &error)) << error;
    // Enough units, each its own, that a summary by hour takes seconds even
    // on an idle machine (300,000 took about one, too close to the bound).
    SqliteExec(url,
               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000000) "
               "INSERT INTO flash_records (id, started_at, ended_at, host, tool_version, link, "
               "file_path, result, exit_code, bytes, requests, resends, duration, unit_text) "
               "SELECT printf('%032x', i), printf('2026-11-%02dT%02d:00:00.000Z', i % 28 + 1, "
               "i % 24), '', 'h', '1', 'usb', 'a.hex', 'verified', 0, 0, 0, 0, i % 97, "
               "printf('U-%d', i) FROM n");
    // Opened before the bound is lowered, so the expected message also shows that the bound is
    // looked up at each call and not fixed when the store is opened.
    std::unique_ptr<RecordStore> store = OpenRecordStore(url, StoreAccess::READ, &error);
    ASSERT_TRUE(store) << error;
    (void)platform::SetEnvironment("QUILLON_STORE_SECONDS", std::string("1"));
    const auto start = std::chrono::steady_clock::now();
    const std::optional<std::vector<SummaryRow>> rows =
        store->Summarize(RecordFilter{}, SummaryBy::HOUR, &error);
    const auto waited = std::chrono::steady_clock::now() - start;
    (void)platform::SetEnvironment("QUILLON_STORE_SECONDS", std::nullopt);
    EXPECT_FALSE(rows);
    EXPECT_EQ(error, "cannot summarize the records of " + url.substr(7) + ": no answer within 1 s");
    // Half a second is allowed beyond the bound, so the query has to be broken off while it runs,
    // not merely found late once it is done.
    EXPECT_LT(waited, std::chrono::milliseconds(1500));
    // The next call has a bound of its own.
    RecordFilter one;
    one.unitText = "U-7";
    // The same connection must work again after a call was cut short. The label matches in full,
    // so U-7 finds one row and not U-70 as well; a failed listing counts as zero rows.
    EXPECT_EQ(store->List(one, &error).value_or(std::vector<FlashRecord>{}).size(), 1u) << error;
}

// --- PostgreSQL only: postgres_test.sh gives the server ---

std::string WithParameter(const std::string& url, const std::string& parameter) {
    // Appends with "?" or, if the URL has parameters already, with "&": a URL ending in "/db?a=1"
    // goes on as "&user=x". Nothing is escaped, so the parameter must already be fit for a URL.
    return url + (url.find('?') == std::string::npos ? "?" : "&") + parameter;
}

TEST(PostgresRecords, TellsARefusalFromAnOutage) {
    const char* server = std::getenv("QUILLON_TEST_POSTGRES_URL");
    if (server == nullptr) {
        GTEST_SKIP() << "no server: postgres_test.sh gives one";
    }
    const struct {
        std::string url;
        // REFUSED where the server answered and turned the connection down, which waiting will not
        // mend; UNREACHABLE where nothing answered, which may pass.
        StoreFailure failure;
        const char* error;  // a part of it
    } cases[] = {
        {WithParameter(server, "dbname=no_such_db"), StoreFailure::REFUSED,
         "database \"no_such_db\" does not exist"},
        {WithParameter(server, "user=no_such_role"), StoreFailure::REFUSED,
         "role \"no_such_role\" does not exist"},
        {"postgresql://quillon@127.0.0.1:1/postgres", StoreFailure::UNREACHABLE,
         "Connection refused"},
    };
    for (const auto& c : cases) {
        for (const StoreAccess access : {StoreAccess::WRITE, StoreAccess::READ}) {
            std::string error;
            StoreFailure failure = StoreFailure::NONE;
            EXPECT_FALSE(OpenRecordStore(c.url, access, &error, &failure)) << c.url;
            EXPECT_EQ(failure, c.failure) << c.url << ": " << error;
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        }
    }
}

// postgres_test.sh holds an exclusive lock on the table meanwhile, as a
// VACUUM FULL or another session's LOCK TABLE would.
TEST(PostgresRecords, ACallEndsWithinItsBoundWhileTheTableIsLocked) {
    const char* server = std::getenv("QUILLON_TEST_POSTGRES_URL");
    // Both variables are needed: a server alone is not enough, since without the lock the calls
    // would succeed and the test would fail.
    if (server == nullptr || std::getenv("QUILLON_TEST_POSTGRES_LOCKED") == nullptr) {
        GTEST_SKIP() << "no locked table: postgres_test.sh holds one";
    }
    using Clock = std::chrono::steady_clock;
    const struct {
        const char* bound;  // QUILLON_STORE_SECONDS; null: the default
        const char* error;  // a part of it
    } cases[] = {
        // The call's own deadline comes first.
        {"2", "no answer from the record database"},
        // The session's lock time-out comes first: the server says so.
        {nullptr, "lock timeout"},
    };
    for (const auto& c : cases) {
        (void)platform::SetEnvironment(
            "QUILLON_STORE_SECONDS",
            c.bound != nullptr ? std::optional<std::string>(c.bound) : std::nullopt);
        // The bound that the call should follow: 2 seconds in the first case, the store's own
        // default in the second.
        const auto bound =
            std::chrono::seconds(c.bound != nullptr ? std::stoi(c.bound) : STORE_CALL_SECONDS);
        std::string error;
        std::unique_ptr<RecordStore> writer = OpenRecordStore(server, StoreAccess::WRITE, &error);
        ASSERT_TRUE(writer) << error;  // the lock is on the records, not the layout's table
        // Taken after the opening, so that only the blocked call itself is measured.
        auto start = Clock::now();
        EXPECT_FALSE(writer->Store(FullRecord("LOCKED"), &error));
        EXPECT_LT(Clock::now() - start, bound + std::chrono::seconds(10));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;

        std::unique_ptr<RecordStore> reader = OpenRecordStore(server, StoreAccess::READ, &error);
        ASSERT_TRUE(reader) << error;
        start = Clock::now();
        // A plain read waits as well, since the lock that VACUUM FULL takes conflicts with every
        // other one. An empty filter is enough, as the call never gets as far as the rows.
        EXPECT_FALSE(reader->List({}, &error));
        EXPECT_LT(Clock::now() - start, bound + std::chrono::seconds(10));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
    (void)platform::SetEnvironment("QUILLON_STORE_SECONDS", std::nullopt);
}

}  // namespace
}  // namespace quillon::records
