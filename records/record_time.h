#pragma once
// Times in the records: UTC, ISO 8601 with milliseconds and Z, one fixed
// width, so that comparing the text compares the times.

#include <chrono>
#include <optional>
#include <string>

namespace quillon::records {

// 2026-12-16T08:38:04.123Z. Milliseconds, not the system clock's own
// nanoseconds, which end in the year 2262.
std::string UtcTimestamp(std::chrono::sys_time<std::chrono::milliseconds> when);

// Now, as above.
std::string UtcNow();

// A date or date-time as an operator types it, in the records' form:
// 2026-12-16, 2026-12-16T08:30, 2026-12-16T08:30:15(.5), with T or a space,
// and Z, +HH:MM or -HH:MM or nothing (UTC). Nothing, with the reason in
// *error, for anything else.
std::optional<std::string> ParseUtcTime(const std::string& text, std::string* error);

// A fresh record id: 32 random hex digits.
std::string NewRecordId();

}  // namespace quillon::records
