// The spool: what a store would not take waits there until it does, whole,
// in order, for the user alone, with damaged lines set aside, whatever
// kills or races happen on the way.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>

#include "platform/process.h"
#include "records/record_json.h"
#include "records/spool.h"
#include "tests/records/record_fixtures.h"

namespace quillon::records {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

unsigned Mode(const std::string& path) {
    struct stat status {};
    return lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

std::size_t LineCount(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Runs `fn` in a child process; its exit status.
int InChild(const std::function<int()>& fn) {
    const pid_t child = fork();
    if (child == 0) {
        _exit(fn());
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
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
    EXPECT_EQ(drained.error, "");
    EXPECT_EQ(store.stored, (std::vector<FlashRecord>{a, b, c}));

    // Only the other store's record is left.
    FakeStore second;
    EXPECT_EQ(DrainSpool(spool, url, second).stored, 0u);
    EXPECT_EQ(DrainSpool(spool, other, second).stored, 1u);
    EXPECT_EQ(second.stored, std::vector<FlashRecord>{elsewhere});
    EXPECT_EQ(ReadFile(spool), "");
}

TEST(RecordSpool, ListsWhatWaitsByStore) {
    TempDir dir;
    const std::string spool = dir / "spool";
    std::string error;
    const auto none = ListSpool(spool, &error);
    ASSERT_TRUE(none) << error;
    EXPECT_TRUE(none->empty());
    EXPECT_FALSE(fs::exists(spool));

    FlashRecord later = FullRecord("L"), earlier = BareRecord("usb");
    later.startedAt = "2026-12-16T10:00:00.000Z";
    earlier.startedAt = "2026-12-15T10:00:00.000Z";
    const std::string url = "postgresql://line:pw@db/records";
    ASSERT_TRUE(SpoolRecord(spool, url, later, &error)) << error;
    ASSERT_TRUE(SpoolRecord(spool, "sqlite:/srv/r.sqlite", FullRecord("S"), &error)) << error;
    ASSERT_TRUE(SpoolRecord(spool, "postgres://line@db/records", earlier, &error)) << error;
    const auto stores = ListSpool(spool, &error);
    ASSERT_TRUE(stores) << error;
    ASSERT_EQ(stores->size(), 2u);
    EXPECT_EQ((*stores)[0].identity, "postgresql://line@db:/records");
    EXPECT_EQ((*stores)[0].url, "postgresql://line@db/records");
    EXPECT_EQ((*stores)[0].records, 2u);
    EXPECT_EQ((*stores)[0].oldest, earlier.startedAt);
    EXPECT_EQ((*stores)[1].identity, "sqlite:/srv/r.sqlite");
    EXPECT_EQ((*stores)[1].records, 1u);

    fs::remove(spool);
    fs::create_directory(spool);  // there, but no file to read
    EXPECT_FALSE(ListSpool(spool, &error));
    EXPECT_NE(error, "");
}

// Damaged lines go to SPOOL.damaged, whichever store they were for, and the
// good ones around them are sent.
TEST(RecordSpool, ADamagedLineIsSetAsideAndHoldsNothingUp) {
    TempDir dir;
    const std::string spool = dir / "spool";
    const std::string url = "sqlite:" + dir / "r.sqlite";
    const std::string damaged =
        "not json at all\n"
        "{\"url\":5}\n"
        "{\"url\":\"" +
        url +
        "\",\"record\":{\"id\":\"x\"}}\n"
        "{\"store\":[],\"url\":\"" +
        url + "\",\"record\":{}}\n";
    const FlashRecord first = FullRecord("1"), second = FullRecord("2");
    std::string error;
    ASSERT_TRUE(SpoolRecord(spool, url, first, &error)) << error;
    WriteFile(spool, ReadFile(spool) + damaged);
    ASSERT_TRUE(SpoolRecord(spool, url, second, &error)) << error;
    ASSERT_TRUE(SpoolRecord(spool, "sqlite:/elsewhere.sqlite", FullRecord("3"), &error)) << error;

    FakeStore store;
    const DrainOutcome drained = DrainSpool(spool, url, store);
    EXPECT_EQ(drained.stored, 2u);
    EXPECT_EQ(drained.waiting, 0u);
    EXPECT_EQ(drained.damaged, 4u);
    EXPECT_EQ(store.stored, (std::vector<FlashRecord>{first, second}));
    EXPECT_EQ(ReadFile(spool + ".damaged"), damaged);
    EXPECT_EQ(Mode(spool + ".damaged"), 0600u);
    EXPECT_EQ(LineCount(ReadFile(spool)), 1u);  // the other store's

    // Moved once: the next drain finds none.
    EXPECT_EQ(DrainSpool(spool, url, store).damaged, 0u);
    EXPECT_EQ(ReadFile(spool + ".damaged"), damaged);
}

TEST(RecordSpool, IsTheUsersOwn) {
    TempDir dir;
    const std::string folder = dir / "state/quillon";
    const std::string spool = folder + "/records.spool";
    std::string error;
    ASSERT_TRUE(SpoolRecord(spool, "sqlite:r", FullRecord("M"), &error)) << error;
    EXPECT_EQ(Mode(folder), 0700u);
    EXPECT_EQ(Mode(dir / "state"), 0700u);
    EXPECT_EQ(Mode(spool), 0600u);
    EXPECT_EQ(Mode(spool + ".lock"), 0600u);
    FakeStore store;
    EXPECT_EQ(DrainSpool(spool, "sqlite:other", store).stored, 0u);
    EXPECT_EQ(DrainSpool(spool, "sqlite:r", store).stored, 1u);
    EXPECT_EQ(Mode(spool), 0600u);  // the compacted one, too
}

// A link put in place of the spool, or of its folder, must not make a
// record land, or a file be cut, elsewhere.
TEST(RecordSpool, RefusesASymbolicLink) {
    TempDir dir;
    WriteFile(dir / "precious", "not the spool\n");
    fs::create_directory(dir / "real");
    fs::create_symlink(dir / "precious", dir / "spool");
    fs::create_directory_symlink(dir / "real", dir / "linked");
    for (const std::string& spool : {dir / "spool", dir / "linked/records.spool"}) {
        std::string error;
        EXPECT_FALSE(SpoolRecord(spool, "sqlite:r", FullRecord("L"), &error)) << spool;
        EXPECT_NE(error.find("symbolic link"), std::string::npos) << error;
        FakeStore store;
        const DrainOutcome drained = DrainSpool(spool, "sqlite:r", store);
        EXPECT_NE(drained.error.find("symbolic link"), std::string::npos) << drained.error;
    }
    std::string error;
    EXPECT_FALSE(ListSpool(dir / "spool", &error));
    EXPECT_EQ(ReadFile(dir / "precious"), "not the spool\n");
    EXPECT_TRUE(fs::is_empty(dir / "real"));
}

// A compaction killed after writing its temporary file, before the rename,
// leaves that file behind: it is never read as the spool.
TEST(RecordSpool, AKilledCompactionLeavesTheSpoolWhole) {
    TempDir dir;
    const std::string spool = dir / "spool";
    const FlashRecord kept = FullRecord("K");
    std::string error;
    ASSERT_TRUE(SpoolRecord(spool, "sqlite:r", kept, &error)) << error;
    WriteFile(spool + ".tmp", "{\"store\":\"sqlite:r\",\"url\":\"sqlite:r\",\"rec");
    EXPECT_EQ(ListSpool(spool, &error).value_or(std::vector<SpoolStore>{}).size(), 1u);
    FakeStore store;
    const DrainOutcome drained = DrainSpool(spool, "sqlite:r", store);
    EXPECT_EQ(drained.stored, 1u);
    EXPECT_EQ(drained.damaged, 0u);
    EXPECT_EQ(store.stored, std::vector<FlashRecord>{kept});
    EXPECT_FALSE(fs::exists(spool + ".tmp"));
}

// Killed at any moment while appending: every line in the spool is whole.
TEST(RecordSpool, AKilledWriterLeavesNoPartOfALine) {
    TempDir dir;
    const std::string spool = dir / "spool";
    for (const int afterMicroseconds : {500, 2000, 8000}) {
        const std::size_t before = ReadFile(spool).size();
        const pid_t child = fork();
        if (child == 0) {
            for (std::string error;;) {
                (void)SpoolRecord(spool, "sqlite:r", FullRecord("W"), &error);
            }
        }
        // Killed while it writes, not before it began: a loaded machine may
        // start the child late.
        for (int waited = 0; ReadFile(spool).size() == before && waited < 10000; ++waited) {
            usleep(1000);
        }
        usleep(afterMicroseconds);
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    const std::string text = ReadFile(spool);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    FakeStore store;
    const DrainOutcome drained = DrainSpool(spool, "sqlite:r", store);
    EXPECT_EQ(drained.damaged, 0u);
    EXPECT_EQ(drained.stored, LineCount(text));
}

// Writers append while another process drains: every record arrives once.
TEST(RecordSpool, WritersAndADrainAtOnceLoseNoRecord) {
    TempDir dir;
    const std::string spool = dir / "spool";
    constexpr int kWriters = 4;
    constexpr int kEach = 40;
    std::vector<pid_t> writers;
    for (int w = 0; w < kWriters; ++w) {
        const pid_t child = fork();
        if (child == 0) {
            for (int i = 0; i < kEach; ++i) {
                std::string error;
                if (!SpoolRecord(spool, "sqlite:r", FullRecord("R"), &error)) {
                    _exit(1);
                }
            }
            _exit(0);
        }
        writers.push_back(child);
    }
    FakeStore store;
    std::size_t damaged = 0;
    for (int running = kWriters; running > 0;) {
        damaged += DrainSpool(spool, "sqlite:r", store).damaged;
        int status = 0;
        if (waitpid(-1, &status, WNOHANG) > 0) {
            EXPECT_EQ(status, 0);
            --running;
        }
    }
    damaged += DrainSpool(spool, "sqlite:r", store).damaged;
    EXPECT_EQ(damaged, 0u);
    std::set<std::string> ids;
    for (const FlashRecord& record : store.stored) {
        ids.insert(record.id);
    }
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(kWriters * kEach));
    EXPECT_EQ(ReadFile(spool), "");
}

// The spool keys records by the store, not by how its URL spelt the
// password: one moved to PGPASSWORD or ~/.pgpass, or changed, still finds them.
TEST(RecordSpool, FindsItsRecordsWhateverThePassword) {
    TempDir dir;
    const std::string spool = dir / "spool";
    std::string error;
    ASSERT_TRUE(SpoolRecord(spool, "postgresql://line:old@db/r", FullRecord("P"), &error));
    ASSERT_TRUE(SpoolRecord(spool, "postgresql://line:old@db/r", FullRecord("Q"), &error));
    FakeStore store;
    store.failAfter = 1;
    EXPECT_EQ(DrainSpool(spool, "postgresql://line@db/r", store).stored, 1u);
    store.failAfter = 1;
    EXPECT_EQ(DrainSpool(spool, "postgres://line:new@db/r?sslmode=require", store).stored, 1u);
    EXPECT_EQ(DrainSpool(spool, "postgresql://other@db/r", store).stored, 0u);
}

// What the version before this one spooled: the URL with its password
// masked and no store, and records without erased and cause.
TEST(RecordSpool, SendsLinesAnEarlierVersionSpooled) {
    TempDir dir;
    const std::string spool = dir / "spool";
    FlashRecord old = FullRecord("O");
    old.erased.reset();
    old.cause.reset();
    nlohmann::ordered_json record = RecordToJson(old);
    record.erase("erased");
    record.erase("cause");
    WriteFile(spool, "{\"url\":\"postgresql://line:***@db/r\",\"record\":" + record.dump() + "}\n");
    std::string error;
    const auto stores = ListSpool(spool, &error);
    ASSERT_TRUE(stores && stores->size() == 1) << error;
    EXPECT_EQ(stores->front().url, "postgresql://line@db/r");
    FakeStore store;
    const DrainOutcome drained = DrainSpool(spool, "postgresql://line:pw@db/r", store);
    EXPECT_EQ(drained.stored, 1u);
    EXPECT_EQ(drained.damaged, 0u);
    EXPECT_EQ(store.stored, std::vector<FlashRecord>{old});
}

TEST(RecordSpool, ADiskThatRefusesTheLineLeavesNoPartOfIt) {
    TempDir dir;
    const std::string spool = dir / "spool";
    std::string error;
    ASSERT_TRUE(SpoolRecord(spool, "sqlite:r", FullRecord("F"), &error)) << error;
    const std::string before = ReadFile(spool);
    // The file may grow by less than a line: as a full disk would have it.
    const int status = InChild([&] {
        (void)signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{before.size() + 100, before.size() + 100};
        std::string why;
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0 ||
            SpoolRecord(spool, "sqlite:r", FullRecord("F"), &why)) {
            return 1;
        }
        return why == "cannot write " + spool + ": File too large" ? 0 : 2;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(ReadFile(spool), before);
}

TEST(RecordSpool, LivesInTheUsersStateFolder) {
    const char* savedState = std::getenv("XDG_STATE_HOME");
    const char* savedHome = std::getenv("HOME");
    const std::string state = savedState != nullptr ? savedState : "";
    const std::string home = savedHome != nullptr ? savedHome : "";
    const struct {
        const char* state;  // null: unset
        const char* home;
        const char* path;  // empty: none
    } cases[] = {
        {"/var/state", "/home/op", "/var/state/quillon/records.spool"},
        {nullptr, "/home/op", "/home/op/.local/state/quillon/records.spool"},
        {"", "/home/op", "/home/op/.local/state/quillon/records.spool"},
        {"relative/state", "/home/op", "/home/op/.local/state/quillon/records.spool"},
        {nullptr, nullptr, ""},
    };
    for (const auto& c : cases) {
        (void)platform::SetEnvironment("XDG_STATE_HOME", c.state != nullptr
                                                             ? std::optional<std::string>(c.state)
                                                             : std::nullopt);
        (void)platform::SetEnvironment(
            "HOME", c.home != nullptr ? std::optional<std::string>(c.home) : std::nullopt);
        std::string error;
        EXPECT_EQ(DefaultSpoolPath(&error), c.path) << (c.state ? c.state : "(unset)");
        EXPECT_EQ(error.empty(), *c.path != '\0') << error;
    }
    (void)platform::SetEnvironment("XDG_STATE_HOME", savedState != nullptr
                                                         ? std::optional<std::string>(state.c_str())
                                                         : std::nullopt);
    (void)platform::SetEnvironment(
        "HOME", savedHome != nullptr ? std::optional<std::string>(home.c_str()) : std::nullopt);
}

TEST(RecordJson, RoundTrips) {
    for (const FlashRecord& record : {FullRecord("J"), BareRecord("udp:10.0.0.1")}) {
        std::string error;
        const std::optional<FlashRecord> back = RecordFromJson(RecordToJson(record), &error);
        ASSERT_TRUE(back) << error;
        EXPECT_EQ(*back, record);
    }
    FlashRecord notErased = BareRecord("usb");
    notErased.erased = false;
    EXPECT_EQ(RecordToJson(notErased)["erased"], false);
    EXPECT_TRUE(RecordToJson(BareRecord("usb"))["erased"].is_null());
}

}  // namespace
}  // namespace quillon::records
