#pragma once
// quillon-cli --json: JSON Lines on stdout, one object a line, each with the
// schema's number, its event's name and its time; the last one the result.
// docs/json.md is the schema; every line of every command is written here,
// so the format exists once.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "cli/exit_codes.h"

namespace quillon {
struct HexCheck;
}

namespace quillon::cli {

inline constexpr int JSON_SCHEMA = 1;

// Fields keep the order they are added in, so that a line reads as the
// schema lists it.
using Json = nlohmann::ordered_json;

class JsonLines {
  public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    // `start` is when the command started: every line's `t` counts from it.
    // `out` may be null: the lines then go to the tee alone.
    explicit JsonLines(std::FILE* out, Clock::time_point start = Clock::now(),
                       Now now = &Clock::now);

    // Each line, as written to `out` but without its line end, also goes
    // here (a station's page): one serialisation feeds both, so they never
    // disagree. Called on the writer's thread; it must not block.
    void SetTee(std::function<void(std::string_view line)> tee) { m_tee = std::move(tee); }

    // One line: schema, event, t, then the fields; flushed at once, so that
    // a reader (a station, a pipe into jq) sees each event as it happens.
    // Nothing is written after the result.
    void Write(std::string_view event, const Json& fields = Json::object());

    // A `progress` line, unless one went out less than PROGRESS_INTERVAL
    // ago; true when it was written.
    bool WriteProgress(const Json& fields);
    static constexpr std::chrono::milliseconds PROGRESS_INTERVAL{100};

    // The result's fields that apply to the command (link, path, bytes, ...),
    // filled in as the command learns them. A field that does not apply is
    // left out, never null.
    Json& Result() { return m_result; }
    // The cause of the failure, for the result's `error`.
    void SetError(std::string sentence) { m_error = std::move(sentence); }
    const std::string& Error() const { return m_error; }
    // The last line: ok, exit_code, command, the fields above, and the error
    // when not ok. Written once; later calls do nothing.
    void WriteResult(std::string_view command, int exitCode);
    bool ResultWritten() const { return m_resultWritten; }

    double Seconds() const;

  private:
    std::FILE* m_out;
    std::function<void(std::string_view)> m_tee;
    Clock::time_point m_start;
    Now m_now;
    std::optional<Clock::time_point> m_lastProgress;
    Json m_result = Json::object();
    std::string m_error;
    bool m_resultWritten = false;
};

// A failure's one line on stderr, "quillon-cli: SENTENCE"; with `json`, the
// same sentence becomes the result's error. Returns `code`.
ExitCode Fail(JsonLines* json, ExitCode code, const std::string& sentence);

// "0x5A81"
std::string CrcHex(std::uint16_t crc);

// The `file` event's fields for a checked HEX file: its size and SHA-256 as
// read, and the check's line count, range and CRC.
Json FileEventFields(const std::string& path, std::uint64_t size, const std::string& sha256,
                     const HexCheck& check);

}  // namespace quillon::cli
