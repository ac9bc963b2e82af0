#include "cli/record_flash.h"

#include <chrono>
#include <cmath>
#include <cstdio>

#include "cli/json_lines.h"
#include "cli/sha256.h"
#include "links/link_uri.h"
#include "records/record_time.h"
#include "records/spool.h"
#include "records/system.h"

namespace quillon::cli {
namespace {

using records::FlashRecord;

std::optional<std::string> Unless(const std::string& text) {
    return text.empty() ? std::nullopt : std::optional(text);
}

// Stores the record, after the spool's records for the same store; false,
// with the reason, when it could not.
bool Store(const std::string& url, const FlashRecord& record, const DeviceOptions& options,
           std::string* error) {
    std::unique_ptr<records::RecordStore> store =
        records::OpenRecordStore(url, records::StoreAccess::WRITE, error);
    if (!store) {
        return false;
    }
    const records::DrainOutcome drained =
        records::DrainSpool(records::DEFAULT_SPOOL_PATH, url, *store);
    if (drained.waiting > 0 && !options.quiet) {
        std::fprintf(stderr, "quillon-cli: warning: %zu earlier records still wait in %s: %s\n",
                     drained.waiting, records::DEFAULT_SPOOL_PATH, drained.error.c_str());
    }
    return store->Store(record, error);
}

}  // namespace

records::FlashResult ResultOf(ExitCode code, const DeviceResult& found) {
    using records::FlashResult;
    switch (code) {
        case EXIT_OK:
            return found.alreadyHeld ? FlashResult::UNCHANGED : FlashResult::VERIFIED;
        case EXIT_VERIFY_FAILED:
            return FlashResult::VERIFY_FAILED;
        case EXIT_LINK_FAILED:
            return FlashResult::LINK_FAILED;
        case EXIT_NO_REPLY:
            return FlashResult::NO_REPLY;
        case EXIT_DEVICE_LOST:
            return FlashResult::DEVICE_LOST;
        default:
            return FlashResult::REFUSED;
    }
}

ExitCode RunRecordedFlash(const DeviceOptions& options, const std::string& url,
                          const std::string& toolVersion) {
    std::string error;
    if (!records::CheckRecordUrl(url, &error)) {
        return Fail(options.jsonLines, EXIT_BAD_INPUT, "--record: " + error);
    }
    // A --link that does not parse is a wrong argument, not an attempt.
    if (!ParseLinkUri(options.linkUri, &error)) {
        return RunDeviceCommand(DeviceCommand::Flash, options);
    }
    FlashRecord record;
    record.id = records::NewRecordId();
    record.startedAt = records::UtcNow();
    const auto started = std::chrono::steady_clock::now();
    record.host = records::HostName();
    record.toolVersion = toolVersion;
    record.link = options.linkUri;
    record.filePath = options.file;
    // The file as it was when the flash began.
    if (const FileDigest digest = Sha256File(options.file); digest.ok) {
        record.fileSize = digest.size;
        record.fileSha256 = digest.sha256;
    }

    DeviceResult found;
    const ExitCode code = RunDeviceCommand(DeviceCommand::Flash, options, &found);

    record.endedAt = records::UtcNow();
    // Microseconds, as the JSON lines' times: the clock says no more.
    record.durationSeconds =
        std::round(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() *
            1e6) /
        1e6;
    record.devicePath = Unless(found.devicePath);
    record.deviceSerial = Unless(found.deviceSerial);
    if (found.connected) {
        record.bootloaderVersion =
            std::to_string(found.versionMajor) + "." + std::to_string(found.versionMinor);
    }
    if (found.fileRange) {
        record.rangeStart = found.fileStart;
        record.rangeLength = found.fileLength;
        record.fileCrc = found.fileCrc;
    }
    if (found.crcRead) {
        record.deviceCrc = found.deviceCrc;
    }
    record.result = ResultOf(code, found);
    record.exitCode = code;
    record.bytes = found.bytesProgrammed;
    record.requests = found.programRequests;
    record.resends = found.resends;

    if (Store(url, record, options, &error)) {
        return code;
    }
    std::string sentence = "the record of this flash was not stored: " + error;
    std::string spoolError;
    if (records::SpoolRecord(records::DEFAULT_SPOOL_PATH, url, record, &spoolError)) {
        sentence += std::string("; it waits in ") + records::DEFAULT_SPOOL_PATH +
                    " for the next run with --record";
    } else {
        sentence += "; nor could it wait in the spool: " + spoolError;
    }
    if (code == EXIT_OK) {
        return Fail(options.jsonLines, EXIT_NOT_RECORDED, sentence);
    }
    // The flash's own failure stays the result's; this one is told besides.
    std::fprintf(stderr, "quillon-cli: %s\n", sentence.c_str());
    return code;
}

}  // namespace quillon::cli
