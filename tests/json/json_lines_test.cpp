/*
 * Tests the writer of JSON lines by driving it and reading back what it wrote. Most tests go
 * through a small fixture that gives the writer a temporary file and a clock moved by hand, so
 * times and intervals come out exact; the file is then compared as raw text, as lines or as parsed
 * objects. The rest cover the real clock, a writer with no file, and the helpers that build fields
 * or report a failure.
 */
#include "cli/json_lines.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "cli/sha256.h"
#include "hex/hex_check.h"
#include "support/temp_file.h"

namespace quillon::cli {
namespace {

using Clock = JsonLines::Clock;
using std::chrono::milliseconds;

// A writer into a temporary file, on a clock the test moves.
class Writer {
  public:
    // The clock handed to the writer is a lambda that reads m_now afresh on each call, which is
    // how Advance takes effect. The default start is 1000 ms, not zero, so a writer that forgot to
    // subtract its start would show t as 1.0 instead of 0.0.
    explicit Writer(Clock::time_point start = Clock::time_point(milliseconds(1000)))
        : m_file(std::tmpfile()), m_now(start), m_json(m_file, start, [this] { return m_now; }) {}
    ~Writer() { (void)std::fclose(m_file); }
    // A copy would close the same file a second time, and its clock would still read the first
    // object's m_now through the captured pointer.
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    JsonLines& Json() { return m_json; }
    void Advance(milliseconds by) { m_now += by; }

    // Rewinding flushes what was written and allows the switch to reading. The loop runs to the
    // end of the file, so a later Write goes on after the last line and the text can be read in
    // mid-test.
    std::string Text() const {
        std::rewind(m_file);
        std::string text;
        char buffer[512];
        while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, m_file)) {
            text.append(buffer, n);
        }
        return text;
    }

    // getline drops the line feed and also accepts a last line without one, so a missing final
    // line feed shows only in Text.
    std::vector<std::string> Lines() const {
        std::vector<std::string> lines;
        std::istringstream in(Text());
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }

    std::vector<cli::Json> Objects() const {
        std::vector<cli::Json> objects;
        for (const std::string& line : Lines()) {
            objects.push_back(cli::Json::parse(line));
        }
        return objects;
    }

  private:
    // Members are initialised in this order: m_json is built from m_file, and its clock reads
    // m_now, so it must stay last.
    std::FILE* m_file;
    Clock::time_point m_now;
    JsonLines m_json;
};

TEST(JsonLines, OneObjectALineWithTheCommonFieldsFirst) {
    Writer w;
    w.Json().Write("erase");
    w.Advance(milliseconds(1500));
    w.Json().Write("crc", Json{{"path", "a.hex"}, {"crc", 23169}, {"crc_hex", "0x5A81"}});
    const std::string text = w.Text();
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    const std::vector<std::string> lines = w.Lines();
    ASSERT_EQ(lines.size(), 2u);
    // Comparing the whole line, not parsed fields, pins the order of the fields and the form of
    // the numbers.
    EXPECT_EQ(lines[0], R"({"schema":1,"event":"erase","t":0.0})");
    EXPECT_EQ(
        lines[1],
        R"({"schema":1,"event":"crc","t":1.5,"path":"a.hex","crc":23169,"crc_hex":"0x5A81"})");
}

TEST(JsonLines, TimeCountsFromTheStartAndNeverBelowZero) {
    const Clock::time_point start = Clock::time_point(milliseconds(5000));
    Writer w(start);
    w.Advance(milliseconds(250));
    EXPECT_DOUBLE_EQ(w.Json().Seconds(), 0.25);
    // The clock now reads 5000 + 250 - 1000 = 4250 ms, 750 ms before the start; the result is 0,
    // not -0.75.
    w.Advance(milliseconds(-1000));  // a reading from before the start
    EXPECT_DOUBLE_EQ(w.Json().Seconds(), 0.0);

    // On the real clock, t only grows.
    std::FILE* out = std::tmpfile();
    JsonLines real(out);
    for (int i = 0; i < 50; ++i) {
        real.Write("log", Json{{"line", "x"}});
    }
    std::rewind(out);
    double last = 0;
    char line[256];
    while (std::fgets(line, sizeof line, out) != nullptr) {
        const double t = Json::parse(line).at("t").get<double>();
        // Equal times are allowed, since several lines can be written within one tick of the
        // clock.
        EXPECT_GE(t, last);
        last = t;
    }
    (void)std::fclose(out);
}

TEST(JsonLines, TextSurvivesAndControlCharactersAreEscaped) {
    struct Case {
        // A std::string with an explicit length, because one case holds a NUL in the middle, where
        // a plain C string would end.
        std::string text;
        const char* written;  // as it stands in the line
    };
    const Case cases[] = {
        {"Verificación correcta", "\"Verificación correcta\""},
        {"Programación completa: ñ ü €", "\"Programación completa: ñ ü €\""},
        {"a\nb\rc\td", R"("a\nb\rc\td")"},
        {std::string("nul\0bel\x07", 8), R"("nul\u0000bel\u0007")"},
        {"quote \" backslash \\", R"("quote \" backslash \\")"},
        // A byte that is no UTF-8 (a Linux file name) becomes U+FFFD.
        {"bad \xFF byte", "\"bad \xEF\xBF\xBD byte\""},
    };
    Writer w;
    for (const Case& c : cases) {
        w.Json().Write("log", Json{{"line", c.text}});
    }
    const std::vector<std::string> lines = w.Lines();
    ASSERT_EQ(lines.size(), std::size(cases));
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_NE(lines[i].find(cases[i].written), std::string::npos) << lines[i];
        for (const char ch : lines[i]) {
            // Where char is signed, UTF-8 bytes from 0x80 up are negative and would pass for
            // control characters without the cast.
            EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20) << "raw control byte: " << lines[i];
        }
    }
    const std::vector<Json> objects = w.Objects();
    // Stops before the last case, whose bad byte was replaced and so cannot come back unchanged.
    // That case must stay last.
    for (std::size_t i = 0; i + 1 < objects.size(); ++i) {
        EXPECT_EQ(objects[i].at("line").get<std::string>(), cases[i].text);
    }
}

TEST(JsonLines, ResultIsLastAndWrittenOnce) {
    struct Case {
        int exitCode;
        std::string error;
        bool ok;
        std::string wantError;  // empty: no error field
    };
    const Case cases[] = {
        {EXIT_OK, "", true, ""},
        {EXIT_BAD_INPUT, "cannot open a.hex: No such file or directory", false,
         "cannot open a.hex: No such file or directory"},
        // A failure that forgot its sentence still says why in a way.
        {EXIT_NO_REPLY, "", false, "the command failed with exit code 4"},
    };
    for (const Case& c : cases) {
        Writer w;
        w.Json().Result()["path"] = "a.hex";
        w.Json().Result()["serial"] = nullptr;  // does not apply: left out
        if (!c.error.empty()) {
            w.Json().SetError(c.error);
        }
        w.Json().WriteResult("crc", c.exitCode);
        EXPECT_TRUE(w.Json().ResultWritten());
        // A second result with a different exit code: had it replaced or followed the first, the
        // checks on the count, ok or exit_code would fail.
        w.Json().WriteResult("crc", EXIT_OK);
        w.Json().Write("log", Json{{"line", "too late"}});
        const std::vector<Json> objects = w.Objects();
        ASSERT_EQ(objects.size(), 1u) << "the result once, and nothing after it";
        const Json& result = objects[0];
        EXPECT_EQ(result.at("event"), "result");
        EXPECT_EQ(result.at("ok"), c.ok);
        EXPECT_EQ(result.at("exit_code"), c.exitCode);
        EXPECT_EQ(result.at("command"), "crc");
        EXPECT_EQ(result.at("path"), "a.hex");
        EXPECT_FALSE(result.contains("serial"));
        EXPECT_EQ(result.contains("error"), !c.wantError.empty());
        if (!c.wantError.empty()) {
            EXPECT_EQ(result.at("error"), c.wantError);
        }
    }
}

TEST(JsonLines, FailKeepsTheSentenceForTheResult) {
    Writer w;
    // Fail hands back the exit code it was given, so a caller can return its result directly. With
    // a null writer, as below, it still does so.
    EXPECT_EQ(Fail(&w.Json(), EXIT_LINK_FAILED, "cannot open the link usb: Tessel no conectado"),
              EXIT_LINK_FAILED);
    EXPECT_EQ(w.Json().Error(), "cannot open the link usb: Tessel no conectado");
    EXPECT_EQ(Fail(nullptr, EXIT_BAD_INPUT, "text mode"), EXIT_BAD_INPUT);
}

TEST(JsonLines, ProgressAtMostTenASecond) {
    Writer w;
    const Json fields{{"bytes", 0}, {"total_bytes", 200}, {"requests", 0}, {"resends", 0}};
    EXPECT_TRUE(w.Json().WriteProgress(fields));
    w.Advance(milliseconds(60));
    EXPECT_FALSE(w.Json().WriteProgress(fields));
    // 60 + 39 = 99 ms since the line written, one short of the limit. The next millisecond is
    // enough, which shows that refused calls do not restart the interval.
    w.Advance(milliseconds(39));
    EXPECT_FALSE(w.Json().WriteProgress(fields));
    w.Advance(milliseconds(1));
    EXPECT_TRUE(w.Json().WriteProgress(fields)) << "100 ms after the last one written";
    // 100 steps of 10 ms make 1000 ms from the last line written, so every tenth call writes: ten
    // lines, after the two above.
    for (int i = 0; i < 100; ++i) {
        w.Advance(milliseconds(10));
        (void)w.Json().WriteProgress(fields);
    }
    EXPECT_EQ(w.Lines().size(), 2u + 10u) << "a second of calls every 10 ms: ten lines";
}

// A station's page follows the very bytes --json writes: the tee gets each
// line as written, the result too, and nothing after it.
TEST(JsonLines, TheTeeGetsEveryLineExactlyAsWritten) {
    Writer writer;
    std::string teed;
    writer.Json().SetTee([&teed](std::string_view line) {
        // The line arrives without its line feed; adding one makes the collected text comparable
        // with the file byte for byte.
        EXPECT_EQ(line.find('\n'), std::string_view::npos);
        teed.append(line).append("\n");
    });
    // The raw line feed and the invalid byte would break the line or its encoding if the tee got
    // them unescaped.
    writer.Json().Write("found", {{"device", {{"link", "udp:a\nb"}, {"serial", "<b>\xff"}}}});
    writer.Advance(milliseconds(250));
    EXPECT_TRUE(writer.Json().WriteProgress({{"bytes", 1}}));
    writer.Json().WriteResult("station", 4);
    writer.Json().Write("late");
    EXPECT_EQ(teed, writer.Text());
    // The found, progress and result lines; the late one is dropped from both outputs.
    EXPECT_EQ(writer.Lines().size(), 3u);

    // Without a file, the tee alone gets the lines.
    JsonLines alone(nullptr);
    std::vector<std::string> lines;
    alone.SetTee([&lines](std::string_view line) { lines.emplace_back(line); });
    alone.Write("station");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(cli::Json::parse(lines[0])["event"], "station");
}

TEST(JsonLines, CrcHexIsFourUpperCaseDigits) {
    EXPECT_EQ(CrcHex(0x5A81), "0x5A81");
    // Small values keep their leading zeros.
    EXPECT_EQ(CrcHex(0x000F), "0x000F");
    EXPECT_EQ(CrcHex(0xFFFF), "0xFFFF");
}

TEST(JsonLines, FileEventFields) {
    // An extended linear address record (0x1D00), one data byte 0x55 at offset 0x0013, so at
    // 0x1D000013, and the end of file record.
    const std::string hex = ":020000041D00DD\n:010013005597\n:00000001FF\n";
    const test::TempFile file(hex);
    const HexCheck check = CheckHexFile(file.Path());
    ASSERT_TRUE(check.opened);
    const std::optional<Json> fields =
        FileEventFields(file.Path(), hex.size(), Sha256Hex(hex), check);
    EXPECT_EQ(fields->at("path"), file.Path());
    EXPECT_EQ(fields->at("size"), hex.size());
    EXPECT_EQ(fields->at("sha256"), Sha256Hex(hex));
    // The text ends in a line feed, and the empty rest after it does not count as a fourth line.
    EXPECT_EQ(fields->at("lines"), 3);
    EXPECT_EQ(fields->at("start"), check.start);
    EXPECT_EQ(fields->at("length"), check.length);
    EXPECT_EQ(fields->at("crc"), check.crc);
    EXPECT_EQ(fields->at("crc_hex"), CrcHex(check.crc));
    const std::vector<std::string> order = {"path",  "size",   "sha256", "lines",
                                            "start", "length", "crc",    "crc_hex"};
    std::vector<std::string> keys;
    for (const auto& [key, value] : fields->items()) {
        keys.push_back(key);
    }
    // Holds only while the Json type keeps fields in the order they were added; sorted by name,
    // crc would come first.
    EXPECT_EQ(keys, order);
}

}  // namespace
}  // namespace quillon::cli
