#pragma once
// flash --record: the store is checked before the device is touched, the
// attempt is written ahead as `started` once the file passed its checks,
// and the same record (by its id) is ended whatever the outcome, also at a
// stop signal. A record the store cannot take waits in the spool
// (records/spool.h) for a later run; a flash that succeeded then exits
// EXIT_NOT_RECORDED.

#include <string>

#include "cli/commands.h"
#include "records/flash_record.h"

namespace quillon::cli {

// Before the device is touched: a URL that is no record URL, names a store
// this build cannot reach, or a store that refuses (or, without
// offlineOk, cannot be reached) exits EXIT_BAD_INPUT.
ExitCode RunRecordedFlash(const DeviceOptions& options, const RecordOptions& recordOptions,
                          const std::string& toolVersion);

// The record of an attempt from what the command found: device, file,
// figures, outcome and cause.
void FillRecord(records::FlashRecord& record, ExitCode code, const DeviceResult& found);

// Where records go: the store while it takes them, the spool from the first
// time it does not. Each Save says where the record went.
class RecordKeeper {
  public:
    enum class Kept { STORED, SPOOLED, LOST };

    // `store` may be null (why in `storeError`): everything goes to the spool.
    RecordKeeper(std::string url, std::unique_ptr<records::RecordStore> store,
                 std::string storeError = {});
    Kept Save(const records::FlashRecord& record);
    // A unit number from the store's counter; nothing, with the reason, when
    // the counter or the store cannot give one (the spool cannot).
    std::optional<std::uint64_t> TakeNumber(const std::string& counter, std::string* error);
    // Why the last record that was not stored was not; empty when all were.
    const std::string& StoreError() const { return m_storeError; }
    const std::string& SpoolError() const { return m_spoolError; }
    const std::string& SpoolPath() const { return m_spoolPath; }
    // Sends what waits in the spool for this store; a warning when some
    // still waits.
    void DrainSpool(bool quiet);

  private:
    std::string m_url;
    std::unique_ptr<records::RecordStore> m_store;
    std::string m_spoolPath;
    std::string m_storeError;
    std::string m_spoolError;
};

// Opens the store a --record URL names before anything is touched. Null,
// having said why (exit code in *code), when the command must not go on;
// with offlineOk, an unreachable store gives a keeper that spools.
std::unique_ptr<RecordKeeper> OpenRecordKeeper(const std::string& url, bool offlineOk,
                                               JsonLines* json, bool quiet, ExitCode* code);

// The record URL a --record without one means: $QUILLON_RECORD_URL when it
// is set (how a station hands its store to its children, out of their
// argument lists), else the default file.
std::string DefaultRecordUrl();

}  // namespace quillon::cli
