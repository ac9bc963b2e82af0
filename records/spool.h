#pragma once
// Records that could not be stored wait in a spool file, one JSON line each
// with the (redacted) URL of the store they are for, until a later run that
// reaches that store sends them on. Several processes may append to and
// drain one spool at once; each does it under the file's lock.

#include <cstddef>
#include <string>

#include "records/flash_record.h"

namespace quillon::records {

// In the current directory, whatever the store.
inline constexpr const char* DEFAULT_SPOOL_PATH = "quillon-records.spool";

bool SpoolRecord(const std::string& spoolPath, const std::string& url, const FlashRecord& record,
                 std::string* error);

struct DrainOutcome {
    std::size_t stored = 0;   // sent on and taken out of the spool
    std::size_t waiting = 0;  // for this store, still in the spool
    std::string error;        // why the first of those waiting was not stored
};

// Sends the spool's records for `url` to the store, oldest first, and keeps
// in the spool those it could not send and those for other stores. Stops at
// the first that fails: the store is likely gone again.
DrainOutcome DrainSpool(const std::string& spoolPath, const std::string& url, RecordStore& store);

}  // namespace quillon::records
