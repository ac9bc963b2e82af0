#pragma once
// What a device command tells besides its operator lines: the fields of its
// JSON result, and the one line for people after a flash or verify.

#include "cli/commands.h"
#include "cli/json_lines.h"
#include "hex/hex_check.h"

namespace quillon::cli {

// The result line's fields that a device command learnt, and its outcome.
void FillResult(Json& fields, DeviceCommand command, ExitCode code, const HexCheck* file,
                const DeviceResult& found);

// The line for people after flash and verify: what went to the device, how
// fast, and what the verification covered. Quiet keeps it only for a failure.
void PrintSummary(DeviceCommand command, ExitCode code, const DeviceOptions& options,
                  const HexCheck& file, const DeviceResult& found, double seconds);

}  // namespace quillon::cli
