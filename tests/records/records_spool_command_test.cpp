// quillon-cli records spool [--send]: what waits is told per store, sent on
// to each store by the URL the spool kept, and what a store refuses still
// waits, with the reason and exit 6.

#include <gtest/gtest.h>
#include <stdio.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "cli/json_lines.h"
#include "cli/records_spool.h"
#include "records/spool.h"
#include "tests/records/record_fixtures.h"

namespace quillon::cli {
namespace {

using namespace records::testing_support;

// What a command wrote, and how it ended.
struct Output {
    ExitCode code;
    std::string out;
};

template <typename Command>
Output Capture(Command command) {
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&text, &size);
    const ExitCode code = command(out);
    (void)std::fclose(out);
    Output run{code, std::string(text, size)};
    std::free(text);
    return run;
}

std::vector<records::FlashRecord> Stored(const std::string& url) {
    std::string error;
    const auto store = records::OpenRecordStore(url, records::StoreAccess::READ, &error);
    EXPECT_TRUE(store) << error;
    return store ? store->List({}, &error).value_or(std::vector<records::FlashRecord>{})
                 : std::vector<records::FlashRecord>{};
}

TEST(RecordsSpoolCommand, SendsEachStoreItsOwnAndTellsWhatStillWaits) {
    TempDir dir;
    const std::string spool = dir / "state/records.spool";
    const std::string here = "sqlite:" + dir / "here.sqlite";
    const std::string later = "sqlite:" + dir / "later/records.sqlite";
    const auto list = [&](std::FILE* out) { return RunSpoolList(spool, out, nullptr); };
    const auto sendAll = [&](std::FILE* out) {
        return RunSpoolSend(spool, std::nullopt, out, nullptr);
    };

    Output run = Capture(list);
    EXPECT_EQ(run.code, EXIT_OK);
    EXPECT_EQ(run.out, "nothing waits in " + spool + "\n");

    records::FlashRecord first = FullRecord("1"), second = FullRecord("2");
    second.startedAt = "2026-12-15T07:00:00.000Z";
    std::string error;
    ASSERT_TRUE(records::SpoolRecord(spool, here, first, &error)) << error;
    ASSERT_TRUE(records::SpoolRecord(spool, later, FullRecord("3"), &error)) << error;
    ASSERT_TRUE(records::SpoolRecord(spool, here, second, &error)) << error;
    run = Capture(list);
    EXPECT_EQ(run.code, EXIT_OK);
    EXPECT_EQ(run.out, "2 records wait for " + here + " (oldest 2026-12-15T07:00:00.000Z)\n" +
                           "1 record waits for " + later + " (oldest " + FullRecord("x").startedAt +
                           ")\n");

    // The later store's folder is not there yet: its record waits on.
    run = Capture(sendAll);
    EXPECT_EQ(run.code, EXIT_NOT_RECORDED);
    EXPECT_EQ(run.out, "sent 2 records to " + here + "\nsent 0 records to " + later +
                           "; 1 record still waits: cannot open the record database " +
                           dir / "later/records.sqlite" + ": the folder " + dir / "later" +
                           " does not exist\n");
    EXPECT_EQ(Stored(here).size(), 2u);

    std::filesystem::create_directory(dir / "later");
    run = Capture([&](std::FILE* out) { return RunSpoolSend(spool, here, out, nullptr); });
    EXPECT_EQ(run.code, EXIT_OK);
    EXPECT_EQ(run.out, "nothing waits in " + spool + " for " + here + "\n");
    run = Capture(sendAll);
    EXPECT_EQ(run.code, EXIT_OK);
    EXPECT_EQ(run.out, "sent 1 record to " + later + "\n");
    EXPECT_EQ(Capture(list).out, "nothing waits in " + spool + "\n");
}

TEST(RecordsSpoolCommand, WritesOneEventPerStore) {
    TempDir dir;
    const std::string spool = dir / "records.spool";
    const std::string url = "postgresql://line:Pw0rd@127.0.0.1:1/records";
    std::string error;
    ASSERT_TRUE(records::SpoolRecord(spool, url, FullRecord("J"), &error)) << error;
    for (const bool send : {false, true}) {
        const Output run = Capture([&](std::FILE* out) {
            JsonLines json(out);
            return send ? RunSpoolSend(spool, std::nullopt, out, &json)
                        : RunSpoolList(spool, out, &json);
        });
        EXPECT_EQ(run.code, send ? EXIT_NOT_RECORDED : EXIT_OK);
        EXPECT_EQ(run.out.find("Pw0rd"), std::string::npos) << run.out;
        const Json event = Json::parse(run.out.substr(0, run.out.find('\n')));
        EXPECT_EQ(event["event"], send ? "spool_sent" : "spool");
        EXPECT_EQ(event["store"], "postgresql://line@127.0.0.1:1/records");
        EXPECT_EQ(event["url"], "postgresql://line@127.0.0.1:1/records");
        EXPECT_EQ(send ? event["waiting"] : event["records"], 1);
    }
}

TEST(RecordsSpoolCommand, ASpoolThatCannotBeReadIsExitSix) {
    TempDir dir;
    std::filesystem::create_directory(dir / "records.spool");
    EXPECT_EQ(Capture([&](std::FILE* out) {
                  return RunSpoolList(dir / "records.spool", out, nullptr);
              }).code,
              EXIT_NOT_RECORDED);
    EXPECT_EQ(Capture([&](std::FILE* out) {
                  return RunSpoolSend(dir / "records.spool", std::nullopt, out, nullptr);
              }).code,
              EXIT_NOT_RECORDED);
    EXPECT_EQ(Capture([&](std::FILE* out) {
                  return RunSpoolSend(dir / "records.spool", "mysql://db", out, nullptr);
              }).code,
              EXIT_BAD_INPUT);
}

}  // namespace
}  // namespace quillon::cli
