/*
 * Turns a flash record into a JSON object and back, and a summary row into a JSON object. Unknown
 * values travel as null: OrNull writes them and the optional overload of Read takes them in.
 * RecordToJson and RecordFromJson are tied together by their key strings alone, so a key renamed
 * in one must be renamed in the other. Reading leans on the JSON library's exceptions: a missing
 * key or a wrong type throws inside Read, and RecordFromJson catches it and gives the reason. Keys
 * come out in the order they are assigned, because ordered_json keeps insertion order.
 */
#include "records/record_json.h"

#include <cmath>

namespace quillon::records {
namespace {

using Json = nlohmann::ordered_json;

template <typename T>
Json OrNull(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

// For fields that must have a value: at() throws on a missing key, and get_to() throws on a null
// where a string or number is due.
template <typename T>
void Read(const Json& object, const char* key, T& into) {
    object.at(key).get_to(into);
}

// Overload resolution prefers this one for optional fields. Null clears the field, but a missing
// key still throws, so callers test contains() first for keys that may be absent.
template <typename T>
void Read(const Json& object, const char* key, std::optional<T>& into) {
    const Json& value = object.at(key);
    if (value.is_null()) {
        into.reset();
    } else {
        into = value.get<T>();
    }
}

}  // namespace

Json RecordToJson(const FlashRecord& r) {
    Json object = Json::object();
    object["id"] = r.id;
    object["started_at"] = r.startedAt;
    object["ended_at"] = r.endedAt;
    object["host"] = r.host;
    object["tool_version"] = r.toolVersion;
    object["link"] = r.link;
    object["device_path"] = OrNull(r.devicePath);
    object["device_serial"] = OrNull(r.deviceSerial);
    object["bootloader_version"] = OrNull(r.bootloaderVersion);
    object["file_path"] = r.filePath;
    object["file_size"] = OrNull(r.fileSize);
    object["file_sha256"] = OrNull(r.fileSha256);
    object["range_start"] = OrNull(r.rangeStart);
    object["range_length"] = OrNull(r.rangeLength);
    object["file_crc"] = OrNull(r.fileCrc);
    object["device_crc"] = OrNull(r.deviceCrc);
    object["result"] = ResultName(r.result);
    object["exit_code"] = r.exitCode;
    object["bytes"] = r.bytes;
    object["requests"] = r.requests;
    object["resends"] = r.resends;
    object["duration"] = r.durationSeconds;
    object["erased"] = OrNull(r.erased);
    object["cause"] = OrNull(r.cause);
    object["unit_serial"] = OrNull(r.unitSerial);
    object["unit_number"] = OrNull(r.unitNumber);
    object["unit_counter"] = OrNull(r.unitCounter);
    object["unit_text"] = OrNull(r.unitText);
    object["batch"] = OrNull(r.batch);
    object["fixture"] = OrNull(r.fixture);
    object["file_absolute_path"] = OrNull(r.fileAbsolutePath);
    return object;
}

Json SummaryToJson(const SummaryRow& r, SummaryBy by) {
    // With no units the yield is 0 rather than 0/0, a NaN that JSON cannot hold. With 2 of 3
    // units, 66.67 becomes 666.7, rounds to 667 and is shown as 66.7.
    const double yield =
        r.units == 0 ? 0.0
                     : 100.0 * static_cast<double>(r.firstPass) / static_cast<double>(r.units);
    // Made an object up front so that a group without failures shows {} and not null.
    Json failures = Json::object();
    for (const auto& [outcome, count] : r.failures) {
        failures[outcome] = count;
    }
    Json line = {{"by", SummaryByName(by)},
                 {"group", r.group},
                 {"attempts", r.attempts},
                 {"units", r.units},
                 {"units_verified", r.unitsVerified},
                 {"first_pass", r.firstPass},
                 {"first_pass_yield", std::round(yield * 10) / 10},
                 {"median_seconds", r.medianSeconds ? Json(*r.medianSeconds) : Json()},
                 {"failures", failures}};
    if (by == SummaryBy::FILE) {
        line["file"] = r.label;
    }
    return line;
}

// Fills a local record, so a failure half way through hands nothing partial to the caller. On
// success *error is left untouched.
std::optional<FlashRecord> RecordFromJson(const Json& object, std::string* error) {
    FlashRecord r;
    try {
        Read(object, "id", r.id);
        Read(object, "started_at", r.startedAt);
        Read(object, "ended_at", r.endedAt);
        Read(object, "host", r.host);
        Read(object, "tool_version", r.toolVersion);
        Read(object, "link", r.link);
        Read(object, "device_path", r.devicePath);
        Read(object, "device_serial", r.deviceSerial);
        Read(object, "bootloader_version", r.bootloaderVersion);
        Read(object, "file_path", r.filePath);
        Read(object, "file_size", r.fileSize);
        Read(object, "file_sha256", r.fileSha256);
        Read(object, "range_start", r.rangeStart);
        Read(object, "range_length", r.rangeLength);
        Read(object, "file_crc", r.fileCrc);
        Read(object, "device_crc", r.deviceCrc);
        Read(object, "exit_code", r.exitCode);
        Read(object, "bytes", r.bytes);
        Read(object, "requests", r.requests);
        Read(object, "resends", r.resends);
        Read(object, "duration", r.durationSeconds);
        // Absent from the lines an earlier version spooled.
        if (object.contains("erased")) {
            Read(object, "erased", r.erased);
        }
        if (object.contains("cause")) {
            Read(object, "cause", r.cause);
        }
        // Pairs each later text key with the field it fills. The pointers lead into the local r,
        // which outlives the loop.
        const std::pair<const char*, std::optional<std::string>*> texts[] = {
            {"unit_serial", &r.unitSerial}, {"unit_counter", &r.unitCounter},
            {"unit_text", &r.unitText},     {"batch", &r.batch},
            {"fixture", &r.fixture},        {"file_absolute_path", &r.fileAbsolutePath}};
        for (const auto& [name, field] : texts) {
            if (object.contains(name)) {
                Read(object, name, *field);
            }
        }
        if (object.contains("unit_number")) {
            Read(object, "unit_number", r.unitNumber);
        }
        // The result is stored by name, so a name ParseResult does not know is refused here
        // instead of being mapped to some default.
        const std::optional<FlashResult> result =
            ParseResult(object.at("result").get<std::string>());
        if (!result) {
            *error = "unknown result '" + object.at("result").get<std::string>() + "'";
            return std::nullopt;
        }
        r.result = *result;
    } catch (const Json::exception& e) {
        *error = e.what();
        return std::nullopt;
    }
    // The id is the primary key in the SQLite table, so records with an empty one would collide
    // there.
    if (r.id.empty()) {
        *error = "a record without an id";
        return std::nullopt;
    }
    return r;
}

}  // namespace quillon::records
