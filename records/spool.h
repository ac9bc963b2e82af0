#pragma once
// Records that could not be stored wait in a spool file, one JSON line each
// with the identity of the store they are for (StoreIdentity, no secret) and
// the URL to reach it again without its password, until a later run that
// reaches that store sends them on. Several processes may append to and
// drain one spool at once.
//
// Appending writes each line whole, at the end, with one write; nothing is
// ever rewritten in place. Draining writes what stays into a temporary file
// beside the spool, syncs it and renames it over the spool, all under a
// lock file, so that a kill at any moment leaves either the old spool or
// the new one whole. A line that does not read as a spool entry is moved to
// a file of its own beside the spool (SPOOL.damaged), never dropped, and
// never stops the entries after it.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "records/flash_record.h"

namespace quillon::records {

// The user's own: $XDG_STATE_HOME/quillon/records.spool (XDG_STATE_HOME
// defaulting to ~/.local/state), on Windows %LOCALAPPDATA%\Quillon\records.spool.
// Empty, with the reason in *error, when neither can be found.
std::string DefaultSpoolPath(std::string* error);

// Appends the record for the store `url` names. The spool's folder is made
// when missing (0700), the file is 0600, and neither is reached through a
// symbolic link.
bool SpoolRecord(const std::string& spoolPath, const std::string& url, const FlashRecord& record,
                 std::string* error);

struct DrainOutcome {
    std::size_t stored = 0;   // sent on and taken out of the spool
    std::size_t waiting = 0;  // for this store, still in the spool
    std::size_t damaged = 0;  // lines moved aside, this time
    std::string error;        // why the first of those waiting was not stored
};

// Sends the spool's records for the store `url` names (by its identity),
// oldest first, and keeps in the spool those it could not send and those
// for other stores. Stops at the first that fails: the store is likely gone
// again. No spool is no error.
DrainOutcome DrainSpool(const std::string& spoolPath, const std::string& url, RecordStore& store);

// What waits for one store.
struct SpoolStore {
    std::string identity;  // StoreIdentity of its URL
    std::string url;       // UrlWithoutSecret of its URL
    std::size_t records = 0;
    std::string oldest;  // started_at of the oldest waiting record
};

// The spool's records by store, in order of first appearance; an empty list
// for no spool. Nothing, with the reason, when the spool cannot be read.
std::optional<std::vector<SpoolStore>> ListSpool(const std::string& spoolPath, std::string* error);

}  // namespace quillon::records
