/*
 * Runs a flash and sees that its record lands in a store or, failing that, in a spool file.
 * Opening the keeper checks the URL, opens the store and sends older spooled records; the flash
 * then takes a unit number if one is asked for, saves a first record through a callback during the
 * device command, and saves the final one under the same id. Both saves share one keeper, whose
 * store is dropped at its first failure, so a failed first save sends the final record straight to
 * the spool.
 */
#include "cli/record_flash.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "cli/json_lines.h"
#include "cli/outcomes.h"
#include "links/link_uri.h"
#include "platform/utf8.h"
#include "records/record_time.h"
#include "records/spool.h"
#include "records/system.h"

namespace quillon::cli {
namespace {

using records::FlashRecord;

// Device results mark an unknown text as empty; the record leaves such a field unset instead.
std::optional<std::string> Unless(const std::string& text) {
    return text.empty() ? std::nullopt : std::optional(text);
}

const char* KeptName(RecordKeeper::Kept kept) {
    switch (kept) {
        case RecordKeeper::Kept::STORED:
            return "stored";
        case RecordKeeper::Kept::SPOOLED:
            return "spooled";
        case RecordKeeper::Kept::LOST:
            break;
    }
    return "lost";
}

}  // namespace

std::string DefaultRecordUrl() {
    // A variable that is set but empty counts as unset and falls through to the default.
    if (std::optional<std::string> url = platform::EnvironmentValue("QUILLON_RECORD_URL");
        url && !url->empty()) {
        return *url;
    }
    return records::DEFAULT_RECORD_URL;
}

RecordKeeper::RecordKeeper(std::string url, std::unique_ptr<records::RecordStore> store,
                           std::string storeError)
    : m_url(std::move(url)), m_store(std::move(store)), m_storeError(std::move(storeError)) {
    // Looked up even when a store is open, since that store may still fail at a later Save. An
    // empty path means there is no spool, with the reason in m_spoolError.
    m_spoolPath = records::DefaultSpoolPath(&m_spoolError);
}

std::optional<std::uint64_t> RecordKeeper::TakeNumber(const std::string& counter,
                                                      std::string* error) {
    // The store is null when it never opened and also after a failed Save, which is why
    // RunRecordedFlash takes its number before its first record is saved.
    if (!m_store) {
        *error = "unit numbers come from the store, which cannot be reached (" + m_storeError + ")";
        return std::nullopt;
    }
    return m_store->TakeNumber(counter, error);
}

// Tries the store, then the spool, and answers LOST when neither took the record. Once the store
// is gone m_storeError is no longer written, so it keeps naming the first cause for the records
// that follow.
RecordKeeper::Kept RecordKeeper::Save(const FlashRecord& record) {
    if (m_store) {
        std::string error;
        if (m_store->Store(record, &error)) {
            return Kept::STORED;
        }
        // A store that failed once (or ran past its bound) is not asked
        // again in this run: the next record would wait as long again.
        m_storeError = records::RedactSecrets(error, m_url);
        m_store.reset();
    }
    if (m_spoolPath.empty()) {
        return Kept::LOST;
    }
    std::string error;
    // The URL is handed over with the record; DrainSpool names the same one when it sends what
    // waits for this store.
    if (!records::SpoolRecord(m_spoolPath, m_url, record, &error)) {
        m_spoolError = error;
        return Kept::LOST;
    }
    return Kept::SPOOLED;
}

void RecordKeeper::DrainSpool(bool quiet) {
    if (!m_store || m_spoolPath.empty()) {
        return;
    }
    const records::DrainOutcome drained = records::DrainSpool(m_spoolPath, m_url, *m_store);
    // Quiet silences the warnings, not the sending, which is already done here.
    if (quiet) {
        return;
    }
    if (drained.waiting > 0) {
        platform::Print(stderr, "quillon-cli: warning: %zu earlier records still wait in %s: %s\n",
                        drained.waiting, m_spoolPath.c_str(),
                        records::RedactSecrets(drained.error, m_url).c_str());
    }
    if (drained.damaged > 0) {
        platform::Print(stderr,
                        "quillon-cli: warning: %zu damaged lines of %s were moved to %s.damaged\n",
                        drained.damaged, m_spoolPath.c_str(), m_spoolPath.c_str());
    }
}

// *code holds EXIT_BAD_INPUT from the start, so the early returns need not set it; EXIT_OK
// replaces it once the keeper is ready.
std::unique_ptr<RecordKeeper> OpenRecordKeeper(const std::string& url, bool offlineOk,
                                               JsonLines* json, bool quiet, ExitCode* code) {
    std::string error;
    *code = EXIT_BAD_INPUT;
    if (!records::CheckRecordUrl(url, &error)) {
        Fail(json, EXIT_BAD_INPUT, "--record: " + records::RedactSecrets(error, url));
        return nullptr;
    }
    records::StoreFailure failure = records::StoreFailure::NONE;
    std::unique_ptr<records::RecordStore> store =
        records::OpenRecordStore(url, records::StoreAccess::WRITE, &error, &failure);
    // Redacted once here, because the text goes on to the failure message, the keeper's store
    // error and the warning below.
    error = records::RedactSecrets(error, url);
    // offlineOk excuses a single kind of failure. UNREACHABLE with offlineOk makes both inner
    // tests false, so the code goes on with a null store; UNREACHABLE without it, or another
    // failure even with it, ends here.
    if (!store && (failure != records::StoreFailure::UNREACHABLE || !offlineOk)) {
        std::string sentence = "--record: " + error + "; nothing was touched";
        if (failure == records::StoreFailure::UNREACHABLE) {
            sentence += " (--record-offline-ok goes on and keeps the records in the spool)";
        }
        Fail(json, EXIT_BAD_INPUT, sentence);
        return nullptr;
    }
    auto keeper = std::make_unique<RecordKeeper>(url, std::move(store), error);
    // A spool is demanded even when the store opened, because Save turns to it if the store fails
    // later in the run.
    if (keeper->SpoolPath().empty()) {
        Fail(json, EXIT_BAD_INPUT, "--record: no place for the spool: " + keeper->SpoolError());
        return nullptr;
    }
    if (!quiet && !error.empty()) {
        platform::Print(stderr, "quillon-cli: warning: %s; the records wait in %s\n", error.c_str(),
                        keeper->SpoolPath().c_str());
    }
    // Done before the caller can save anything, so records from earlier runs are sent ahead of
    // this run's. With a null store it does nothing.
    keeper->DrainSpool(quiet);
    *code = EXIT_OK;
    return keeper;
}

// Serves both the first record and the final one. Where connected, fileRead, fileRange or crcRead
// is false, the fields under it stay as they were, so a default never passes for something that
// was read.
void FillRecord(FlashRecord& record, ExitCode code, const DeviceResult& found) {
    record.devicePath = Unless(found.devicePath);
    record.deviceSerial = Unless(found.deviceSerial);
    if (found.connected) {
        record.bootloaderVersion =
            std::to_string(found.versionMajor) + "." + std::to_string(found.versionMinor);
    }
    if (found.fileRead) {
        record.fileSize = found.fileSize;
        record.fileSha256 = found.fileSha256;
        record.fileAbsolutePath = Unless(found.fileAbsolutePath);
    }
    if (found.fileRange) {
        record.rangeStart = found.fileStart;
        record.rangeLength = found.fileLength;
        record.fileCrc = found.fileCrc;
    }
    if (found.crcRead) {
        record.deviceCrc = found.deviceCrc;
    }
    record.result = ResultOfCode(code, found.alreadyHeld);
    record.exitCode = code;
    record.bytes = found.bytesProgrammed;
    record.requests = found.programRequests;
    record.resends = found.resends;
    record.erased = found.passBegan;
    record.cause = Unless(found.cause);
}

ExitCode RunRecordedFlash(const DeviceOptions& options, const RecordOptions& recordOptions,
                          const std::string& toolVersion) {
    const std::string& url = recordOptions.url;
    std::string error;
    // A --link that does not parse is a wrong argument, not an attempt.
    if (!ParseLinkUri(options.linkUri, &error)) {
        // No keeper is opened and no record is written on this path.
        return RunDeviceCommand(DeviceCommand::Flash, options);
    }
    ExitCode refused = EXIT_OK;
    const std::unique_ptr<RecordKeeper> keeper =
        OpenRecordKeeper(url, recordOptions.offlineOk, options.jsonLines, options.quiet, &refused);
    if (!keeper) {
        return refused;
    }

    FlashRecord record;
    // Both saves carry this id, which is what makes the second one end the first. A caller that
    // must know the id beforehand passes its own.
    record.id = recordOptions.attemptId.value_or(records::NewRecordId());
    record.startedAt = records::UtcNow();
    // The duration comes from the steady clock, which a change of the system time does not move;
    // startedAt and endedAt are wall-clock times and may differ by another amount.
    const auto started = std::chrono::steady_clock::now();
    record.host = records::HostName();
    record.toolVersion = toolVersion;
    record.link = options.linkUri;
    record.filePath = options.file;
    record.unitText = recordOptions.unitText;
    record.batch = recordOptions.batch;
    record.fixture = recordOptions.fixture;

    // The unit's number is taken before anything else is done with the
    // device: once taken it is this attempt's, whatever becomes of it.
    DeviceOptions stamped = options;
    if (recordOptions.unitSerial) {
        std::optional<std::uint64_t> number = keeper->TakeNumber(recordOptions.unitCounter, &error);
        // Without a number the command ends before the device command runs and leaves no record.
        // This also holds for an unreachable store that offlineOk let through, as the spool has no
        // counters.
        if (!number) {
            return Fail(options.jsonLines, EXIT_BAD_INPUT, "--unit-serial: " + error);
        }
        stamped.unitStamp = UnitStamp{*recordOptions.unitSerial, *number};
        record.unitNumber = *number;
        record.unitCounter = recordOptions.unitCounter;
        record.unitSerial = UnitSerialText(*stamped.unitStamp);
        // Set before the flash, so the JSON result names the unit even when the flash fails.
        if (options.jsonLines != nullptr) {
            options.jsonLines->Result()["unit_serial"] = *record.unitSerial;
            options.jsonLines->Result()["unit_number"] = *number;
        }
    }

    // Written ahead: an attempt that never ends (a power cut, a kill) still
    // shows, as started, with when and where.
    const auto writeAhead = [&](const DeviceResult& file) {
        // Works on a copy, so that the provisional values below do not reach the final record.
        // What Save returns is ignored: a record that could not be kept does not stop the flash.
        FlashRecord ahead = record;
        FillRecord(ahead, EXIT_OK, file);
        // The EXIT_OK given to FillRecord was a placeholder; the result and code are replaced by
        // the pair the outcome table holds for an attempt under way.
        ahead.result = records::FlashResult::STARTED;
        ahead.exitCode = EXIT_CHILD_FAILED;
        ahead.endedAt = ahead.startedAt;
        ahead.erased = false;
        (void)keeper->Save(ahead);
    };
    DeviceResult found;
    const ExitCode code = RunDeviceCommand(DeviceCommand::Flash, stamped, &found, writeAhead);

    // The duration below is rounded by scaling: 1.23456789 s becomes 1234567.89, then 1234568,
    // then 1.234568.
    record.endedAt = records::UtcNow();
    // Microseconds, as the JSON lines' times: the clock says no more.
    record.durationSeconds =
        std::round(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() *
            1e6) /
        1e6;
    FillRecord(record, code, found);
    const RecordKeeper::Kept kept = keeper->Save(record);
    if (options.jsonLines != nullptr) {
        options.jsonLines->Result()["record_id"] = record.id;
        options.jsonLines->Result()["recorded"] = KeptName(kept);
    }
    if (kept == RecordKeeper::Kept::STORED) {
        return code;
    }
    std::string sentence = "the record of this flash was not stored: " + keeper->StoreError();
    if (kept == RecordKeeper::Kept::SPOOLED) {
        sentence += "; it waits in " + keeper->SpoolPath() +
                    " for the next run with --record, or quillon-cli records spool --send";
    } else {
        sentence += "; nor could it wait in the spool: " + keeper->SpoolError();
    }
    // The caller can still tell that the unit is good: ResultOfCode reads EXIT_NOT_RECORDED back
    // as VERIFIED.
    if (code == EXIT_OK) {
        return Fail(options.jsonLines, EXIT_NOT_RECORDED, sentence);
    }
    // The flash's own failure stays the result's; this one is told besides.
    platform::Print(stderr, "quillon-cli: %s\n", sentence.c_str());
    return code;
}

}  // namespace quillon::cli
