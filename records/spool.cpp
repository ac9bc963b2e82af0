#include "records/spool.h"

#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "records/record_json.h"
#include "records/system.h"

namespace quillon::records {
namespace {

using Json = nlohmann::ordered_json;

std::vector<std::string_view> Lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        if (!line.empty()) {
            lines.push_back(line);
        }
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return lines;
}

}  // namespace

bool SpoolRecord(const std::string& spoolPath, const std::string& url, const FlashRecord& record,
                 std::string* error) {
    const std::unique_ptr<LockedFile> spool = OpenLockedFile(spoolPath, true, error);
    if (!spool) {
        return false;
    }
    Json line = Json::object();
    line["url"] = RedactUrl(url);
    line["record"] = RecordToJson(record);
    return spool->Append(line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n", error);
}

DrainOutcome DrainSpool(const std::string& spoolPath, const std::string& url, RecordStore& store) {
    DrainOutcome outcome;
    const std::unique_ptr<LockedFile> spool = OpenLockedFile(spoolPath, false, &outcome.error);
    std::string text;
    if (!spool || !spool->ReadAll(&text, &outcome.error)) {
        return outcome;  // no spool, or one that cannot be read: the error says which
    }
    const std::string key = RedactUrl(url);
    std::string kept;
    bool stopped = false;
    for (const std::string_view line : Lines(text)) {
        const Json entry = Json::parse(line, nullptr, false);
        std::string why;
        const bool ours = entry.is_object() && entry.value("url", "") == key;
        if (!ours || stopped) {
            kept.append(line).append("\n");
            outcome.waiting += ours ? 1 : 0;
            continue;
        }
        const std::optional<FlashRecord> record =
            entry.contains("record") ? RecordFromJson(entry["record"], &why) : std::nullopt;
        if (!record) {
            // A damaged line is kept for a person to look at, never dropped.
            kept.append(line).append("\n");
            ++outcome.waiting;
            outcome.error = spoolPath + ": a line is no record" + (why.empty() ? "" : ": " + why);
            continue;
        }
        if (store.Store(*record, &why)) {
            ++outcome.stored;
        } else {
            kept.append(line).append("\n");
            ++outcome.waiting;
            outcome.error = why;
            stopped = true;
        }
    }
    if (outcome.stored > 0) {
        std::string error;
        if (!spool->Replace(kept, &error)) {
            // The stored ones stay in the spool too; their ids keep them from
            // being stored twice when they are sent again.
            outcome.error = error;
        }
    }
    return outcome;
}

}  // namespace quillon::records
