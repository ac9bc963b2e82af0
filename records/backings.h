#pragma once
// The stores behind the record URLs. A build has each backing, or a file
// that says why it lacks it (the Windows build: no SQLite or libpq for
// mingw-w64 on Debian); CMake picks which.

#include <memory>
#include <string>

#include "records/flash_record.h"

namespace quillon::records {

// Checks the rest of a URL's form, as far as it can without connecting.
bool CheckSqliteUrl(const std::string& path, std::string* error);
bool CheckPostgresUrl(const std::string& url, std::string* error);

std::unique_ptr<RecordStore> OpenSqliteStore(const std::string& path, StoreAccess access,
                                             std::string* error);
std::unique_ptr<RecordStore> OpenPostgresStore(const std::string& url, StoreAccess access,
                                               std::string* error);

}  // namespace quillon::records
