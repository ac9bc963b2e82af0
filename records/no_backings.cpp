// The Windows build: Debian has neither SQLite nor libpq for mingw-w64, and
// nothing may be fetched to build them, so this build reaches no store.
// Every record URL is refused before a device is touched.

#include "records/backings.h"

namespace quillon::records {
namespace {

bool Missing(const char* store, std::string* error) {
    *error =
        std::string("this build of quillon-cli keeps no records: it was built without ") + store;
    return false;
}

}  // namespace

bool CheckSqliteUrl(const std::string&, std::string* error) {
    return Missing("SQLite", error);
}

bool CheckPostgresUrl(const std::string&, std::string* error) {
    return Missing("PostgreSQL", error);
}

std::unique_ptr<RecordStore> OpenSqliteStore(const std::string&, StoreAccess, std::string* error,
                                             StoreFailure* failure) {
    *failure = StoreFailure::REFUSED;
    Missing("SQLite", error);
    return nullptr;
}

std::unique_ptr<RecordStore> OpenPostgresStore(const std::string&, StoreAccess, std::string* error,
                                               StoreFailure* failure) {
    *failure = StoreFailure::REFUSED;
    Missing("PostgreSQL", error);
    return nullptr;
}

}  // namespace quillon::records
