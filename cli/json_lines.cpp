#include "cli/json_lines.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "cli/sha256.h"
#include "hex/hex_check.h"
#include "platform/utf8.h"

namespace quillon::cli {

JsonLines::JsonLines(std::FILE* out, Clock::time_point start, Now now)
    : m_out(out), m_start(start), m_now(std::move(now)) {}

double JsonLines::Seconds() const {
    const std::chrono::duration<double> since = m_now() - m_start;
    // Microseconds say all a reader needs and keep the lines short.
    return std::max(0.0, std::round(since.count() * 1e6) / 1e6);
}

void JsonLines::Write(std::string_view event, const Json& fields) {
    if (m_resultWritten) {
        return;
    }
    Json line = Json::object();
    line["schema"] = JSON_SCHEMA;
    line["event"] = event;
    line["t"] = Seconds();
    for (const auto& [key, value] : fields.items()) {
        line[key] = value;
    }
    // A path or a device's string may hold bytes that are no UTF-8 (a
    // Linux file name, a device's descriptor): they become U+FFFD rather
    // than an exception or a line no reader can parse.
    const std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    if (m_out != nullptr) {
        platform::WriteText(m_out, text.c_str());
    }
    if (m_tee) {
        m_tee(std::string_view(text).substr(0, text.size() - 1));
    }
}

bool JsonLines::WriteProgress(const Json& fields) {
    const Clock::time_point now = m_now();
    if (m_lastProgress && now - *m_lastProgress < PROGRESS_INTERVAL) {
        return false;
    }
    m_lastProgress = now;
    Write("progress", fields);
    return true;
}

void JsonLines::WriteResult(std::string_view command, int exitCode) {
    if (m_resultWritten) {
        return;
    }
    Json fields = Json::object();
    fields["ok"] = exitCode == EXIT_OK;
    fields["exit_code"] = exitCode;
    fields["command"] = command;
    for (const auto& [key, value] : m_result.items()) {
        if (!value.is_null()) {
            fields[key] = value;
        }
    }
    if (exitCode != EXIT_OK) {
        // Every failing command names its cause; this stands in only should
        // one not, so that a reader always finds an error beside ok=false.
        fields["error"] = !m_error.empty()
                              ? m_error
                              : "the command failed with exit code " + std::to_string(exitCode);
    }
    Write("result", fields);
    m_resultWritten = true;
}

ExitCode Fail(JsonLines* json, ExitCode code, const std::string& sentence) {
    platform::Print(stderr, "quillon-cli: %s\n", sentence.c_str());
    if (json != nullptr) {
        json->SetError(sentence);
    }
    return code;
}

std::string CrcHex(std::uint16_t crc) {
    char text[8];
    (void)std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(crc));
    return text;
}

Json FileEventFields(const std::string& path, std::uint64_t size, const std::string& sha256,
                     const HexCheck& check) {
    Json fields = Json::object();
    fields["path"] = path;
    fields["size"] = size;
    fields["sha256"] = sha256;
    fields["lines"] = check.lines;
    fields["start"] = check.start;
    fields["length"] = check.length;
    fields["crc"] = check.crc;
    fields["crc_hex"] = CrcHex(check.crc);
    return fields;
}

}  // namespace quillon::cli
