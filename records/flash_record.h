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
#include <string_view>
#include <vector>

namespace quillon::records {

// The table's layout. A store written by a later layout is refused, never
// read or written by guesswork.
// Layout 2 added `erased` and `cause`; layout 3 the unit's identity, the
// batch, the fixture and the file's absolute path, and the counters of unit
// numbers. A store of an earlier layout is brought up to this one when opened
// for writing.
inline constexpr int RECORD_SCHEMA_VERSION = 3;

// `--record` without a URL: a SQLite file in the current directory.
inline constexpr const char* DEFAULT_RECORD_URL = "sqlite:quillon-records.sqlite";

// The one vocabulary of outcomes: the record, the JSON result, the station's
// table and summary all use these names.
enum class FlashResult {
    VERIFIED,       // programmed and verified
    VERIFY_FAILED,  // programmed, but the device's CRC is not the file's
    NO_REPLY,       // the device stopped answering
    LINK_FAILED,    // the link did not open
    DEVICE_LOST,    // the device went away
    REFUSED,        // refused before the device was touched (the file, the arguments)
    UNCHANGED,      // the device already held the file; nothing was erased
    INTERRUPTED,    // the flash stopped at SIGINT, SIGTERM or SIGHUP; erased and bytes tell how far
    TIMEOUT,        // a station ended the flash's process after its --timeout
    CRASHED,        // the flash's process died, or ended without a result
    STOPPED,        // a station ended the flash's process after the stop's grace
    NOT_STARTED,    // a station's fixture that was never started
    STARTED,        // written ahead: the attempt began, and no end of it was recorded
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
    // Whether the device's program memory was erased in this attempt; none
    // when it is not known (a record from an earlier layout).
    std::optional<bool> erased;
    // Why the attempt failed, as the line on stderr said it; none on success.
    std::optional<std::string> cause;
    // The serial number written into the unit, as written ("TSL-000123"),
    // the number it was made of and the counter that handed it out; none
    // when no number was written.
    std::optional<std::string> unitSerial;
    std::optional<std::uint64_t> unitNumber;
    std::optional<std::string> unitCounter;
    // The operator's own name for the unit (a label, a barcode), as given.
    std::optional<std::string> unitText;
    // One a station's run, or as given; the fixture's name, when its link
    // carries one.
    std::optional<std::string> batch;
    std::optional<std::string> fixture;
    // The file's path from the root, beside the path as given.
    std::optional<std::string> fileAbsolutePath;

    bool operator==(const FlashRecord&) const = default;
};

// Each field given narrows the records to those that hold exactly it.
struct RecordFilter {
    std::optional<std::string> serial;  // the device serial
    std::optional<std::string> since;   // started at or after, in the records' own form
    std::optional<std::string> until;   // started before, in the records' own form
    std::optional<std::string> unitSerial;
    std::optional<std::string> unitText;
    std::optional<std::string> result;  // a result's name
    bool failed = false;                // every result but verified and unchanged
    std::optional<std::string> host;
    std::optional<std::string> batch;
    std::optional<std::string> fixture;
    std::optional<std::string> fileSha256;
    // The device serial, the unit serial, the unit's name or the batch:
    // whichever holds it. One box finds a unit, or a batch, by what the
    // operator has in hand.
    std::optional<std::string> find;
    // A listing of only the N latest (by their start), newest first, rather
    // than all, oldest first. A summary counts every record all the same.
    std::optional<std::uint64_t> latest;

    bool operator==(const RecordFilter&) const = default;
};

// A filter as an operator gives it (its times as typed, its result a name
// or "failed"), made ready for a store: the times in the records' own form,
// "failed" the flag. Empty when it will do; else why not, each field named
// as `prefix` + its name ("--since" on the command line, "since" in a URL).
std::string PrepareFilter(RecordFilter& filter, std::string_view prefix);

// How `records summary` groups the records.
enum class SummaryBy { DAY, HOUR, FILE, HOST, BATCH, FIXTURE };

// "day", "hour", "file", "host", "batch", "fixture": the names `--by` takes
// and the `summary` event's `by` shows.
const char* SummaryByName(SummaryBy by);
std::optional<SummaryBy> ParseSummaryBy(std::string_view name);

// One group of a summary. A unit is what the operator named (`--unit`);
// an attempt with no such name is a unit of its own.
struct SummaryRow {
    std::string group;  // the day, hour, file's SHA-256, host, batch or fixture; "" for none
    std::string label;  // for a file, its path as last given
    std::uint64_t attempts = 0;
    std::uint64_t units = 0;
    std::uint64_t unitsVerified = 0;      // units verified (or unchanged) at some attempt
    std::uint64_t firstPass = 0;          // units verified (or unchanged) at their first attempt
    std::optional<double> medianSeconds;  // of the verified attempts' durations
    std::vector<std::pair<std::string, std::uint64_t>> failures;  // by outcome, by name

    bool operator==(const SummaryRow&) const = default;
};

class RecordStore {
  public:
    virtual ~RecordStore() = default;
    // Stores one record. A record whose id is there already is left as it
    // is, and that is success, unless the one there is STARTED and this one
    // is not: then this one, the attempt's end, takes its place. So a
    // record is written ahead and ended by its id, and a record sent again
    // (from the spool) is never stored twice nor turned back to STARTED.
    virtual bool Store(const FlashRecord& record, std::string* error) = 0;
    // The records that pass the filter, oldest first.
    virtual std::optional<std::vector<FlashRecord>> List(const RecordFilter& filter,
                                                         std::string* error) = 0;
    // The records that pass the filter, grouped, in one statement; the
    // groups in their order (times oldest first).
    virtual std::optional<std::vector<SummaryRow>> Summarize(const RecordFilter& filter,
                                                             SummaryBy by, std::string* error) = 0;

    // Counters of unit numbers, by name, shared by every station and
    // machine that writes to the store. A number is handed out once: taken
    // in one statement, it is never handed out again, whichever process or
    // machine asks next and whether or not its unit passes.
    //
    // The counter's next number, taken; nothing, with the reason, for a
    // counter never started, or a store that did not answer.
    virtual std::optional<std::uint64_t> TakeNumber(const std::string& counter,
                                                    std::string* error) = 0;
    // Starts the counter at `next`, or moves it on to `next`; refused for a
    // `next` below the number it would hand out now, which would hand out
    // numbers again.
    virtual bool StartCounter(const std::string& counter, std::uint64_t next,
                              std::string* error) = 0;
    // The number the counter would hand out next; nothing with *error left
    // empty for a counter never started, nothing with the reason when the
    // store did not answer.
    virtual std::optional<std::uint64_t> NextNumber(const std::string& counter,
                                                    std::string* error) = 0;
};

// The words that refuse a counter's name: 1 to 64 characters of letters,
// digits, '-', '_' and '.'; empty for a good name.
std::string CounterNameProblem(const std::string& name);

enum class StoreAccess {
    WRITE,  // the store and its table are made when missing
    READ,   // nothing is made: a store that is not there is an error
};

// Checks a record URL's form without reaching the store: sqlite:PATH,
// postgresql://... or postgres://...; also false, with the reason, for a kind
// of store this build cannot reach.
bool CheckRecordUrl(const std::string& url, std::string* error);

// Why a store could not be opened.
enum class StoreFailure {
    NONE,
    // The store answered, or the path shows, that it will never take records
    // as named: no such database or role, authentication refused, a table
    // layout from a later version, a read-only file, a folder that does not
    // exist, a file that is no database.
    REFUSED,
    // It could not be reached in time: a refused connection, no route, a
    // host name that does not resolve, a time-out. It may come back; the
    // spool can hold records for it.
    UNREACHABLE,
};

// Opens the store a URL names, and checks (WRITE: makes, or brings up to
// date) its table. Null, with the reason in *error and its kind in *failure
// when given, when it cannot. Never waits longer than STORE_CALL_SECONDS.
std::unique_ptr<RecordStore> OpenRecordStore(const std::string& url, StoreAccess access,
                                             std::string* error, StoreFailure* failure = nullptr);

// The bound on any one call to a store (open, store, list): past it, the
// call fails as UNREACHABLE and a record goes to the spool. A test hook,
// not for production: QUILLON_STORE_SECONDS=N (a whole number from 1 on)
// shortens it, so that a test of a hung store need not wait the full bound.
inline constexpr int STORE_CALL_SECONDS = 15;

// The URL as it may be shown and written down: a password in it is masked,
// whatever characters it holds, and so are password= and sslpassword=
// parameters; text that is no URL we know but looks like one
// (POSTGRESQL://user:secret@...) is masked the same way.
std::string RedactUrl(const std::string& url);

// A message that may quote the URL or its parts (libpq's do): every
// occurrence of the URL, and of its password, is replaced by the redacted
// form. Every message about a store goes through this before it is shown,
// written to JSON or to the spool.
std::string RedactSecrets(const std::string& text, const std::string& url);

// Which store a URL names, without any secret: "sqlite:" and the file's
// absolute real path, or "postgresql://USER@HOST:PORT/DATABASE" with what
// the URL leaves out left empty. The spool keys its records by it, so that a
// password moved out of the URL (to PGPASSFILE, say) still finds them.
std::string StoreIdentity(const std::string& url);

// The URL without its password or password parameters: what the spool keeps
// to reach the store again, with the password then coming from libpq's own
// places (PGPASSWORD, PGPASSFILE, PGSERVICE).
std::string UrlWithoutSecret(const std::string& url);

}  // namespace quillon::records
