// A Windows build without SQLite: Debian has none for mingw-w64, and a plain
// cross-build has not made one (scripts/build-sqlite-mingw.sh does). Every
// sqlite: record URL is refused before a device is touched.

#include "records/backings.h"

namespace quillon::records {

bool CheckSqliteUrl(const std::string&, std::string* error) {
    *error = "this build of quillon-cli keeps no records: it was built without SQLite";
    return false;
}

std::unique_ptr<RecordStore> OpenSqliteStore(const std::string& path, StoreAccess,
                                             std::string* error, StoreFailure* failure) {
    *failure = StoreFailure::REFUSED;
    CheckSqliteUrl(path, error);
    return nullptr;
}

}  // namespace quillon::records
