// Which store a record URL names, and the one way to open it.

#include <charconv>
#include <cstdlib>
#include <string_view>

#include "records/backings.h"
#include "records/flash_record.h"
#include "records/url_parts.h"

namespace quillon::records {
namespace {

constexpr std::string_view kSqlite = "sqlite:";
// Ends the message CheckRecordUrl gives for a URL of neither scheme.
constexpr const char* kForms =
    "write sqlite:PATH or postgresql://[USER@]HOST[:PORT]/DATABASE (the password from ~/.pgpass)";

// Whatever a backing says, the caller gets it redacted: the backings quote
// the URL and libpq quotes parts of it.
class RedactingStore : public RecordStore {
  public:
    RedactingStore(std::unique_ptr<RecordStore> store, std::string url)
        : m_store(std::move(store)), m_url(std::move(url)) {}

    // The pattern of the methods below: forward the call, and on failure rewrite *error before it
    // reaches the caller. On success *error is not touched.
    bool Store(const FlashRecord& record, std::string* error) override {
        const bool stored = m_store->Store(record, error);
        if (!stored) {
            *error = RedactSecrets(*error, m_url);
        }
        return stored;
    }

    std::optional<std::vector<FlashRecord>> List(const RecordFilter& filter,
                                                 std::string* error) override {
        std::optional<std::vector<FlashRecord>> rows = m_store->List(filter, error);
        if (!rows) {
            *error = RedactSecrets(*error, m_url);
        }
        return rows;
    }

    std::optional<std::vector<SummaryRow>> Summarize(const RecordFilter& filter, SummaryBy by,
                                                     std::string* error) override {
        std::optional<std::vector<SummaryRow>> rows = m_store->Summarize(filter, by, error);
        if (!rows) {
            *error = RedactSecrets(*error, m_url);
        }
        return rows;
    }

    std::optional<std::uint64_t> TakeNumber(const std::string& counter,
                                            std::string* error) override {
        std::optional<std::uint64_t> number = m_store->TakeNumber(counter, error);
        if (!number) {
            *error = RedactSecrets(*error, m_url);
        }
        return number;
    }

    bool StartCounter(const std::string& counter, std::uint64_t next, std::string* error) override {
        const bool started = m_store->StartCounter(counter, next, error);
        if (!started) {
            *error = RedactSecrets(*error, m_url);
        }
        return started;
    }

    // No number with an empty *error means there is no such counter, which is an answer and not a
    // failure, so there is text to redact only when *error is filled.
    std::optional<std::uint64_t> NextNumber(const std::string& counter,
                                            std::string* error) override {
        std::optional<std::uint64_t> number = m_store->NextNumber(counter, error);
        if (!number && !error->empty()) {
            *error = RedactSecrets(*error, m_url);
        }
        return number;
    }

  private:
    std::unique_ptr<RecordStore> m_store;
    // The URL as given to OpenRecordStore, kept whole because RedactSecrets needs it to know what
    // to look for.
    std::string m_url;
};

}  // namespace

// Reads the environment on each call. The whole text must be a number of at least 1: "30" gives
// 30, while "30s", "0", "-5", an empty text or one too large for an int falls back to
// STORE_CALL_SECONDS.
int StoreCallSeconds() {
    const char* text = std::getenv("QUILLON_STORE_SECONDS");
    int seconds = 0;
    if (text != nullptr) {
        const std::string_view view(text);
        const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), seconds);
        if (error == std::errc() && end == view.data() + view.size() && seconds >= 1) {
            return seconds;
        }
    }
    return STORE_CALL_SECONDS;
}

std::string SqliteFilePath(const std::string& path) {
    // Whether SQLite reads "file:" as a URI is a build option of the
    // library (Debian's says yes), so the path handed to it must not start
    // so: sqlite:file:x?mode=memory is a file of that name, never memory.
    if (path.starts_with("file:")) {
        // A path that starts with "file:" is relative, so the prefix still names the same file:
        // file:x becomes ./file:x.
        return "./" + path;
    }
    return path;
}

// Checks the form of the URL without opening a store. The SQLite check gets what follows the
// scheme, /a/b.db for sqlite:/a/b.db, while the PostgreSQL check gets the whole URL.
bool CheckRecordUrl(const std::string& url, std::string* error) {
    bool ok = false;
    if (url.starts_with(kSqlite)) {
        ok = CheckSqliteUrl(url.substr(kSqlite.size()), error);
    } else if (IsPostgresScheme(url)) {
        ok = CheckPostgresUrl(url, error);
    } else {
        *error = std::string("'").append(RedactSecrets(url, url)) + "' is no record URL: " + kForms;
        return false;
    }
    if (!ok) {
        *error = RedactSecrets(*error, url);
    }
    return ok;
}

std::unique_ptr<RecordStore> OpenRecordStore(const std::string& url, StoreAccess access,
                                             std::string* error, StoreFailure* failure) {
    StoreFailure ignored = StoreFailure::NONE;
    StoreFailure& kind = failure != nullptr ? *failure : ignored;
    kind = StoreFailure::NONE;
    if (!CheckRecordUrl(url, error)) {
        kind = StoreFailure::REFUSED;
        return nullptr;
    }
    // The backing's opener sets both *error and the kind when it returns null.
    std::unique_ptr<RecordStore> store =
        url.starts_with(kSqlite) ? OpenSqliteStore(url.substr(kSqlite.size()), access, error, &kind)
                                 : OpenPostgresStore(url, access, error, &kind);
    if (!store) {
        *error = RedactSecrets(*error, url);
        return nullptr;
    }
    // Needed because OpenSqliteStore sets REFUSED before it starts and leaves it there when it
    // succeeds.
    kind = StoreFailure::NONE;
    return std::make_unique<RedactingStore>(std::move(store), url);
}

}  // namespace quillon::records
