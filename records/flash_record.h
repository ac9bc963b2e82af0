#pragma once
// A record of one flash attempt, and where such records are kept: one row a
// attempt, also a failed one, so that a line can tell which image went into
// which device, when, on which station, and how it ended. This room knows
// nothing of the engine, the window or the command line; it is handed a
// finished record and asked for the ones kept.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillon::records {

// The table's layout. A store written by a later layout is refused, never
// read or written by guesswork.
inline constexpr int RECORD_SCHEMA_VERSION = 1;

// `--record` without a URL: a SQLite file in the current directory.
inline constexpr const char* DEFAULT_RECORD_URL = "sqlite:quillon-records.sqlite";

enum class FlashResult {
    VERIFIED,       // programmed and verified
    VERIFY_FAILED,  // programmed, but the device's CRC is not the file's
    NO_REPLY,       // the device stopped answering
    LINK_FAILED,    // the link did not open
    DEVICE_LOST,    // the device went away
    REFUSED,        // the file was refused before the device was touched
    UNCHANGED,      // the device already held the file; nothing was erased
};

// "verified", "verify_failed", ...: the name stored and shown.
const char* ResultName(FlashResult result);
std::optional<FlashResult> ParseResult(const std::string& name);

struct FlashRecord {
    // Unique to the attempt, made when the record is: a record sent again
    // (from the spool) is not stored twice.
    std::string id;
    std::string startedAt;  // UTC, ISO 8601 with milliseconds and Z
    std::string endedAt;
    std::string host;
    std::string toolVersion;
    std::string link;  // the link URI as given
    std::optional<std::string> devicePath;
    std::optional<std::string> deviceSerial;
    std::optional<std::string> bootloaderVersion;  // "1.2"; none when it never answered
    std::string filePath;
    // Of the file as it was read, none when it could not be.
    std::optional<std::uint64_t> fileSize;
    std::optional<std::string> fileSha256;
    // The verification range and the file's CRC over it; none for a file
    // refused or without data.
    std::optional<std::uint32_t> rangeStart;
    std::optional<std::uint32_t> rangeLength;
    std::optional<std::uint16_t> fileCrc;
    std::optional<std::uint16_t> deviceCrc;
    FlashResult result = FlashResult::REFUSED;
    int exitCode = 0;
    std::uint64_t bytes = 0;  // data bytes the device acknowledged
    std::uint64_t requests = 0;
    std::uint64_t resends = 0;
    double durationSeconds = 0;

    bool operator==(const FlashRecord&) const = default;
};

struct RecordFilter {
    std::optional<std::string> serial;  // exactly this device serial
    std::optional<std::string> since;   // started at or after, in the records' own form
};

class RecordStore {
  public:
    virtual ~RecordStore() = default;
    // Stores one record; a record whose id is there already is left as it
    // is, and that is success.
    virtual bool Store(const FlashRecord& record, std::string* error) = 0;
    // The records that pass the filter, oldest first.
    virtual std::optional<std::vector<FlashRecord>> List(const RecordFilter& filter,
                                                         std::string* error) = 0;
};

enum class StoreAccess {
    WRITE,  // the store and its table are made when missing
    READ,   // nothing is made: a store that is not there is an error
};

// Checks a record URL's form without reaching the store: sqlite:PATH,
// postgresql://... or postgres://...; also false, with the reason, for a kind
// of store this build cannot reach.
bool CheckRecordUrl(const std::string& url, std::string* error);

// Opens the store a URL names, and checks (WRITE: makes) its table. Null,
// with the reason in *error, when it cannot.
std::unique_ptr<RecordStore> OpenRecordStore(const std::string& url, StoreAccess access,
                                             std::string* error);

// The URL as it may be shown and written down: a password in it is masked.
std::string RedactUrl(const std::string& url);

}  // namespace quillon::records
