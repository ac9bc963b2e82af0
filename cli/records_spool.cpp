// quillon-cli records spool [--send]: the spool seen and emptied by hand,
// say after a database was down for a shift.

#include "cli/records_spool.h"

#include <vector>

#include "cli/json_lines.h"
#include "platform/utf8.h"
#include "records/flash_record.h"
#include "records/spool.h"

namespace quillon::cli {
namespace {

// Picks the noun by count: 1 gives "1 record", while 0 and 2 give "0 records" and "2 records". The
// verb is left to the callers, which must make the same choice.
std::string Records(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " record" : " records");
}

// One store's turn: opened and drained, or why not.
struct Sent {
    std::string identity;
    std::string shown;  // the URL, without its secret
    std::size_t sent = 0;
    // After a drain this is what the drain left behind; when the store could not be opened it is
    // the count from the listing.
    std::size_t waiting = 0;
    std::size_t damaged = 0;
    std::string error;
};

// Opens the store for writing and drains the spool into it. `waiting` is the listing's count and
// matters only if opening fails: no drain then runs to give a newer one, so the whole count is
// reported as still waiting. A failure is returned inside the result, so the caller's loop goes on
// to the next store.
Sent SendTo(const std::string& spoolPath, const std::string& url, std::size_t waiting) {
    Sent result;
    result.identity = records::StoreIdentity(url);
    result.shown = records::RedactUrl(url);
    std::string error;
    const std::unique_ptr<records::RecordStore> store =
        records::OpenRecordStore(url, records::StoreAccess::WRITE, &error);
    if (!store) {
        result.waiting = waiting;
        result.error = error;
        return result;
    }
    const records::DrainOutcome drained = records::DrainSpool(spoolPath, url, *store);
    result.sent = drained.stored;
    result.waiting = drained.waiting;
    result.damaged = drained.damaged;
    result.error = drained.error;
    return result;
}

// Reports one store's result, as an event when `json` is given and as a line on `out` otherwise,
// never both.
void Tell(const Sent& s, const std::string& spoolPath, std::FILE* out, JsonLines* json) {
    if (json != nullptr) {
        Json fields = {{"store", s.identity},
                       {"url", s.shown},
                       {"sent", s.sent},
                       {"waiting", s.waiting},
                       {"damaged", s.damaged}};
        // The key is present only when there is an error, so a reader of the events must not
        // expect it.
        if (!s.error.empty()) {
            fields["error"] = s.error;
        }
        json->Write("spool_sent", fields);
        return;
    }
    std::string line = "sent " + Records(s.sent) + " to " + s.shown;
    // An error is given as the reason for what still waits, or stands alone when nothing does.
    // With 3 sent, 1 waiting and the error "refused", the line reads "sent 3 records to URL; 1
    // record still waits: refused".
    if (s.waiting > 0) {
        line += "; " + Records(s.waiting) + (s.waiting == 1 ? " still waits" : " still wait") +
                (s.error.empty() ? "" : ": " + s.error);
    } else if (!s.error.empty()) {
        line += "; " + s.error;
    }
    if (s.damaged > 0) {
        line +=
            "; " + std::to_string(s.damaged) + " damaged lines moved to " + spoolPath + ".damaged";
    }
    platform::Print(out, "%s\n", line.c_str());
}

}  // namespace

ExitCode RunSpoolList(const std::string& spoolPath, std::FILE* out, JsonLines* json) {
    std::string error;
    const std::optional<std::vector<records::SpoolStore>> stores =
        records::ListSpool(spoolPath, &error);
    // No value means that the listing failed; an empty vector is a good answer and ends in
    // EXIT_OK.
    if (!stores) {
        return Fail(json, EXIT_NOT_RECORDED, error);
    }
    for (const records::SpoolStore& store : *stores) {
        if (json != nullptr) {
            json->Write("spool", {{"store", store.identity},
                                  {"url", store.url},
                                  {"records", store.records},
                                  {"oldest", store.oldest}});
        } else {
            platform::Print(out, "%s %s for %s (oldest %s)\n", Records(store.records).c_str(),
                            store.records == 1 ? "waits" : "wait", store.url.c_str(),
                            store.oldest.c_str());
        }
    }
    // With `json`, an empty spool is shown by the absence of events.
    if (stores->empty() && json == nullptr) {
        platform::Print(out, "nothing waits in %s\n", spoolPath.c_str());
    }
    std::fflush(out);
    return EXIT_OK;
}

ExitCode RunSpoolSend(const std::string& spoolPath, const std::optional<std::string>& url,
                      std::FILE* out, JsonLines* json) {
    std::string error;
    // Checked before the spool is read, so a bad URL gives EXIT_BAD_INPUT even when nothing waits.
    if (url && !records::CheckRecordUrl(*url, &error)) {
        return Fail(json, EXIT_BAD_INPUT, "--record: " + error);
    }
    const std::optional<std::vector<records::SpoolStore>> stores =
        records::ListSpool(spoolPath, &error);
    if (!stores) {
        return Fail(json, EXIT_NOT_RECORDED, error);
    }
    std::vector<Sent> results;
    if (url) {
        const std::string identity = records::StoreIdentity(*url);
        for (const records::SpoolStore& store : *stores) {
            if (store.identity == identity) {
                // The identity selects the entry, but the store is opened by the URL as given
                // here, not by the one kept in the spool.
                results.push_back(SendTo(spoolPath, *url, store.records));
            }
        }
    } else {
        // The list was read once, before any drain, so the loop does not depend on how draining
        // changes the spool.
        for (const records::SpoolStore& store : *stores) {
            results.push_back(SendTo(spoolPath, store.url, store.records));
        }
    }
    std::size_t waiting = 0;
    for (const Sent& sent : results) {
        Tell(sent, spoolPath, out, json);
        // Only what still waits decides the exit code: an error or damaged lines with nothing left
        // waiting still end in EXIT_OK.
        waiting += sent.waiting;
    }
    if (results.empty() && json == nullptr) {
        platform::Print(out, "nothing waits in %s%s\n", spoolPath.c_str(),
                        url ? (" for " + records::RedactUrl(*url)).c_str() : "");
    }
    std::fflush(out);
    if (waiting > 0) {
        return Fail(
            json, EXIT_NOT_RECORDED,
            Records(waiting) + (waiting == 1 ? " still waits in " : " still wait in ") + spoolPath);
    }
    return EXIT_OK;
}

}  // namespace quillon::cli
