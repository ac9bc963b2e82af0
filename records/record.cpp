/*
 * Turns outcome and grouping enums into their stored names and back, brings times to one UTC text
 * form, readies a filter for the stores, makes record ids and words the counter messages. Times
 * meet in one place: PrepareFilter hands a filter's bounds to ParseUtcTime, which reads them with
 * Digits and Take over a shared position and ends in UtcTimestamp, as UtcNow does, so bounds and
 * fresh timestamps have the same layout. No state is kept between calls. Bad input comes back as
 * an empty optional or as a message, and where a function returns its message, an empty string
 * means success.
 */
#include <array>
#include <charconv>
#include <cstdio>
#include <random>
#include <utility>

#include "records/backings.h"
#include "records/flash_record.h"
#include "records/record_time.h"

namespace quillon::records {
namespace {

// In FlashResult's order.
constexpr std::array<const char*, 13> kResultNames = {
    "verified", "verify_failed", "no_reply",    "link_failed", "device_lost",
    "refused",  "unchanged",     "interrupted", "timeout",     "crashed",
    "stopped",  "not_started",   "started"};
// The enum's value is the index into the names, in both directions, so a new name goes at its
// enumerator's position. This compares the count, not the order.
static_assert(kResultNames.size() == static_cast<std::size_t>(FlashResult::STARTED) + 1);

// In SummaryBy's order.
constexpr std::array<const char*, 6> kGroupings = {"day",  "hour",  "file",
                                                   "host", "batch", "fixture"};
static_assert(kGroupings.size() == static_cast<std::size_t>(SummaryBy::FIXTURE) + 1);

// Reads `digits` decimal digits at `at`, moving past them.
bool Digits(const std::string& text, std::size_t& at, std::size_t digits, int& value) {
    if (at + digits > text.size()) {
        return false;
    }
    const char* first = text.data() + at;
    const auto [end, error] = std::from_chars(first, first + digits, value);
    // from_chars stops at the first character it cannot use: "1x" read as two digits ends one
    // short and is refused. The position moves on success alone.
    if (error != std::errc() || end != first + digits) {
        return false;
    }
    at += digits;
    return true;
}

// Leaves the position alone on a mismatch, so a caller can try alternatives or treat the character
// as optional.
bool Take(const std::string& text, std::size_t& at, char c) {
    if (at < text.size() && text[at] == c) {
        ++at;
        return true;
    }
    return false;
}

}  // namespace

const char* ResultName(FlashResult result) {
    return kResultNames.at(static_cast<std::size_t>(result));
}

std::optional<FlashResult> ParseResult(const std::string& name) {
    for (std::size_t i = 0; i < kResultNames.size(); ++i) {
        if (name == kResultNames[i]) {
            return static_cast<FlashResult>(i);
        }
    }
    return std::nullopt;
}

// Rewrites the filter in place and returns the complaint, or an empty string. After a complaint
// the filter is half done (the bad bound is cleared), so it must not be used for a query.
std::string PrepareFilter(RecordFilter& filter, std::string_view prefix) {
    std::string error;
    for (auto [name, time] : {std::pair{"since", &filter.since}, {"until", &filter.until}}) {
        if (*time) {
            *time = ParseUtcTime(**time, &error);
            if (!*time) {
                return std::string(prefix) + name + ": " + error;
            }
        }
    }
    // "failed" stands for a group of outcomes and is no name in the table, so it has to become the
    // flag before ParseResult would turn it down.
    if (filter.result == "failed") {
        filter.result.reset();
        filter.failed = true;
    } else if (filter.result && !ParseResult(*filter.result)) {
        return std::string(prefix) + "result: '" + *filter.result +
               "' is no outcome: verified, unchanged, verify_failed, refused, link_failed, "
               "no_reply, device_lost, interrupted, timeout, crashed, stopped, not_started, "
               "started, or failed (every one but verified and unchanged)";
    }
    return {};
}

const char* SummaryByName(SummaryBy by) {
    return kGroupings.at(static_cast<std::size_t>(by));
}

std::optional<SummaryBy> ParseSummaryBy(std::string_view name) {
    for (std::size_t i = 0; i < kGroupings.size(); ++i) {
        if (name == kGroupings[i]) {
            return static_cast<SummaryBy>(i);
        }
    }
    return std::nullopt;
}

std::string UtcTimestamp(std::chrono::sys_time<std::chrono::milliseconds> when) {
    using namespace std::chrono;
    // Floor, not truncation: one millisecond before 1970 belongs to 1969-12-31 at 23:59:59.999,
    // where rounding toward zero would pick the wrong day.
    const sys_days day = floor<days>(when);
    const year_month_day date{day};
    const hh_mm_ss<milliseconds> time{when - day};
    char text[32];
    (void)std::snprintf(
        text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
        static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
        static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
    return text;
}

std::string UtcNow() {
    return UtcTimestamp(
        std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now()));
}

// A date alone means midnight, and a time without a zone counts as UTC. For example,
// 2026-12-16T08:30+02:00 gives 2026-12-16T06:30:00.000Z.
std::optional<std::string> ParseUtcTime(const std::string& text, std::string* error) {
    using namespace std::chrono;
    const auto bad = [&]() -> std::optional<std::string> {
        *error = "'" + text +
                 "' is not a UTC date or date-time: write e.g. 2026-12-16 or 2026-12-16T08:30:00Z";
        return std::nullopt;
    };
    std::size_t at = 0;
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
    if (!Digits(text, at, 4, y) || !Take(text, at, '-') || !Digits(text, at, 2, mo) ||
        !Take(text, at, '-') || !Digits(text, at, 2, d)) {
        return bad();
    }
    const year_month_day date{year{y}, month{static_cast<unsigned>(mo)},
                              day{static_cast<unsigned>(d)}};
    // Checked before the conversion to days, which would quietly carry 2026-02-30 over into March.
    if (!date.ok()) {
        return bad();
    }
    milliseconds offset{0};
    if (at < text.size()) {
        if (!(Take(text, at, 'T') || Take(text, at, ' ')) || !Digits(text, at, 2, h) ||
            !Take(text, at, ':') || !Digits(text, at, 2, mi) || h > 23 || mi > 59) {
            return bad();
        }
        if (Take(text, at, ':')) {
            if (!Digits(text, at, 2, s) || s > 59) {
                return bad();
            }
            if (Take(text, at, '.') || Take(text, at, ',')) {
                // Milliseconds are all a record holds; further digits are dropped.
                int scale = 100;
                const std::size_t first = at;
                while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
                    // ".5" gives 500 and ".1234" gives 100 + 20 + 3; from the fourth digit on the
                    // scale is 0, so a long fraction adds nothing and cannot overflow.
                    ms += (text[at] - '0') * scale;
                    scale /= 10;
                    ++at;
                }
                if (at == first) {
                    return bad();
                }
            }
        }
        if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
            const int sign = text[at] == '+' ? 1 : -1;
            ++at;
            int oh = 0, om = 0;
            if (!Digits(text, at, 2, oh) || !Take(text, at, ':') || !Digits(text, at, 2, om) ||
                oh > 23 || om > 59) {
                return bad();
            }
            // Subtracted below, because a zone ahead of UTC shows a later clock: 08:30-01:15
            // becomes 09:45.
            offset = sign * (hours{oh} + minutes{om});
        } else {
            Take(text, at, 'Z');
        }
        // Anything left over, such as text after the Z, refuses the whole input.
        if (at != text.size()) {
            return bad();
        }
    }
    const sys_time<milliseconds> when =
        sys_days{date} + hours{h} + minutes{mi} + seconds{s} + milliseconds{ms} - offset;
    return UtcTimestamp(when);
}

// Four random 32-bit values, each zero-padded to eight hex digits, so an id always has 32
// characters.
std::string NewRecordId() {
    std::random_device random;
    std::string id;
    char part[9];
    for (int i = 0; i < 4; ++i) {
        (void)std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(random()));
        id += part;
    }
    return id;
}

std::string CounterNameProblem(const std::string& name) {
    if (name.empty() || name.size() > 64) {
        return "a counter's name is 1 to 64 characters";
    }
    for (const char c : name) {
        // Spelled-out ranges do not depend on the locale, and bytes outside ASCII are refused.
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
        if (!plain) {
            return "a counter's name holds letters, digits, '-', '_' and '.' only";
        }
    }
    return {};
}

std::string NoCounter(const std::string& counter) {
    return "no counter named " + counter + " in the store: start it once with quillon-cli " +
           "records counter " + counter + " --start N";
}

// With 120 next, a start at 100 would give out 100 to 119 a second time.
std::string CounterGoesBack(const std::string& counter, std::uint64_t now, std::uint64_t asked) {
    return "the counter " + counter + " hands out " + std::to_string(now) +
           " next; starting it at " + std::to_string(asked) + " would hand out numbers again";
}

}  // namespace quillon::records
