// The records dashboard's door: the questions' parameters read as the
// command line reads its filters, and refused with the reason when they
// will not do; nothing but GET; no answer to a page asked for under a name
// that is not this machine's.

#include "web/records_dashboard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "web/embedded_files.h"

namespace quillon::web {
namespace {

using records::RecordFilter;
using records::SummaryBy;

// httplib::Params is a multimap, so a name given twice keeps both values; the case with two
// serials below depends on that.
httplib::Params Params(std::initializer_list<std::pair<const char*, const char*>> pairs) {
    httplib::Params params;
    for (const auto& [name, value] : pairs) {
        params.emplace(name, value);
    }
    return params;
}

TEST(ParseRecordsQuery, ReadsTheCommandLinesFiltersByTheirNames) {
    std::string error;
    // The second argument chooses the question: false for a listing, true for a summary, and each
    // accepts a name that the other refuses. Setting many filters at once and comparing the whole
    // struct catches a value that lands in the wrong field.
    const std::optional<RecordsQuery> listing =
        ParseRecordsQuery(Params({{"serial", "T-1"},
                                  {"unit-serial", "TSL-000123"},
                                  {"unit", "label 'A'"},
                                  {"host", "station-3"},
                                  {"batch", "b"},
                                  {"fixture", "bay-1"},
                                  {"sha256", "ab"},
                                  {"find", "<script>"},
                                  {"since", "2026-12-16"},
                                  {"until", "2026-12-16T09:30+01:00"},
                                  {"result", "failed"},
                                  {"latest", "50"}}),
                          false, &error);
    ASSERT_TRUE(listing) << error;
    RecordFilter want;
    want.serial = "T-1";
    want.unitSerial = "TSL-000123";
    want.unitText = "label 'A'";
    want.host = "station-3";
    want.batch = "b";
    want.fixture = "bay-1";
    want.fileSha256 = "ab";
    want.find = "<script>";
    want.since = "2026-12-16T00:00:00.000Z";  // in the records' own form, as --since
    // A time with an offset is turned into UTC: 09:30+01:00 becomes 08:30. The date alone in since
    // became midnight UTC.
    want.until = "2026-12-16T08:30:00.000Z";
    // "failed" sets this flag instead of being stored as an outcome; a single outcome such as
    // "no_reply" further down goes into result as text.
    want.failed = true;
    want.latest = 50;
    EXPECT_EQ(listing->filter, want);
    EXPECT_FALSE(listing->by);

    // Bounded whatever the page asks: a listing is never a whole store.
    const std::optional<RecordsQuery> bare = ParseRecordsQuery({}, false, &error);
    ASSERT_TRUE(bare) << error;
    EXPECT_EQ(bare->filter.latest, MOST_LISTED);

    // A form's empty field is no filter.
    const std::optional<RecordsQuery> empty =
        ParseRecordsQuery(Params({{"host", ""}, {"result", ""}, {"by", ""}}), true, &error);
    ASSERT_TRUE(empty) << error;
    // The default filter has no latest, so the bound put on listings does not apply to a summary.
    // Grouping still needs a value, and an empty by falls back to the day.
    EXPECT_EQ(empty->filter, RecordFilter{});
    EXPECT_EQ(empty->by, SummaryBy::DAY);

    const std::optional<RecordsQuery> summary =
        ParseRecordsQuery(Params({{"by", "hour"}, {"result", "no_reply"}}), true, &error);
    ASSERT_TRUE(summary) << error;
    EXPECT_EQ(summary->by, SummaryBy::HOUR);
    EXPECT_EQ(summary->filter.result, "no_reply");
    EXPECT_FALSE(summary->filter.latest);
}

TEST(ParseRecordsQuery, RefusesWhatTheCommandLineRefusesWithTheReason) {
    // error is looked for inside the message, so an entry may leave off the rest of it.
    struct Case {
        httplib::Params params;
        bool summary;
        const char* error;
    };
    // Many cases sit on the edge of a rule: 0 and 1001 lie just outside 1 to 1000, "5 " shows that
    // the whole text must be a number, and 2026-02-30 has the right form but is no day in the
    // calendar.
    const Case cases[] = {
        {Params({{"serail", "T-1"}}), false, "no parameter 'serail' here: serial, since"},
        {Params({{"latest", "5"}}), true, "no parameter 'latest' here"},
        {Params({{"by", "day"}}), false, "no parameter 'by' here"},
        {Params({{"serial", "a"}, {"serial", "b"}}), false, "serial: given more than once"},
        {Params({{"latest", "0"}}), false, "latest: '0' is not a count from 1 to 1000"},
        {Params({{"latest", "1001"}}), false, "latest: '1001' is not a count from 1 to 1000"},
        {Params({{"latest", "5 "}}), false, "latest: '5 ' is not a count"},
        {Params({{"latest", "-1"}}), false, "latest: '-1' is not a count"},
        {Params({{"by", "week"}}), true,
         "by: 'week': group by day, hour, file, host, batch or fixture"},
        {Params({{"since", "yesterday"}}), false,
         "since: 'yesterday' is not a UTC date or date-time"},
        {Params({{"until", "2026-02-30"}}), true, "until: '2026-02-30' is not a UTC date"},
        {Params({{"result", "exploded"}}), false, "result: 'exploded' is no outcome: verified"},
        {Params({{"result", "1' OR '1'='1"}}), true, "result: '1' OR '1'='1' is no outcome"},
    };
    for (const Case& c : cases) {
        std::string error;
        const std::optional<RecordsQuery> query = ParseRecordsQuery(c.params, c.summary, &error);
        EXPECT_FALSE(query) << c.error;
        EXPECT_NE(error.find(c.error), std::string::npos) << "got: " << error;
    }
}

// A dashboard whose answers are canned, so that what reaches the store
// side, and how often, can be seen.
class DashboardTest : public testing::Test {
  protected:
    void SetUp() override {
        DashboardOptions options;
        // Runs on a server thread while the test runs on its own, so the lock covers the list both
        // use. A question is noted before its canned answer goes back, so once a client has the
        // reply, Asked() holds the question.
        options.answer = [this](const RecordsQuery& query) {
            std::lock_guard guard(m_lock);
            m_asked.push_back(query);
            return m_answer;
        };
        // The prefix marks text that came through this callback; the test for bad questions looks
        // for it at the start of the body.
        options.refusal = [](const std::string& error) { return "refused: " + error + "\n"; };
        m_dashboard = std::make_unique<RecordsDashboard>(std::move(options));
        std::string error;
        // A fatal failure in SetUp makes gtest skip the test body, so no test asks for the port of
        // a dashboard that did not start.
        ASSERT_TRUE(m_dashboard->Start(&error)) << error;
    }

    // The port is read from the running dashboard. With the 5 s read timeout, a reply that never
    // comes leaves the Result empty, which is why tests assert it before using it.
    httplib::Client Client() const {
        httplib::Client client("127.0.0.1", m_dashboard->Port());
        client.set_read_timeout(5, 0);
        return client;
    }
    // Returns a copy made under the lock, so the caller can go through it without holding up the
    // server.
    std::vector<RecordsQuery> Asked() {
        std::lock_guard guard(m_lock);
        return m_asked;
    }

    std::mutex m_lock;
    std::vector<RecordsQuery> m_asked;
    QueryAnswer m_answer{AnswerKind::ANSWERED, "{\"event\":\"record\"}\n{\"event\":\"result\"}\n"};
    // Declared last and so destroyed first, while the lock, list and answer that its callback
    // reaches through this still exist. Members the callback needs belong above it.
    std::unique_ptr<RecordsDashboard> m_dashboard;
};

TEST_F(DashboardTest, AnswersEachQuestionWithTheCommandsLinesAndItsStatus) {
    httplib::Client client = Client();
    httplib::Result listing = client.Get("/api/records?latest=5&find=TSL-000123");
    ASSERT_TRUE(listing);
    EXPECT_EQ(listing->status, 200);
    EXPECT_EQ(listing->body, m_answer.lines);
    EXPECT_EQ(listing->get_header_value("Content-Type"), "application/x-ndjson; charset=utf-8");
    EXPECT_NE(listing->get_header_value("Content-Security-Policy").find("default-src 'none'"),
              std::string::npos);

    httplib::Result summary = client.Get("/api/summary?by=hour&since=2026-12-16");
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->status, 200);
    const std::vector<RecordsQuery> asked = Asked();
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].filter.latest, 5u);
    EXPECT_EQ(asked[0].filter.find, "TSL-000123");
    EXPECT_FALSE(asked[0].by);
    EXPECT_EQ(asked[1].by, SummaryBy::HOUR);
    EXPECT_EQ(asked[1].filter.since, "2026-12-16T00:00:00.000Z");

    // Only the kind changes, so the 503 comes from it alone; the lines are still sent as the body.
    m_answer.kind = AnswerKind::UNANSWERED;
    httplib::Result gone = client.Get("/api/records");
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->status, 503);
    EXPECT_EQ(gone->body, m_answer.lines);
}

TEST_F(DashboardTest, ABadQuestionIs400WithItsReasonAndNeverReachesTheStore) {
    httplib::Client client = Client();
    for (const char* path : {"/api/records?since=soon", "/api/summary?by=week",
                             "/api/records?latest=99999", "/api/records?drop=table"}) {
        httplib::Result answer = client.Get(path);
        ASSERT_TRUE(answer) << path;
        EXPECT_EQ(answer->status, 400) << path;
        // rfind from position 0 can match only at the start, so this tests how the body begins.
        EXPECT_EQ(answer->body.rfind("refused: ", 0), 0u) << path << ": " << answer->body;
    }
    EXPECT_TRUE(Asked().empty());
}

TEST_F(DashboardTest, TakesNoPostAndServesOnlyItsOwnFiles) {
    httplib::Client client = Client();
    for (const char* path : {"/", "/api/records", "/api/summary", "/records.js"}) {
        httplib::Result answer = client.Post(path, "x=1", "application/x-www-form-urlencoded");
        ASSERT_TRUE(answer) << path;
        EXPECT_GE(answer->status, 400) << path;
        EXPECT_LT(answer->status, 500) << path;
    }
    EXPECT_TRUE(Asked().empty());

    for (const auto& [path, name] : {std::pair{"/", "records.html"},
                                     {"/records.js", "records.js"},
                                     {"/records.css", "records.css"}}) {
        httplib::Result answer = client.Get(path);
        ASSERT_TRUE(answer) << path;
        EXPECT_EQ(answer->status, 200) << path;
        EXPECT_EQ(answer->body, std::string(FindEmbedded(name)->Bytes())) << path;
    }
    // The station's page and files on disk are not the dashboard's.
    for (const char* path : {"/station.js", "/events", "/records.html", "/../CMakeLists.txt"}) {
        // The page is served under "/", so even its own file name, /records.html, gives 404.
        httplib::Result answer = client.Get(path);
        ASSERT_TRUE(answer) << path;
        EXPECT_EQ(answer->status, 404) << path;
    }
}

TEST_F(DashboardTest, OnLoopbackAnswersOnlyUnderALoopbackName) {
    httplib::Client client = Client();
    const std::string port = ":" + std::to_string(m_dashboard->Port());
    for (const std::string& host : {"localhost" + port, "127.0.0.1" + port, "[::1]" + port}) {
        httplib::Result answer = client.Get("/api/records", {{"Host", host}});
        ASSERT_TRUE(answer) << host;
        EXPECT_EQ(answer->status, 200) << host;
    }
    // Taken after the accepted requests, so the comparison at the end shows that a refused name
    // adds no question.
    const std::size_t asked = Asked().size();
    // A site that rebinds its name to 127.0.0.1 gets neither the page nor
    // the records.
    for (const char* path : {"/", "/api/records"}) {
        httplib::Result answer = client.Get(path, {{"Host", "attacker.example" + port}});
        ASSERT_TRUE(answer) << path;
        EXPECT_EQ(answer->status, 403) << path;
    }
    EXPECT_EQ(Asked().size(), asked);
}

}  // namespace
}  // namespace quillon::web
