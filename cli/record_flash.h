#pragma once
// flash --record: the flash as without it, then one record of the attempt in
// the store the URL names, whatever the flash's outcome. A record that cannot
// be stored waits in the spool (records/spool.h) for the next run with
// --record, and a flash that succeeded then exits EXIT_NOT_RECORDED.

#include <string>

#include "cli/commands.h"
#include "records/flash_record.h"

namespace quillon::cli {

// Before the device is touched: a URL that is no record URL, or names a
// store this build cannot reach, exits EXIT_BAD_INPUT.
ExitCode RunRecordedFlash(const DeviceOptions& options, const std::string& url,
                          const std::string& toolVersion);

// The record of a finished attempt: the outcome's name from its exit code,
// the device and the file from what the command found.
records::FlashResult ResultOf(ExitCode code, const DeviceResult& found);

}  // namespace quillon::cli
