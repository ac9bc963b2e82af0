// Which store a record URL names, and how it may be shown.

#include <algorithm>
#include <string_view>

#include "records/backings.h"
#include "records/flash_record.h"

namespace quillon::records {
namespace {

constexpr std::string_view kSqlite = "sqlite:";
constexpr const char* kForms =
    "write sqlite:PATH or postgresql://[USER[:PASSWORD]@]HOST[:PORT]/DATABASE";

bool IsPostgres(std::string_view url) {
    return url.starts_with("postgresql://") || url.starts_with("postgres://");
}

}  // namespace

bool CheckRecordUrl(const std::string& url, std::string* error) {
    if (url.starts_with(kSqlite)) {
        return CheckSqliteUrl(url.substr(kSqlite.size()), error);
    }
    if (IsPostgres(url)) {
        return CheckPostgresUrl(url, error);
    }
    *error = "'" + RedactUrl(url) + "' is no record URL: " + kForms;
    return false;
}

std::unique_ptr<RecordStore> OpenRecordStore(const std::string& url, StoreAccess access,
                                             std::string* error) {
    if (!CheckRecordUrl(url, error)) {
        return nullptr;
    }
    if (url.starts_with(kSqlite)) {
        return OpenSqliteStore(url.substr(kSqlite.size()), access, error);
    }
    return OpenPostgresStore(url, access, error);
}

std::string RedactUrl(const std::string& url) {
    if (!IsPostgres(url)) {
        return url;
    }
    std::string out = url;
    const std::size_t authority = out.find("://") + 3;
    const std::size_t authorityEnd = std::min(out.find_first_of("/?", authority), out.size());
    const std::size_t at = out.rfind('@', authorityEnd);
    if (at != std::string::npos && at >= authority) {
        const std::size_t colon = out.find(':', authority);
        if (colon < at) {
            out.replace(colon + 1, at - colon - 1, "***");
        }
    }
    // password=... among the parameters
    for (std::size_t from = out.find('?'); from != std::string::npos;
         from = out.find('&', from + 1)) {
        if (out.compare(from + 1, 9, "password=") == 0) {
            const std::size_t value = from + 10;
            const std::size_t end = std::min(out.find('&', value), out.size());
            out.replace(value, end - value, "***");
        }
    }
    return out;
}

}  // namespace quillon::records
