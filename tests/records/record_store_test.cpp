// The records room: each store keeps every field of a record as given, also
// text that looks like SQL, under writers that race; the spool keeps what a
// store would not take until it does. The SQLite store runs here in a temp
// folder; postgres_test.sh runs the same store cases against a real server
// by setting QUILLON_TEST_POSTGRES_URL.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

#include "records/flash_record.h"
#include "records/record_json.h"
#include "records/record_time.h"
#include "records/spool.h"

namespace quillon::records {
namespace {

namespace fs = std::filesystem;

class TempDir {
  public:
    TempDir() : m_path(FreshPath()) { fs::create_directories(m_path); }
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string operator/(const std::string& name) const { return (m_path / name).string(); }

  private:
    static fs::path FreshPath() {
        std::random_device random;
        return fs::temp_directory_path() /
               ("quillon-records-" + std::to_string(random()) + std::to_string(random()));
    }

    fs::path m_path;
};

// Every field set, none at a default.
FlashRecord FullRecord(const std::string& serial) {
    FlashRecord r;
    r.id = NewRecordId();
    r.startedAt = "2026-12-16T08:38:04.123Z";
    r.endedAt = "2026-12-16T08:38:06.456Z";
    r.host = "station-3";
    r.toolVersion = "1.0.0";
    r.link = "usb:04D8:003C:serial=" + serial;
    r.devicePath = "/dev/hidraw2";
    r.deviceSerial = serial;
    r.bootloaderVersion = "1.2";
    r.filePath = "/srv/images/app v2.hex";
    r.fileSize = 123456789012ULL;
    r.fileSha256 = "f6db91a44d66df7145490722ecfb609964a14b20e8eb87c2a8ad89c7b9d4afa9";
    r.rangeStart = 0x9D000000;
    r.rangeLength = 0xFFFFFFFF;
    r.fileCrc = 0xFFFF;
    r.deviceCrc = 0x5A81;
    r.result = FlashResult::VERIFY_FAILED;
    r.exitCode = 1;
    r.bytes = 190464;
    r.requests = 1024;
    r.resends = 3;
    r.durationSeconds = 2.318765;
    return r;
}

// Nothing known but what every attempt has: a link that never opened.
FlashRecord BareRecord(const std::string& link) {
    FlashRecord r;
    r.id = NewRecordId();
    r.startedAt = "2026-12-16T09:00:00.000Z";
    r.endedAt = "2026-12-16T09:00:00.001Z";
    r.host = "h";
    r.toolVersion = "1.0.0";
    r.link = link;
    r.filePath = "a.hex";
    r.result = FlashResult::LINK_FAILED;
    r.exitCode = 3;
    return r;
}

std::string Unique(const std::string& prefix) {
    return prefix + NewRecordId().substr(0, 12);
}

// The stores that the cases run against: SQLite always, PostgreSQL when a
// server is given.
struct Backing {
    std::string name;
    std::function<std::string(const TempDir&)> url;
};

void PrintTo(const Backing& backing, std::ostream* out) {
    *out << backing.name;
}

std::vector<Backing> Backings() {
    std::vector<Backing> backings = {
        {"Sqlite", [](const TempDir& dir) { return "sqlite:" + dir / "records.sqlite"; }}};
    if (const char* url = std::getenv("QUILLON_TEST_POSTGRES_URL")) {
        backings.push_back(
            {"Postgres", [text = std::string(url)](const TempDir&) { return text; }});
    }
    return backings;
}

class RecordStoreTest : public testing::TestWithParam<Backing> {
  protected:
    std::unique_ptr<RecordStore> Open(StoreAccess access = StoreAccess::WRITE) {
        std::string error;
        std::unique_ptr<RecordStore> store = OpenRecordStore(m_url, access, &error);
        EXPECT_TRUE(store) << error;
        return store;
    }
    std::vector<FlashRecord> ListSerial(RecordStore& store, const std::string& serial) {
        std::string error;
        RecordFilter filter;
        filter.serial = serial;
        std::optional<std::vector<FlashRecord>> rows = store.List(filter, &error);
        EXPECT_TRUE(rows) << error;
        return rows.value_or(std::vector<FlashRecord>{});
    }

    TempDir m_dir;
    std::string m_url = GetParam().url(m_dir);
};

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
    ASSERT_TRUE(store->Store(record, &error)) << error;
    EXPECT_EQ(ListSerial(*store, *record.deviceSerial).size(), 1u);
}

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
    ASSERT_TRUE(store->Store(FullRecord(Unique("B-")), &error)) << error;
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
        for (std::size_t i = 1; i < rows->size(); ++i) {
            EXPECT_LT((*rows)[i - 1].startedAt, (*rows)[i].startedAt);  // oldest first
        }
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
    std::vector<std::string> errors(kWriters);
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            std::unique_ptr<RecordStore> store =
                OpenRecordStore(m_url, StoreAccess::WRITE, &errors[w]);
            for (int i = 0; store && i < kEach; ++i) {
                if (!store->Store(FullRecord(serial), &errors[w])) {
                    return;
                }
            }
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
    EXPECT_EQ(ListSerial(*Open(StoreAccess::READ), serial).size(),
              static_cast<std::size_t>(kWriters * kEach));
}

std::string BackingName(const testing::TestParamInfo<Backing>& param) {
    return param.param.name;
}

INSTANTIATE_TEST_SUITE_P(Stores, RecordStoreTest, testing::ValuesIn(Backings()), BackingName);

// --- SQLite only ---

int UserVersion(const std::string& path) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* pragma = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &pragma, nullptr);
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
    ASSERT_TRUE(OpenRecordStore("sqlite:" + path, StoreAccess::WRITE, &error)) << error;
    EXPECT_EQ(UserVersion(path), RECORD_SCHEMA_VERSION);
    SetUserVersion(path, RECORD_SCHEMA_VERSION + 1);
    for (const StoreAccess access : {StoreAccess::WRITE, StoreAccess::READ}) {
        error.clear();
        EXPECT_FALSE(OpenRecordStore("sqlite:" + path, access, &error));
        EXPECT_NE(error.find("has table layout 2, newer than this quillon-cli's 1"),
                  std::string::npos)
            << error;
    }
}

TEST(SqliteRecords, ListingMakesNothing) {
    TempDir dir;
    const std::string path = dir / "none.sqlite";
    std::string error;
    EXPECT_FALSE(OpenRecordStore("sqlite:" + path, StoreAccess::READ, &error));
    EXPECT_NE(error.find("cannot open the record database " + path), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(path));
}

// What `fn` returns, run in a child process that is not root: root writes
// to a read-only file all the same.
std::string AsUnprivileged(const std::function<std::string()>& fn) {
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
        if (setgid(65534) == 0 && setuid(65534) == 0) {
            out = fn();
        }
        (void)!write(pipeEnds[1], out.data(), out.size());
        _exit(0);
    }
    close(pipeEnds[1]);
    std::string out;
    char block[256];
    for (ssize_t n; (n = read(pipeEnds[0], block, sizeof block)) > 0;) {
        out.append(block, static_cast<std::size_t>(n));
    }
    close(pipeEnds[0]);
    int status = 0;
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
    fs::permissions(fs::path(path).parent_path(),
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec);
    const std::string seen = AsUnprivileged([&] {
        std::string why;
        return OpenRecordStore("sqlite:" + path, StoreAccess::WRITE, &why) ? "opened" : why;
    });
    EXPECT_EQ(seen, "cannot write the record database " + path + ": it is read-only");
}

// --- the spool ---

// Takes records until told to fail.
class FakeStore : public RecordStore {
  public:
    bool Store(const FlashRecord& record, std::string* error) override {
        if (failAfter == 0) {
            *error = "server gone";
            return false;
        }
        --failAfter;
        stored.push_back(record);
        return true;
    }
    std::optional<std::vector<FlashRecord>> List(const RecordFilter&, std::string*) override {
        return stored;
    }
    int failAfter = 1 << 30;
    std::vector<FlashRecord> stored;
};

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(RecordSpool, KeepsRecordsUntilTheirStoreTakesThem) {
    TempDir dir;
    const std::string spool = dir / "spool";
    const std::string url = "postgresql://line:secret@db.example/records";
    const std::string other = "sqlite:/var/lib/other.sqlite";
    const FlashRecord a = FullRecord("A"), b = BareRecord("usb"), c = FullRecord("C");
    const FlashRecord elsewhere = FullRecord("X");
    std::string error;
    for (const auto& [to, record] : {std::pair{url, a}, {other, elsewhere}, {url, b}, {url, c}}) {
        ASSERT_TRUE(SpoolRecord(spool, to, record, &error)) << error;
    }
    EXPECT_EQ(ReadFile(spool).find("secret"), std::string::npos);

    FakeStore store;
    store.failAfter = 1;  // the store goes away after the first
    DrainOutcome drained = DrainSpool(spool, url, store);
    EXPECT_EQ(drained.stored, 1u);
    EXPECT_EQ(drained.waiting, 2u);
    EXPECT_EQ(drained.error, "server gone");

    store.failAfter = 1 << 30;
    drained = DrainSpool(spool, url, store);
    EXPECT_EQ(drained.stored, 2u);
    EXPECT_EQ(drained.waiting, 0u);
    ASSERT_EQ(store.stored.size(), 3u);
    EXPECT_EQ(store.stored[0], a);
    EXPECT_EQ(store.stored[1], b);
    EXPECT_EQ(store.stored[2], c);

    // Only the other store's record is left.
    FakeStore second;
    EXPECT_EQ(DrainSpool(spool, url, second).stored, 0u);
    EXPECT_EQ(DrainSpool(spool, other, second).stored, 1u);
    ASSERT_EQ(second.stored.size(), 1u);
    EXPECT_EQ(second.stored[0], elsewhere);
    EXPECT_EQ(ReadFile(spool), "");
}

TEST(RecordSpool, ADamagedLineIsKeptAndHoldsNothingUp) {
    TempDir dir;
    const std::string spool = dir / "spool";
    const std::string url = "sqlite:r.sqlite";
    {
        std::ofstream out(spool);
        out << "{\"url\":\"sqlite:r.sqlite\",\"record\":{\"id\":\"x\"}}\nnot json at all\n";
    }
    std::string error;
    ASSERT_TRUE(SpoolRecord(spool, url, FullRecord("S"), &error)) << error;
    FakeStore store;
    const DrainOutcome drained = DrainSpool(spool, url, store);
    EXPECT_EQ(drained.stored, 1u);
    EXPECT_EQ(drained.waiting, 1u);
    EXPECT_EQ(ReadFile(spool),
              "{\"url\":\"sqlite:r.sqlite\",\"record\":{\"id\":\"x\"}}\nnot json at all\n");
}

TEST(RecordSpool, AFullDiskIsAClearError) {
    std::string error;
    EXPECT_FALSE(SpoolRecord("/dev/full", "sqlite:r", FullRecord("F"), &error));
    EXPECT_EQ(error, "cannot write /dev/full: No space left on device");
}

TEST(RecordJson, RoundTrips) {
    for (const FlashRecord& record : {FullRecord("J"), BareRecord("udp:10.0.0.1")}) {
        std::string error;
        const std::optional<FlashRecord> back = RecordFromJson(RecordToJson(record), &error);
        ASSERT_TRUE(back) << error;
        EXPECT_EQ(*back, record);
    }
}

// --- URLs and times ---

TEST(RecordUrl, ChecksTheFormBeforeReachingTheStore) {
    const struct {
        const char* url;
        const char* error;  // empty: accepted
    } cases[] = {
        {"sqlite:records.sqlite", ""},
        {"sqlite:/var/lib/quillon/r.sqlite", ""},
        {"postgresql://line@db.example:5433/records", ""},
        {"postgres:///records?host=/run/postgresql", ""},
        {"sqlite:", "the record URL sqlite: names no file: write sqlite:PATH"},
        {"records.sqlite",
         "'records.sqlite' is no record URL: write sqlite:PATH or "
         "postgresql://[USER[:PASSWORD]@]HOST[:PORT]/DATABASE"},
        {"mysql://db/records",
         "'mysql://db/records' is no record URL: write sqlite:PATH or "
         "postgresql://[USER[:PASSWORD]@]HOST[:PORT]/DATABASE"},
        {"postgresql://db/records?nosuchoption=1",
         "'postgresql://db/records?nosuchoption=1' is "
         "no PostgreSQL URL: invalid URI query parameter: "
         "\"nosuchoption\""},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_EQ(CheckRecordUrl(c.url, &error), *c.error == '\0') << c.url;
        EXPECT_EQ(error, c.error) << c.url;
    }
}

TEST(RecordUrl, MasksPasswords) {
    const std::pair<const char*, const char*> cases[] = {
        {"postgresql://line:s3cr3t@db:5432/r", "postgresql://line:***@db:5432/r"},
        {"postgres://db/r?user=a&password=p%40ss&sslmode=require",
         "postgres://db/r?user=a&password=***&sslmode=require"},
        {"postgresql://line@db/r", "postgresql://line@db/r"},
        {"sqlite:pass:word@x", "sqlite:pass:word@x"},
    };
    for (const auto& [url, shown] : cases) {
        EXPECT_EQ(RedactUrl(url), shown);
    }
}

TEST(RecordTime, ReadsWhatAnOperatorTypes) {
    const std::pair<const char*, const char*> cases[] = {
        {"2026-12-16", "2026-12-16T00:00:00.000Z"},
        {"2026-12-16T08:30", "2026-12-16T08:30:00.000Z"},
        {"2026-12-16 08:30:15Z", "2026-12-16T08:30:15.000Z"},
        {"2026-12-16T08:30:15.5", "2026-12-16T08:30:15.500Z"},
        {"2026-12-16T08:30:15.123456Z", "2026-12-16T08:30:15.123Z"},
        {"2026-12-16T01:30:00+02:00", "2026-12-15T23:30:00.000Z"},
        {"2024-02-29T23:00-01:30", "2024-03-01T00:30:00.000Z"},
        {"9999-12-31T23:59:59.999", "9999-12-31T23:59:59.999Z"},
        {"2026-02-29", nullptr},
        {"2026-12-16T24:00", nullptr},
        {"2026-12-16T08", nullptr},
        {"16/12/2026", nullptr},
        {"2026-12-16T08:30:15.", nullptr},
        {"2026-12-16T08:30 UTC", nullptr},
        {"", nullptr},
    };
    for (const auto& [text, canonical] : cases) {
        std::string error;
        const std::optional<std::string> parsed = ParseUtcTime(text, &error);
        if (canonical == nullptr) {
            EXPECT_FALSE(parsed) << text << " read as " << parsed.value_or("");
            EXPECT_NE(error.find("is not a UTC date or date-time"), std::string::npos) << text;
        } else {
            EXPECT_EQ(parsed.value_or("(refused: " + error + ")"), canonical) << text;
        }
    }
    EXPECT_EQ(UtcTimestamp(std::chrono::sys_days{std::chrono::year{1999} / 12 / 31} +
                           std::chrono::milliseconds{86399999}),
              "1999-12-31T23:59:59.999Z");
}

}  // namespace
}  // namespace quillon::records
