#pragma once
// The stores behind the record URLs. A build has each backing, or a file
// that says why it lacks it (the Windows build: no libpq for mingw-w64, and
// SQLite only when scripts/build-sqlite-mingw.sh has made it); CMake picks
// which.

#include <memory>
#include <string>

#include "records/flash_record.h"

namespace quillon::records {

// Checks the rest of a URL's form, as far as it can without connecting.
bool CheckSqliteUrl(const std::string& path, std::string* error);
bool CheckPostgresUrl(const std::string& url, std::string* error);

// Each sets *failure whenever it returns null. Their messages may quote the
// URL as given: OpenRecordStore redacts them.
std::unique_ptr<RecordStore> OpenSqliteStore(const std::string& path, StoreAccess access,
                                             std::string* error, StoreFailure* failure);
std::unique_ptr<RecordStore> OpenPostgresStore(const std::string& url, StoreAccess access,
                                               std::string* error, StoreFailure* failure);

// STORE_CALL_SECONDS, unless QUILLON_STORE_SECONDS holds a whole number of
// seconds from 1 on: a test hook, so that a test of a hung store need not
// wait the full bound. Not for production use.
int StoreCallSeconds();

// The counters' refusals, the same from every store.
std::string NoCounter(const std::string& counter);
std::string CounterGoesBack(const std::string& counter, std::uint64_t now, std::uint64_t asked);

// What the SQLite backing opens for sqlite:PATH: PATH itself, never read as
// one of SQLite's own file: URIs (a relative path that starts so is taken
// from the current folder).
std::string SqliteFilePath(const std::string& path);

}  // namespace quillon::records
