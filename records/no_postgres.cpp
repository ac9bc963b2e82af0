// The Windows build: Debian has no libpq for mingw-w64, so a postgres:// record
// URL is refused before a device is touched.

#include "records/backings.h"

namespace quillon::records {

bool CheckPostgresUrl(const std::string&, std::string* error) {
    *error = "this build of quillon-cli keeps no PostgreSQL records: it was built without libpq";
    return false;
}

std::unique_ptr<RecordStore> OpenPostgresStore(const std::string& url, StoreAccess,
                                               std::string* error, StoreFailure* failure) {
    *failure = StoreFailure::REFUSED;
    CheckPostgresUrl(url, error);
    return nullptr;
}

}  // namespace quillon::records
