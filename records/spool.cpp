#include "records/spool.h"

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string_view>
#include <vector>

#include "platform/utf8.h"
#include "records/record_json.h"
#include "records/system.h"

namespace quillon::records {
namespace {

using Json = nlohmann::ordered_json;

std::vector<std::string> Lines(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        if (!line.empty()) {
            lines.emplace_back(line);
        }
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return lines;
}

// One line of the spool, read.
struct Entry {
    std::string identity;
    std::string url;
    FlashRecord record;
};

// Nothing for a line that is no entry. A line from the version before this
// one has no "store", only the URL with its password masked, which names
// the same store.
std::optional<Entry> ReadEntry(const std::string& line) {
    const Json json = Json::parse(line, nullptr, false);
    if (!json.is_object() || !json.contains("url") || !json["url"].is_string() ||
        (json.contains("store") && !json["store"].is_string()) || !json.contains("record")) {
        return std::nullopt;
    }
    std::string ignored;
    std::optional<FlashRecord> record = RecordFromJson(json["record"], &ignored);
    if (!record) {
        return std::nullopt;
    }
    Entry entry;
    entry.url = UrlWithoutSecret(json["url"].get<std::string>());
    entry.identity =
        json.contains("store") ? json["store"].get<std::string>() : StoreIdentity(entry.url);
    entry.record = std::move(*record);
    return entry;
}

std::string LockPath(const std::string& spoolPath) {
    return spoolPath + ".lock";
}

std::unique_ptr<FileLock> LockSpool(const std::string& spoolPath, std::string* error) {
    const std::string folder =
        platform::Utf8FromPath(platform::PathFromUtf8(spoolPath).parent_path());
    if (!folder.empty() && !MakePrivateFolder(folder, error)) {
        return nullptr;
    }
    return LockFile(LockPath(spoolPath), error);
}

// Under the spool's lock: the lines sent and the damaged ones leave the
// spool, the damaged ones for SPOOL.damaged, and what else is there (also
// lines appended since the spool was read) stays. Counts what now waits
// for `identity`.
bool Compact(const std::string& spoolPath, const std::set<std::string>& sent,
             const std::set<std::string>& damaged, const std::string& identity,
             DrainOutcome* outcome) {
    std::string error;
    const std::unique_ptr<FileLock> lock = LockSpool(spoolPath, &error);
    std::string text;
    if (!lock || !ReadWholeFile(spoolPath, &text, &error)) {
        outcome->error = error;
        return false;
    }
    std::string kept;
    std::string moved;
    outcome->waiting = 0;
    for (const std::string& line : Lines(text)) {
        if (damaged.contains(line)) {
            moved += line + "\n";
            ++outcome->damaged;
        } else if (!sent.contains(line)) {
            kept += line + "\n";
            const std::optional<Entry> entry = ReadEntry(line);
            outcome->waiting += entry && entry->identity == identity ? 1 : 0;
        }
    }
    // Set aside before they leave the spool: a kill between the two leaves
    // a damaged line in both, never in neither.
    if ((!moved.empty() && !AppendToFile(spoolPath + ".damaged", moved, &error)) ||
        !ReplaceWholeFile(spoolPath, spoolPath + ".tmp", kept, &error)) {
        outcome->damaged = 0;
        outcome->error = error;
        return false;
    }
    return true;
}

}  // namespace

std::string DefaultSpoolPath(std::string* error) {
    const std::string folder = UserStateFolder(error);
    if (folder.empty()) {
        return "";
    }
    return platform::Utf8FromPath(platform::PathFromUtf8(folder) / "records.spool");
}

bool SpoolRecord(const std::string& spoolPath, const std::string& url, const FlashRecord& record,
                 std::string* error) {
    Json line = Json::object();
    line["store"] = StoreIdentity(url);
    line["url"] = UrlWithoutSecret(url);
    line["record"] = RecordToJson(record);
    // The lock keeps the line from landing in a spool that a drain is
    // about to replace.
    const std::unique_ptr<FileLock> lock = LockSpool(spoolPath, error);
    return lock != nullptr &&
           AppendToFile(spoolPath, line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n",
                        error);
}

DrainOutcome DrainSpool(const std::string& spoolPath, const std::string& url, RecordStore& store) {
    DrainOutcome outcome;
    std::string text;
    {
        // Read under the lock, but sent without it: a store may take its
        // whole bound to answer, and appenders must not wait for that.
        const std::unique_ptr<FileLock> lock = LockSpool(spoolPath, &outcome.error);
        if (!lock || !ReadWholeFile(spoolPath, &text, &outcome.error)) {
            return outcome;  // no spool, or one that cannot be read: the error says which
        }
    }
    const std::string identity = StoreIdentity(url);
    std::set<std::string> sent;
    std::set<std::string> damaged;
    bool stopped = false;
    for (const std::string& line : Lines(text)) {
        const std::optional<Entry> entry = ReadEntry(line);
        if (!entry) {
            damaged.insert(line);
            continue;
        }
        if (entry->identity != identity || sent.contains(line)) {
            continue;
        }
        std::string why;
        if (stopped) {
            ++outcome.waiting;
        } else if (store.Store(entry->record, &why)) {
            sent.insert(line);
            ++outcome.stored;
        } else {
            ++outcome.waiting;
            outcome.error = why;
            stopped = true;
        }
    }
    if (!sent.empty() || !damaged.empty()) {
        const std::string storeError = outcome.error;
        if (Compact(spoolPath, sent, damaged, identity, &outcome)) {
            outcome.error = storeError;
        }
        // Else the stored ones stay in the spool too; their ids keep them
        // from being stored twice when they are sent again.
    }
    return outcome;
}

std::optional<std::vector<SpoolStore>> ListSpool(const std::string& spoolPath, std::string* error) {
    std::string text;
    std::vector<SpoolStore> stores;
    if (!ReadWholeFile(spoolPath, &text, error)) {
        if (error->empty()) {
            return stores;
        }
        return std::nullopt;
    }
    for (const std::string& line : Lines(text)) {
        const std::optional<Entry> entry = ReadEntry(line);
        if (!entry) {
            continue;  // the next drain moves it aside
        }
        auto it = std::find_if(stores.begin(), stores.end(),
                               [&](const SpoolStore& s) { return s.identity == entry->identity; });
        if (it == stores.end()) {
            it = stores.insert(stores.end(), SpoolStore{entry->identity, entry->url, 0, ""});
        }
        ++it->records;
        if (it->oldest.empty() || entry->record.startedAt < it->oldest) {
            it->oldest = entry->record.startedAt;
        }
    }
    return stores;
}

}  // namespace quillon::records
