#pragma once
// quillon-cli records spool: what waits in the user's spool for a store
// that could not take it, and sending it on. Neither needs a device.

#include <cstdio>
#include <optional>
#include <string>

#include "cli/exit_codes.h"

namespace quillon::cli {

class JsonLines;

// One line per store: "N records wait for URL (oldest TIME)", or that
// nothing waits; with `json`, one `spool` event per store {store, url,
// records, oldest}. EXIT_NOT_RECORDED when the spool cannot be read.
ExitCode RunSpoolList(const std::string& spoolPath, std::FILE* out, JsonLines* json);

// Sends what waits on: without `url`, to each store in the spool, opened by
// the URL kept there (which has no password: libpq takes it from
// PGPASSWORD, ~/.pgpass or PGSERVICE); with `url`, to that store only. One
// line per store, how many were sent and how many still wait and why; with
// `json`, one `spool_sent` event per store {store, url, sent, waiting,
// damaged, error}. EXIT_OK when nothing waits for those stores afterwards,
// EXIT_NOT_RECORDED when some still do, EXIT_BAD_INPUT for a bad `url`.
ExitCode RunSpoolSend(const std::string& spoolPath, const std::optional<std::string>& url,
                      std::FILE* out, JsonLines* json);

}  // namespace quillon::cli
