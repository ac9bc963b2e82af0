#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/exit_codes.h"
#include "cli/hex_source.h"
#include "platform/hid.h"
#include "records/flash_record.h"

namespace quillon::cli {

// The counter --unit-serial takes numbers from when none is named.
inline constexpr const char* DEFAULT_UNIT_COUNTER = "unit";

class JsonLines;

// With a JsonLines writer (--json), the offline commands write their events
// there instead of their text lines, and the result's fields that apply;
// the caller writes the result line. Failures go to stderr either way.

// Prints the verification range and CRC-16 of a HEX file's flash image.
ExitCode RunCrc(const std::string& path, JsonLines* json = nullptr,
                const UnitStamp* stamp = nullptr);

// Reports what the loader will do with a HEX file, one line a kind of
// finding, then its range, CRC and counts, and a verdict: EXIT_OK when the
// loader programs and verifies the file whole, as written; 1 when it programs
// it but leaves some data out of the verification; EXIT_BAD_INPUT when it
// refuses the file.
ExitCode RunCheck(const std::string& path, JsonLines* json = nullptr,
                  const UnitStamp* stamp = nullptr);

// Prints the stuffed frame of every CMD_PROGRAM chunk of a programming pass
// over the file, one a line, as upper-case hex bytes.
ExitCode RunFrames(const std::string& path, JsonLines* json = nullptr,
                   const UnitStamp* stamp = nullptr);

// crc, check and frames with --unit-serial: the file as the unit would get it,
// in a private copy; its path, or nothing once `json` or stderr said why not.
std::optional<HexSource> StampedForDryRun(const std::string& path, const UnitStamp* stamp,
                                          JsonLines* json, ExitCode* code);

enum class DeviceCommand { Flash, Version, Verify, Erase, Run };

struct DeviceOptions {
    std::string linkUri = "usb";
    std::string file;             // flash and verify
    bool run = false;             // flash: start the application once verified
    bool ifChanged = false;       // flash: skip when the device already holds the file
    double waitSeconds = 0;       // keep trying to connect this long
    bool quiet = false;           // errors only
    bool verbose = false;         // also every frame sent and received, on stderr
    bool stderrTerminal = false;  // draw a progress bar and status lines on stderr
    bool json = false;            // JSON Lines on stdout (docs/json.md) instead of text
    // With json: the writer, whose clock started with the command.
    JsonLines* jsonLines = nullptr;
    // A station's child: the bytes come from the station's pinned copy
    // (`file` still names them), and must have this SHA-256.
    std::optional<std::string> fromCopy;
    std::optional<std::string> sha256;
    // flash: the unit's serial number, added to the image before it is
    // checked, programmed and verified.
    std::optional<UnitStamp> unitStamp;
};

struct DeviceResult;
// Called once the file passed its checks, right before the device is
// touched: where a record is written ahead.
using BeforeDevice = std::function<void(const DeviceResult&)>;

// What a device command found besides its exit code, for output that tells
// more of it: the device the link reached (also one that went away), and
// what a flash sent.
struct DeviceResult {
    std::string devicePath;    // the HID interface or serial port; empty when none opened
    std::string deviceSerial;  // the HID interface's serial number string; empty when none
    bool connected = false;    // the device answered the version request
    int versionMajor = 0;
    int versionMinor = 0;
    bool crcRead = false;  // the device gave its CRC: verify, flash, flash --if-changed
    std::uint16_t deviceCrc = 0;
    bool alreadyHeld = false;  // flash --if-changed found the file on the device
    // Data bytes the file's programming pass sends (flash, verify).
    std::uint64_t fileDataBytes = 0;
    // Of the last programming sequence (flash): data bytes in the chunks the
    // device acknowledged, chunks sent, and resends of any request.
    std::uint64_t bytesProgrammed = 0;
    std::uint32_t programRequests = 0;
    std::uint32_t resends = 0;
    bool passBegan = false;   // the erase before the pass was done
    double passSeconds = -1;  // from the erase's end to the last chunk's reply; -1 unfinished
    // flash and verify: the file's verification range and CRC, when it was
    // read, not refused, and holds data to verify.
    bool fileRange = false;
    std::uint32_t fileStart = 0;
    std::uint32_t fileLength = 0;
    std::uint16_t fileCrc = 0;
    // flash and verify: the file as read, once it could be.
    bool fileRead = false;
    std::uint64_t fileSize = 0;
    std::string fileSha256;
    std::string fileAbsolutePath;
    // A stop signal ended the command (EXIT_INTERRUPTED).
    bool interrupted = false;
    // The failure's sentence, as the line on stderr says it; empty on success.
    std::string cause;
};

// Connects and runs the command as an operator would in the window; the
// operator's lines go to stdout. A failure also writes one line on stderr
// that names its cause, quiet or not. `result`, when given, is filled
// whatever the outcome. A stop signal (platform/stop_signal.h, caught by the
// caller) ends the command at its next wait with EXIT_INTERRUPTED.
ExitCode RunDeviceCommand(DeviceCommand command, const DeviceOptions& options,
                          DeviceResult* result = nullptr,
                          const BeforeDevice& beforeDevice = nullptr);

// flash --record: the flash, and one record of the attempt in the store
// the URL names, written ahead before the device is touched and ended
// whatever the outcome (cli/record_flash.h).
struct RecordOptions {
    std::string url;
    // An unreachable store is no reason to stop: the records wait in the
    // spool. Without it, such a store is refused before the device is touched.
    bool offlineOk = false;
    // The attempt's id when a station gave one; a fresh one otherwise.
    std::optional<std::string> attemptId;
    // --unit-serial: a number taken from this counter of the store is
    // written into the unit.
    std::optional<UnitSerialFormat> unitSerial;
    std::string unitCounter = DEFAULT_UNIT_COUNTER;
    // What the record keeps besides: the operator's name for the unit, the
    // batch and the fixture.
    std::optional<std::string> unitText;
    std::optional<std::string> batch;
    std::optional<std::string> fixture;
};

// quillon-cli records: the records a store keeps that pass the filter,
// oldest first (with --latest, the N latest, newest first), one a line (with
// `json`, one `record` event each). `filter` as given on the command line:
// its times as the operator wrote them (a UTC date or date-time), its result
// a name or "failed".
ExitCode RunRecords(const std::string& url, records::RecordFilter filter, std::FILE* out,
                    JsonLines* json = nullptr);

// quillon-cli records export --csv: the same records as a CSV table for a
// spreadsheet, a header of the column names first, RFC 4180 quoting and
// line ends.
ExitCode RunRecordsExport(const std::string& url, records::RecordFilter filter, std::FILE* out);

// quillon-cli records summary: per day, hour, file, host, batch or fixture
// (`by`), the attempts, units, units verified, first-pass yield, failures by
// outcome and median flash time (with `json`, a `summary` event each).
ExitCode RunRecordsSummary(const std::string& url, records::RecordFilter filter,
                           const std::string& by, std::FILE* out, JsonLines* json = nullptr);

// quillon-cli records serve --http [ADDRESS:]PORT: a read-only dashboard of
// the store's records (web/web_module.h) until a stop signal; the
// URL goes to `err`. Its JSON answers are what `records --json` and
// `records summary --json` print.
ExitCode RunRecordsServe(const std::string& url, const std::string& http, std::FILE* err,
                         JsonLines* json = nullptr);

// quillon-cli records counter NAME [--start N]: starts a counter of unit
// numbers at N, or moves it on to N (never back), then prints the number it
// hands out next (with `json`, a `counter` event).
ExitCode RunRecordsCounter(const std::string& url, const std::string& name,
                           const std::optional<std::uint64_t>& start, std::FILE* out,
                           JsonLines* json = nullptr);

// Lists the present HID interfaces with the Tessel's ids (all of them with
// `all`), one a line, and hints at the udev rule when a Tessel is present but
// cannot be opened for lack of permission.
ExitCode RunDevices(platform::HidBackend& hid, bool all, std::FILE* out, std::FILE* err,
                    JsonLines* json = nullptr);

struct StationCommandOptions {
    std::string file;
    std::vector<std::string> links;     // as given; empty: watch usb
    unsigned parallel = 0;              // children at once; 0: no cap
    unsigned count = 0;                 // end after this many finished; 0: no such end
    bool ifChanged = false;             // the children skip a device that holds the file
    std::optional<std::string> record;  // --record: the store's URL
    bool recordOfflineOk = false;       // --record-offline-ok
    double timeoutSeconds = 600;        // each child's bound
    JsonLines* jsonLines = nullptr;     // --json
    bool quiet = false;                 // -q: no note on what it watches for
    // --unit-serial and --unit-counter: each child takes its unit's number.
    std::optional<std::string> unitSerial;
    std::string unitCounter = DEFAULT_UNIT_COUNTER;
    // --batch; with --record and none given, one is made for the run.
    std::optional<std::string> batch;
    // --http [ADDRESS:]PORT: serve the live page there.
    std::optional<std::string> http;
};

// Flashes every device given or arriving, one child process per device,
// shows them, and ends with a summary: EXIT_OK only when every device it was
// given or found was verified (or found unchanged with --if-changed);
// otherwise the code of the most severe failure (cli/outcomes.h), and
// EXIT_NOT_RECORDED when the only fault is records that wait in the spool.
ExitCode RunStation(const StationCommandOptions& options);

}  // namespace quillon::cli
