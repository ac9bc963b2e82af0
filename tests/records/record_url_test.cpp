// Record URLs: their form checked before any store is reached, and their
// secrets never shown, wherever a URL or a message about its store goes.

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <filesystem>
#include <vector>

#include "records/flash_record.h"
#include "records/record_time.h"
#include "tests/records/record_fixtures.h"

namespace quillon::records {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

TEST(RecordUrl, ChecksTheFormBeforeReachingTheStore) {
    const struct {
        const char* url;
        const char* error;  // empty: accepted
    } cases[] = {
        {"sqlite:records.sqlite", ""},
        {"sqlite:/var/lib/quillon/r.sqlite", ""},
        {"postgresql://line@db.example:5433/records", ""},
        {"postgres:///records?host=/run/postgresql", ""},
        {"postgresql://line:p@ss/w?rd@db/records", ""},
        {"sqlite:", "the record URL sqlite: names no file: write sqlite:PATH"},
        {"records.sqlite",
         "'records.sqlite' is no record URL: write sqlite:PATH or "
         "postgresql://[USER@]HOST[:PORT]/DATABASE (the password from ~/.pgpass)"},
        {"mysql://db/records",
         "'mysql://db/records' is no record URL: write sqlite:PATH or "
         "postgresql://[USER@]HOST[:PORT]/DATABASE (the password from ~/.pgpass)"},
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

TEST(RecordUrl, ShowsAndKeysAStoreWithoutItsSecret) {
    const struct {
        const char* url;
        const char* shown;     // RedactUrl
        const char* reach;     // UrlWithoutSecret
        const char* identity;  // StoreIdentity
    } cases[] = {
        {"postgresql://line:s3cr3t@db:5432/r", "postgresql://line:***@db:5432/r",
         "postgresql://line@db:5432/r", "postgresql://line@db:5432/r"},
        {"postgres://db/r?user=a&password=p%40ss&sslmode=require",
         "postgres://db/r?user=a&password=***&sslmode=require",
         "postgres://db/r?user=a&sslmode=require", "postgresql://a@db:/r"},
        {"postgresql://line:p?w#d@x/y:z@db/r?sslPassword=k&port=6543",
         "postgresql://line:***@db/r?sslPassword=***&port=6543", "postgresql://line@db/r?port=6543",
         "postgresql://line@db:6543/r"},
        {"postgresql://line@db/r", "postgresql://line@db/r", "postgresql://line@db/r",
         "postgresql://line@db:/r"},
        {"postgresql:///records?host=/run/postgresql&password=x",
         "postgresql:///records?host=/run/postgresql&password=***",
         "postgresql:///records?host=/run/postgresql", "postgresql://@/run/postgresql:/records"},
        {"postgresql://u%40corp:pw@[::1]:5433/r", "postgresql://u%40corp:***@[::1]:5433/r",
         "postgresql://u%40corp@[::1]:5433/r", "postgresql://u@corp@[::1]:5433/r"},
        {"POSTGRESQL://u:secret@h/db", "POSTGRESQL://u:***@h/db", "POSTGRESQL://u@h/db",
         "POSTGRESQL://u@h/db"},
        {"sqlite:/var/lib/pass:word@x", "sqlite:/var/lib/pass:word@x",
         "sqlite:/var/lib/pass:word@x", "sqlite:/var/lib/pass:word@x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RedactUrl(c.url), c.shown) << c.url;
        EXPECT_EQ(UrlWithoutSecret(c.url), c.reach) << c.url;
        EXPECT_EQ(StoreIdentity(c.url), c.identity) << c.url;
    }
    // One store however its URL is written, and wherever its password is.
    EXPECT_EQ(StoreIdentity("postgres://line:a@db/r"),
              StoreIdentity("postgresql://line@db/r?password=b"));
    EXPECT_EQ(StoreIdentity(UrlWithoutSecret("postgresql://line:a@db:5432/r")),
              StoreIdentity("postgresql://line:a@db:5432/r"));
}

TEST(RecordUrl, NamesASqliteStoreByItsRealPath) {
    TempDir dir;
    fs::create_directories(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "link");
    const std::string real = fs::canonical(dir / "real").string();
    EXPECT_EQ(StoreIdentity("sqlite:" + dir / "link/r.sqlite"), "sqlite:" + real + "/r.sqlite");
    EXPECT_EQ(StoreIdentity("sqlite:" + dir / "real/../real/r.sqlite"),
              "sqlite:" + real + "/r.sqlite");
    const fs::path before = fs::current_path();
    fs::current_path(real);
    const std::string relative = StoreIdentity("sqlite:r.sqlite");
    const std::string uriLike = StoreIdentity("sqlite:file:r.sqlite?mode=memory");
    fs::current_path(before);
    EXPECT_EQ(relative, "sqlite:" + real + "/r.sqlite");
    EXPECT_EQ(uriLike, "sqlite:" + real + "/file:r.sqlite?mode=memory");
}

// Each URL holds secrets that must show nowhere: not in the URL as shown,
// the URL kept to reach the store, its identity, the check's or the open's
// message, nor in libpq's own messages about it once redacted.
TEST(RecordUrl, NoSecretSurvives) {
    const struct {
        std::string url;
        std::vector<std::string> secrets;
    } cases[] = {
        {"postgresql://line:Sekr3t-One@127.0.0.1:1/records", {"Sekr3t-One"}},
        {"postgresql://line:Pq?w#d@x/y:z@127.0.0.1:1/records", {"Pq?w#d@x/y:z", "w#d@x"}},
        {"postgres://line:pa%40ss%2Fw0rd@127.0.0.1:1/records", {"pa%40ss%2Fw0rd", "pa@ss/w0rd"}},
        {"postgresql://line:bad%zzPct@127.0.0.1:1/records", {"bad%zzPct", "%zzPct"}},
        {"postgresql://line:Sp ace 7@127.0.0.1:1/records", {"Sp ace 7"}},
        {"postgresql://line:'Quo\"ted'@127.0.0.1:1/records", {"'Quo\"ted'", "Quo\"ted"}},
        {"postgresql://us%40er:Enc0dedUser@127.0.0.1:1/records", {"Enc0dedUser"}},
        {"postgresql://127.0.0.1:1/records?user=line&password=Qx9%26secret&sslmode=disable",
         {"Qx9%26secret", "Qx9&secret"}},
        {"postgresql://127.0.0.1:1/records?password=Amp&er7x&user=line", {"Amp&er7x", "er7x"}},
        {"postgresql://127.0.0.1:1/records?PassWord=CaseKey77", {"CaseKey77"}},
        {"postgresql://127.0.0.1:1/records?sslpassword=KeyPass55&user=line", {"KeyPass55"}},
        {"postgresql://127.0.0.1:1/records?password=Bad%zzParam", {"Bad%zzParam"}},
        {"postgresql://line:Unknown0pt@127.0.0.1:1/records?nosuch=1", {"Unknown0pt"}},
        {"postgresql://line:BadPort1@127.0.0.1:port/records", {"BadPort1"}},
        {"POSTGRESQL://u:UpperScheme9@db/r", {"UpperScheme9"}},
        {"postgress://u:Misspelt42@db/r", {"Misspelt42"}},
        {"mysql://root:Other99@db/r", {"Other99"}},
        {"host=db password=KeyWord88 user=x", {"KeyWord88"}},
        {"host=db password='Kw 9 quoted' user=x", {"Kw 9 quoted", "9 quoted"}},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<std::string, std::string>> shown = {
            {"RedactUrl", RedactUrl(c.url)},
            {"UrlWithoutSecret", UrlWithoutSecret(c.url)},
            {"StoreIdentity", StoreIdentity(c.url)},
            {"RedactSecrets of the URL", RedactSecrets("at " + c.url + ": failed", c.url)},
        };
        std::string error;
        if (!CheckRecordUrl(c.url, &error)) {
            shown.emplace_back("CheckRecordUrl", error);
        } else {
            StoreFailure failure = StoreFailure::NONE;
            EXPECT_FALSE(OpenRecordStore(c.url, StoreAccess::WRITE, &error, &failure)) << c.url;
            EXPECT_EQ(failure, StoreFailure::UNREACHABLE) << c.url << ": " << error;
            shown.emplace_back("OpenRecordStore", error);
        }
        // libpq's own reading of the URL as given, which quotes its parts.
        char* message = nullptr;
        PQconninfoOption* options = PQconninfoParse(c.url.c_str(), &message);
        if (message != nullptr) {
            shown.emplace_back("libpq's message", RedactSecrets(message, c.url));
        }
        PQconninfoFree(options);
        PQfreemem(message);
        for (const auto& [what, text] : shown) {
            for (const std::string& secret : c.secrets) {
                EXPECT_EQ(text.find(secret), std::string::npos)
                    << what << " shows '" << secret << "': " << text;
            }
        }
    }
}

TEST(RecordUrl, KeepsTheMessageAroundASecret) {
    const std::string url = "postgresql://line:Sekr3t@127.0.0.1:1/records";
    EXPECT_EQ(RedactSecrets("connection to " + url + " failed: password Sekr3t refused", url),
              "connection to postgresql://line:***@127.0.0.1:1/records failed: password *** "
              "refused");
}

TEST(RecordResult, EveryNameReadsBack) {
    std::vector<std::string> names;
    for (int i = 0; i <= static_cast<int>(FlashResult::STARTED); ++i) {
        const auto result = static_cast<FlashResult>(i);
        names.emplace_back(ResultName(result));
        EXPECT_EQ(ParseResult(names.back()), result) << names.back();
    }
    EXPECT_EQ(names, (std::vector<std::string>{"verified", "verify_failed", "no_reply",
                                               "link_failed", "device_lost", "refused", "unchanged",
                                               "interrupted", "timeout", "crashed", "stopped",
                                               "not_started", "started"}));
    EXPECT_EQ(ParseResult("Verified"), std::nullopt);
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
