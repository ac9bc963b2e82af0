/*
 * Ties each flash result to its exit code, severity and success flag in one constant table, which
 * is searched row by row in both directions. From a result there is one row to find, but some exit
 * codes belong to several results, so the way back settles those before it scans.
 */
#include "cli/outcomes.h"

#include <array>
#include <string>

namespace quillon::cli {
namespace {

using enum records::FlashResult;

constexpr std::array<OutcomeInfo, 13> kOutcomes = {{
    {VERIFIED, EXIT_OK, 0, true},
    {UNCHANGED, EXIT_OK, 0, true},
    {VERIFY_FAILED, EXIT_VERIFY_FAILED, 10, false},
    {DEVICE_LOST, EXIT_DEVICE_LOST, 9, false},
    {NO_REPLY, EXIT_NO_REPLY, 8, false},
    {CRASHED, EXIT_CHILD_FAILED, 7, false},
    {TIMEOUT, EXIT_CHILD_FAILED, 7, false},
    {STOPPED, EXIT_CHILD_FAILED, 7, false},
    {STARTED, EXIT_CHILD_FAILED, 7, false},
    {INTERRUPTED, EXIT_INTERRUPTED, 6, false},
    {NOT_STARTED, EXIT_CHILD_FAILED, 5, false},
    {LINK_FAILED, EXIT_LINK_FAILED, 4, false},
    {REFUSED, EXIT_BAD_INPUT, 3, false},
}};

}  // namespace

const OutcomeInfo& OutcomeOf(FlashResult result) {
    for (const OutcomeInfo& info : kOutcomes) {
        if (info.result == result) {
            return info;
        }
    }
    // A result without a row is treated as REFUSED, so that row has to stay last.
    return kOutcomes.back();
}

FlashResult ResultOfCode(ExitCode code, bool unchanged) {
    if (code == EXIT_OK) {
        return unchanged ? UNCHANGED : VERIFIED;
    }
    // Five rows carry EXIT_CHILD_FAILED, so the code alone cannot tell them apart; CRASHED stands
    // for them all, whatever the row order.
    if (code == EXIT_CHILD_FAILED) {
        return CRASHED;
    }
    for (const OutcomeInfo& info : kOutcomes) {
        if (info.code == code) {
            return info.result;
        }
    }
    // A code of no outcome's (the records' 6, say) came from no flash.
    return code == EXIT_NOT_RECORDED ? VERIFIED : CRASHED;
}

std::optional<FlashResult> ResultNamed(std::string_view name) {
    return records::ParseResult(std::string(name));
}

}  // namespace quillon::cli
