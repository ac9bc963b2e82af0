// How long a supervisor's questions take on a line's records: a SQLite
// store (or PostgreSQL, with QUILLON_BENCH_POSTGRES_URL) of 100,000 records
// over 30 days, 4 hosts, 12 fixtures and labelled units, then each listing
// filter, each summary and a unit number taken, timed. Prints one line a
// query with its time and rows.
// Usage: quillon-records-bench [RECORDS]   (default 100000)
//        quillon-records-bench --fill PATH [RECORDS]   only fills a SQLite
//        store at PATH, for another bench (bench/dashboard_bench.py)

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "records/columns.h"
#include "records/flash_record.h"

namespace {

using namespace quillon::records;
using Clock = std::chrono::steady_clock;

// What the queries look for mostly follows from i alone; the time of day, host, fixture and
// duration take four draws from random, in this order. The same seed and the same run of i
// therefore give the same records again, and a draw added or moved changes the records after it.
FlashRecord Make(std::mt19937_64& random, std::uint64_t i) {
    FlashRecord r;
    char id[40];
    // The id is i + 1 in 32 hex digits, so record 0 ends in 1 and no id is all zeros.
    std::snprintf(id, sizeof id, "%032llx", static_cast<unsigned long long>(i) + 1);
    r.id = id;
    // i = 29 gives day 30, the last of November, and i = 30 starts again at day 1. The second
    // stays below 86400: 3725 is written as 01:02:05.
    const int day = static_cast<int>(i % 30) + 1;
    const int second = static_cast<int>(random() % 86400);
    char at[40];
    std::snprintf(at, sizeof at, "2026-11-%02dT%02d:%02d:%02d.000Z", day, second / 3600,
                  second / 60 % 60, second % 60);
    r.startedAt = at;
    r.endedAt = at;
    r.host = "station-" + std::to_string(random() % 4);
    r.toolVersion = "1.0.0";
    r.fixture = "bay-" + std::to_string(random() % 12);
    // substr(4) drops "bay-", so bay-7 gets udp:10.0.0.7.
    r.link = "udp:10.0.0." + r.fixture->substr(4);
    r.filePath = "/srv/images/app-" + std::to_string(i % 3) + ".hex";
    r.fileAbsolutePath = r.filePath;
    // The letter follows i % 3 as the path does, so path and hash go together: app-1.hex has 64
    // letters b.
    r.fileSha256 = std::string(64, static_cast<char>('a' + i % 3));
    r.fileSize = 123456;
    r.rangeStart = 0x9D000000;
    r.rangeLength = 0x20000;
    r.fileCrc = 0x5A81;
    // One unit in 25 needs a second attempt.
    const std::uint64_t unit = i - (i % 25 == 1 ? 1 : 0);
    // Record 26 takes the label of record 25, which failed, so both read LBL-25 and there is no
    // LBL-26. The serial and the number below are not shared: they differ for each record.
    r.unitText = "LBL-" + std::to_string(unit);
    r.unitSerial = "TSL-" + std::to_string(100000 + i);
    r.unitNumber = 100000 + i;
    r.unitCounter = "tsl";
    // The first 10 characters of the time are the date, so one host's records of one day share a
    // batch, such as "2026-11-15 station-2".
    r.batch = std::string(at).substr(0, 10) + " " + r.host;
    const bool failed = i % 25 == 0;
    // Record 50 fails its verification, record 25 gets no reply.
    r.result = failed ? (i % 50 == 0 ? FlashResult::VERIFY_FAILED : FlashResult::NO_REPLY)
                      : FlashResult::VERIFIED;
    r.exitCode = failed ? 1 : 0;
    r.durationSeconds = 2.0 + static_cast<double>(random() % 1000) / 1000.0;
    r.erased = true;
    if (failed) {
        r.cause = "verification failed";
    }
    return r;
}

// Fills a SQLite store in one transaction, by the stores' own statement.
bool FillSqlite(const std::string& path, std::uint64_t count) {
    // The table must exist before this call: sqlite3_open makes an empty database at a new path,
    // but no layout. Both callers open the path through OpenRecordStore for writing first.
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
        return false;
    }
    // Outside a transaction SQLite commits each insert by itself, which would make the fill far
    // slower.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, UpsertSql("?").c_str(), -1, &insert, nullptr);
    std::mt19937_64 random(7);
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::vector<ColumnValue> values = RecordValues(Make(random, i));
        for (std::size_t v = 0; v < values.size(); ++v) {
            // SQLite counts parameters from 1, so values[0] goes to parameter 1. RecordValues must
            // keep the order of the columns in UpsertSql.
            const int at = static_cast<int>(v + 1);
            if (const auto* n = std::get_if<std::int64_t>(&values[v])) {
                sqlite3_bind_int64(insert, at, *n);
            } else if (const auto* d = std::get_if<double>(&values[v])) {
                sqlite3_bind_double(insert, at, *d);
            } else if (const auto* s = std::get_if<std::string>(&values[v])) {
                // SQLITE_TRANSIENT makes SQLite copy the text. The binding outlives this pass of
                // the loop, while values does not.
                sqlite3_bind_text(insert, at, s->c_str(), -1, SQLITE_TRANSIENT);
            } else {
                // A reset keeps the old bindings, so an empty column must be bound to null or it
                // would take the previous record's value.
                sqlite3_bind_null(insert, at);
            }
        }
        sqlite3_step(insert);
        // A statement that has been stepped takes new bindings only after a reset.
        sqlite3_reset(insert);
    }
    // sqlite3_close refuses to close a connection that still has a prepared statement.
    sqlite3_finalize(insert);
    const bool ok = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

// The query's own processor time, beside the wall time: on a machine busy
// with other work the wall time says more of the machine than of the query.
double g_cpuSeconds = 0;

// std::clock counts this process alone, so with PostgreSQL the server's work shows in the wall
// time but not here.
double CpuNow() {
    return static_cast<double>(std::clock()) / CLOCKS_PER_SEC;
}

// Runs the query once and returns its wall time, with the row count in *rows and the processor
// time in g_cpuSeconds. The next call overwrites g_cpuSeconds, so it must be printed before that.
double Seconds(const std::function<std::size_t()>& query, std::size_t* rows) {
    const auto start = Clock::now();
    const double cpu = CpuNow();
    *rows = query();
    g_cpuSeconds = CpuNow() - cpu;
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 2 && std::string(argv[1]) == "--fill") {
        const std::uint64_t count = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 100000;
        std::string error;
        // Made by the store itself, so that its layout and indexes are the real ones.
        if (!OpenRecordStore(std::string("sqlite:") + argv[2], StoreAccess::WRITE, &error) ||
            !FillSqlite(argv[2], count)) {
            std::fprintf(stderr, "records bench: cannot fill %s %s\n", argv[2], error.c_str());
            return 1;
        }
        return 0;
    }
    const std::uint64_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
    const char* postgres = std::getenv("QUILLON_BENCH_POSTGRES_URL");
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("quillon-records-bench-" + std::to_string(count));
    // A run that ended early leaves its folder behind. Removing it first keeps old records out of
    // this run's counts.
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    const std::string url =
        postgres != nullptr ? postgres : "sqlite:" + (folder / "r.sqlite").string();
    std::string error;
    std::unique_ptr<RecordStore> store = OpenRecordStore(url, StoreAccess::WRITE, &error);
    if (!store) {
        std::fprintf(stderr, "records bench: %s\n", error.c_str());
        return 1;
    }
    const auto filled = Clock::now();
    // PostgreSQL is filled by one Store call a record, SQLite by one prepared statement in one
    // transaction, so the two fill times measure different work. The seed is the same in both, and
    // so are the records.
    if (postgres != nullptr) {
        std::mt19937_64 random(7);
        for (std::uint64_t i = 0; i < count; ++i) {
            if (!store->Store(Make(random, i), &error)) {
                std::fprintf(stderr, "records bench: %s\n", error.c_str());
                return 1;
            }
        }
    } else if (!FillSqlite((folder / "r.sqlite").string(), count)) {
        std::fprintf(stderr, "records bench: cannot fill the store\n");
        return 1;
    }
    std::printf("records bench: %llu records in %s, filled in %.1f s\n",
                static_cast<unsigned long long>(count),
                postgres != nullptr ? "PostgreSQL" : "SQLite",
                std::chrono::duration<double>(Clock::now() - filled).count());
    store = OpenRecordStore(url, StoreAccess::READ, &error);

    // The label is only printed; the filter comes from set, and the two must be kept in step by
    // hand.
    const auto list = [&](const char* what, const std::function<void(RecordFilter&)>& set) {
        RecordFilter filter;
        set(filter);
        std::size_t rows = 0;
        // The query is timed in a statement of its own because printf's arguments have no fixed
        // order of evaluation, and g_cpuSeconds must be read after the run.
        const double s = Seconds(
            [&] {
                const auto got = store->List(filter, &error);
                // A listing that fails counts as 0 rows, like one that matches nothing.
                return got ? got->size() : 0;
            },
            &rows);
        std::printf("  records %-36s %8.3f s (cpu %.3f s)  %7zu rows\n", what, s, g_cpuSeconds,
                    rows);
    };
    // The serial of record 50000, there only if the store holds more than 50,000 records.
    list("--unit-serial TSL-150000", [](RecordFilter& f) { f.unitSerial = "TSL-150000"; });
    // Record 50000 failed and record 50001 repeats its label, so two records carry this one.
    list("--unit LBL-50000", [](RecordFilter& f) { f.unitText = "LBL-50000"; });
    list("--result failed --since 2026-11-30", [](RecordFilter& f) {
        f.failed = true;
        f.since = "2026-11-30T00:00:00.000Z";
    });
    // Host and fixture are drawn separately, so about one record in 48 has both, some 2,080 of
    // 100,000.
    list("--fixture bay-3 --host station-1", [](RecordFilter& f) {
        f.fixture = "bay-3";
        f.host = "station-1";
    });
    // Day 15 has 3,333 of 100,000 records, and about a quarter of them are from station-2.
    list("--batch (one day, one host)", [](RecordFilter& f) { f.batch = "2026-11-15 station-2"; });
    list("--sha256 (one file in three)",
         [](RecordFilter& f) { f.fileSha256 = std::string(64, 'b'); });
    const std::pair<const char*, SummaryBy> groupings[] = {
        {"day", SummaryBy::DAY},   {"hour", SummaryBy::HOUR},   {"file", SummaryBy::FILE},
        {"host", SummaryBy::HOST}, {"batch", SummaryBy::BATCH}, {"fixture", SummaryBy::FIXTURE}};
    for (const auto& grouping : groupings) {
        const SummaryBy by = grouping.second;
        std::size_t rows = 0;
        const double s = Seconds(
            [&] {
                // The empty filter leaves the summary to cover the whole store.
                const auto got = store->Summarize(RecordFilter{}, by, &error);
                return got ? got->size() : 0;
            },
            &rows);
        std::printf("  records summary --by %-24s %8.3f s (cpu %.3f s)  %7zu groups\n",
                    grouping.first, s, g_cpuSeconds, rows);
    }
    std::unique_ptr<RecordStore> writer = OpenRecordStore(url, StoreAccess::WRITE, &error);
    // TakeNumber below names the same counter, so it must be started first.
    writer->StartCounter("bench", 1, &error);
    std::size_t taken = 0;
    const double s = Seconds(
        [&] {
            std::size_t n = 0;
            for (int i = 0; i < 100; ++i) {
                n += writer->TakeNumber("bench", &error) ? 1 : 0;
            }
            return n;
        },
        &taken);
    // The time is divided by the 100 attempts, not by the numbers got; taken shows whether each
    // attempt gave one.
    std::printf("  a unit number taken                        %8.5f s  (of %zu)\n", s / 100, taken);
    std::filesystem::remove_all(folder);
    return 0;
}
