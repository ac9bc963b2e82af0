#pragma once
// How an attempt ended, in one vocabulary: the record's result, the JSON
// result's `outcome`, the station's table and summary, and the exit code
// all come from this table, so that they never disagree.

#include <optional>
#include <string_view>

#include "cli/exit_codes.h"
#include "records/flash_record.h"

namespace quillon::cli {

using records::FlashResult;

struct OutcomeInfo {
    FlashResult result;
    ExitCode code;
    // Which failure decides a station's exit code when several happen: the
    // highest. A unit that may hold a bad image comes first, then one left
    // erased or half programmed, then one the station could not account
    // for, then one never touched.
    int severity;
    bool ok;  // the device holds the file
};

const OutcomeInfo& OutcomeOf(FlashResult result);

// The outcome a command's exit code stands for; `unchanged` tells a success
// that erased nothing.
FlashResult ResultOfCode(ExitCode code, bool unchanged);

// The name ("verified", "no_reply", ...) read back; nothing for another text.
std::optional<FlashResult> ResultNamed(std::string_view name);

// The severity of a station whose verified units' records could not all be
// stored: below every failure of a unit.
inline constexpr int NOT_RECORDED_SEVERITY = 1;

}  // namespace quillon::cli
