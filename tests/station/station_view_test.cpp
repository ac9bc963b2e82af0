// The station's table on terminals of any width: what it keeps, that no
// line wraps, and that a redraw goes back over exactly what the last one
// drew. The table is drawn onto a small terminal model that wraps as a real
// one does, so a line too wide shows up as a table left behind.

#include "cli/station/station_view.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace quillon::cli::station {
namespace {

// A terminal as far as the table uses one, written from what terminals do
// rather than from the view's code: text that reaches past the edge goes on
// at the start of the next line, and the cursor takes ESC [ n F, ESC [ K and
// ESC [ J. Any other escape or control fails the test: a table drawn from
// a device's serial number must send nothing else.
class Screen {
  public:
    explicit Screen(std::size_t columns) : m_columns(columns) {}

    std::size_t Columns() const { return m_columns; }
    std::size_t CursorRow() const { return m_row; }

    // As xterm does: what lies past the new edge is cut, not wrapped again.
    void Resize(std::size_t columns) {
        m_columns = columns;
        for (Line& line : m_lines) {
            line.resize(std::min(line.size(), columns));
        }
    }

    void Feed(std::string_view bytes) {
        for (std::size_t at = 0; at < bytes.size();) {
            const auto byte = static_cast<unsigned char>(bytes[at]);
            if (byte == 0x1B) {
                at = Escape(bytes, at);
            } else if (byte == '\n') {
                ++m_row;
                m_col = 0;
                ++at;
            } else if (byte < 0x20 || byte == 0x7F) {
                ADD_FAILURE() << "control byte " << int{byte} << " sent to the terminal";
                ++at;
            } else {
                at = Letter(bytes, at);
            }
        }
    }

    // Each row as text, without the blanks at its end or the blank rows at
    // the bottom.
    std::vector<std::string> Rows() const {
        std::vector<std::string> rows;
        for (const Line& line : m_lines) {
            std::string text;
            for (const std::string& cell : line) {
                text += cell;
            }
            rows.push_back(text.substr(0, text.find_last_not_of(' ') + 1));
        }
        while (!rows.empty() && rows.back().empty()) {
            rows.pop_back();
        }
        return rows;
    }

    // Cells a row's text takes, up to its last letter.
    std::size_t Width(std::size_t row) const {
        const Line& line = m_lines.at(row);
        std::size_t width = line.size();
        while (width > 0 && (line[width - 1] == " " || line[width - 1].empty())) {
            --width;
        }
        return width;
    }

    // The cell `text` starts at on a row; npos when it is not there.
    std::size_t CellOf(std::size_t row, std::string_view text) const {
        std::string joined;
        std::vector<std::size_t> cellAt;  // byte -> cell
        const Line& line = m_lines.at(row);
        for (std::size_t cell = 0; cell < line.size(); ++cell) {
            joined += line[cell];
            cellAt.resize(joined.size(), cell);
        }
        const std::size_t found = joined.find(text);
        return found == std::string::npos ? found : cellAt.at(found);
    }

  private:
    // A cell each: a letter with the marks drawn onto it; "" behind a wide one.
    using Line = std::vector<std::string>;

    Line& Current() {
        if (m_lines.size() <= m_row) {
            m_lines.resize(m_row + 1);
        }
        return m_lines[m_row];
    }

    std::size_t Escape(std::string_view bytes, std::size_t at) {
        std::size_t end = at + 1;
        if (end >= bytes.size() || bytes[end] != '[') {
            ADD_FAILURE() << "an escape that is no CSI";
            return end;
        }
        std::size_t count = 0;
        bool counted = false;
        for (++end; end < bytes.size() && bytes[end] >= '0' && bytes[end] <= '9'; ++end) {
            count = count * 10 + static_cast<std::size_t>(bytes[end] - '0');
            counted = true;
        }
        const char final = end < bytes.size() ? bytes[end] : '\0';
        if (final == 'F') {
            const std::size_t up = counted ? count : 1;
            m_row = up > m_row ? 0 : m_row - up;
            m_col = 0;
        } else if (final == 'K' && !counted) {
            Line& line = Current();
            line.resize(std::min(line.size(), m_col));
        } else if (final == 'J' && !counted) {
            Line& line = Current();
            line.resize(std::min(line.size(), m_col));
            m_lines.resize(m_row + 1);
        } else {
            ADD_FAILURE() << "escape sequence ending in '" << final << "'";
        }
        return end + 1;
    }

    std::size_t Letter(std::string_view bytes, std::size_t at) {
        const auto lead = static_cast<unsigned char>(bytes[at]);
        const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        if (lead >= 0x80 && lead < 0xC2) {
            ADD_FAILURE() << "a byte that starts no UTF-8 sequence: " << int{lead};
            return at + 1;
        }
        const std::string letter(bytes.substr(at, length));
        char32_t c = length == 1 ? lead : lead & (0x7Fu >> length);
        for (std::size_t i = 1; i < letter.size(); ++i) {
            c = (c << 6) | (static_cast<unsigned char>(letter[i]) & 0x3Fu);
        }
        if (c >= 0x80 && c <= 0x9F) {
            ADD_FAILURE() << "C1 control " << static_cast<unsigned>(c) << " sent to the terminal";
        }
        const std::size_t width = (c >= 0x300 && c <= 0x36F)     ? 0
                                  : (c >= 0x4E00 && c <= 0x9FFF) ? 2
                                                                 : 1;
        Line& line = Current();
        if (width == 0) {
            if (m_col > 0 && m_col <= line.size()) {
                line[m_col - 1] += letter;
            }
            return at + length;
        }
        if (m_col + width > m_columns) {
            ++m_row;
            m_col = 0;
        }
        Put(letter);
        if (width == 2) {
            Put("");
        }
        return at + length;
    }

    void Put(const std::string& cell) {
        Line& line = Current();
        if (line.size() <= m_col) {
            line.resize(m_col + 1, " ");
        }
        line[m_col++] = cell;
    }

    std::vector<Line> m_lines;
    std::size_t m_columns;
    std::size_t m_row = 0;
    std::size_t m_col = 0;
};

// What the view writes, a drawing at a time.
class Output {
  public:
    Output() : m_file(open_memstream(&m_data, &m_size)) {}
    ~Output() {
        (void)std::fclose(m_file);
        std::free(m_data);  // NOLINT(cppcoreguidelines-no-malloc): open_memstream's buffer
    }
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    std::FILE* File() const { return m_file; }
    // What was written since the last call (the view flushes each drawing).
    std::string Take() {
        std::string text(m_data + m_taken, m_size - m_taken);
        m_taken = m_size;
        return text;
    }

  private:
    char* m_data = nullptr;
    std::size_t m_size = 0;
    std::FILE* m_file;
    std::size_t m_taken = 0;
};

Row MakeRow(int id, const std::string& link, const std::string& serial, RowState state,
            const std::string& outcome = "") {
    Row row;
    row.id = id;
    row.device = DeviceTag{link, "", serial};
    row.state = state;
    row.startedAt = 0;
    if (state == RowState::Programming) {
        row.bytes = 30000;
        row.totalBytes = 65536;
        row.rate = 30600;
    } else if (!outcome.empty()) {
        row.outcome = outcome;
        row.endedAt = 6.2;
    }
    return row;
}

// Rows wider than an 80-column terminal: long links and serial numbers, the
// longest state and result.
std::vector<Row> WideRows() {
    return {
        MakeRow(1, "udp:fixture-bay-01.line-2.example.com:7021", "TSL-2026-000042",
                RowState::Programming),
        MakeRow(2, "udp:fixture-bay-02.line-2.example.com:7022", "TSL-2026-000043", RowState::Done,
                "verified"),
        MakeRow(3, "udp:fixture-bay-03.line-2.example.com:7023", "-", RowState::Failed,
                "verify_failed"),
    };
}

// The table drawn once on a fresh screen of `columns`.
Screen DrawOnce(const std::vector<Row>& rows, std::size_t columns) {
    Output output;
    Screen screen(columns);
    TableView view(
        output.File(), [] { return 1.0; }, [&screen] { return screen.Columns(); });
    view.Tick(rows);
    screen.Feed(output.Take());
    return screen;
}

std::string Titles(const std::string& header) {
    std::string titles;
    std::size_t at = 0;
    while ((at = header.find_first_not_of(' ', at)) != std::string::npos) {
        const std::size_t end = std::min(header.find(' ', at), header.size());
        if (!titles.empty()) {
            titles += ' ';
        }
        titles.append(header, at, end - at);
        at = end;
    }
    return titles;
}

TEST(StationTable, FitsEachWidthKeepingDeviceStateAndResultLongest) {
    const struct {
        std::size_t columns;
        const char* titles;
    } cases[] = {
        {120, "DEVICE SERIAL STATE % RATE RESULT TIME"},
        {90, "DEVICE SERIAL STATE % RATE RESULT TIME"},
        {89, "DEVICE SERIAL STATE % RESULT TIME"},
        {80, "DEVICE SERIAL STATE % RESULT TIME"},
        {60, "DEVICE STATE % RESULT"},
        {40, "DEVICE STATE % RESULT"},
        {30, "DEVICE STATE RESULT"},
    };
    const std::vector<Row> rows = WideRows();
    for (const auto& c : cases) {
        const Screen screen = DrawOnce(rows, c.columns);
        const std::vector<std::string> lines = screen.Rows();
        ASSERT_EQ(lines.size(), 1 + rows.size()) << c.columns << " columns: a line wrapped";
        EXPECT_EQ(Titles(lines[0]), c.titles) << c.columns;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            // The last column stays free: a line that fills it leaves the
            // cursor waiting to wrap, which terminals take differently.
            EXPECT_LT(screen.Width(i), c.columns) << c.columns << " columns, line " << i;
        }
        // Which device (its link's end), its state and its result.
        EXPECT_NE(lines[1].find(":7021"), std::string::npos) << c.columns << ": " << lines[1];
        EXPECT_NE(lines[1].find("programming"), std::string::npos) << c.columns;
        EXPECT_NE(lines[2].find(":7022"), std::string::npos) << c.columns << ": " << lines[2];
        EXPECT_NE(lines[2].find("done"), std::string::npos) << c.columns;
        EXPECT_NE(lines[2].find("verified"), std::string::npos) << c.columns;
        EXPECT_NE(lines[3].find(":7023"), std::string::npos) << c.columns << ": " << lines[3];
        EXPECT_NE(lines[3].find("failed"), std::string::npos) << c.columns;
        const bool whole = lines[3].find("verify_failed") != std::string::npos;
        const bool shortened = lines[3].find("verify") != std::string::npos &&
                               lines[3].find("\xE2\x80\xA6") != std::string::npos;
        EXPECT_TRUE(whole || shortened) << c.columns << ": " << lines[3];
    }
}

TEST(StationTable, ColumnsLineUpWhateverTheSerialsLetters) {
    // Two bytes a letter, two columns a letter, a combining accent of none.
    const std::vector<Row> rows = {
        MakeRow(1, "udp:127.0.0.1:7021", "T-0042", RowState::Programming),
        MakeRow(2, "udp:127.0.0.1:7022", "Año-Ñ7", RowState::Programming),
        MakeRow(3, "udp:127.0.0.1:7023", "序列号-9", RowState::Programming),
        MakeRow(4, "udp:127.0.0.1:7024", "Pe\xCC\x81rez-1", RowState::Programming),
        MakeRow(5, "udp:127.0.0.1:7025", "序列号序列号序列号", RowState::Programming),
    };
    for (const std::size_t columns : {120, 80}) {
        const Screen screen = DrawOnce(rows, columns);
        ASSERT_EQ(screen.Rows().size(), 1 + rows.size()) << columns;
        const std::size_t state = screen.CellOf(0, "STATE");
        for (std::size_t row = 1; row <= rows.size(); ++row) {
            EXPECT_EQ(screen.CellOf(row, "programming"), state)
                << columns << " columns: " << screen.Rows()[row];
        }
    }
}

TEST(StationTable, ASerialSendsNoEscapeToTheTerminal) {
    // The screen fails the test on any escape but the table's own.
    const std::string hostile[] = {
        "\x1b[2J\x1b[H",                     // clear the screen
        "\x1b]0;owned\x07",                  // retitle the window
        std::string("\xC2\x9B") + "31mRED",  // the one-letter CSI
        "A\rB\nC\bD\x7F",                    // carriage return, line feed, backspace
        "\xC0\x9B\xED\xA0\x80\xFF",          // an escape spelt long, a surrogate, no UTF-8 at all
        "\xE2\x80\xAEreversed",              // right-to-left override
    };
    std::vector<Row> rows;
    for (const std::string& serial : hostile) {
        rows.push_back(MakeRow(static_cast<int>(rows.size()) + 1, "udp:127.0.0.1:7021", serial,
                               RowState::Programming));
    }
    const Screen screen = DrawOnce(rows, 120);
    EXPECT_EQ(screen.Rows().size(), 1 + rows.size());

    // Nor on a pipe or in a file, where the line view writes.
    Output output;
    Row failed = MakeRow(1, "udp:127.0.0.1:7021", hostile[0], RowState::Failed, "no_reply");
    failed.error = "no reply from \x1b[31mT-0042\x1b[0m";
    LineView(output.File()).Finished(failed);
    const std::string line = output.Take();
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
}

class StationRedraw : public ::testing::Test {
  protected:
    // Draws when due, onto the screen.
    void Tick(const std::vector<Row>& rows) {
        m_now += 1;
        m_view.Tick(rows);
        m_screen.Feed(m_output.Take());
    }

    // The screen holds the table just drawn and nothing else: each redraw
    // went back over exactly what the last one left.
    void ExpectOneTable(const std::vector<Row>& rows) {
        const std::vector<std::string> lines = m_screen.Rows();
        ASSERT_GE(lines.size(), 1 + rows.size());
        EXPECT_EQ(lines[0].rfind("DEVICE", 0), 0u) << lines[0];
        for (std::size_t i = 1; i < lines.size(); ++i) {
            EXPECT_EQ(lines[i].find("DEVICE"), std::string::npos)
                << "a table left over: " << lines[i];
        }
        EXPECT_EQ(m_screen.CursorRow(), lines.size());
    }

    Output m_output;
    Screen m_screen{80};
    double m_now = 0;
    TableView m_view{m_output.File(), [this] { return m_now; },
                     [this] { return m_screen.Columns(); }};
};

TEST_F(StationRedraw, GoesBackOverTheLinesItDrewWhenARowWasWiderThanTheTerminal) {
    const std::vector<Row> rows = WideRows();
    ASSERT_GT(RowText(rows[0], 1).size(), 80u);  // what would have wrapped

    m_view.Tick(rows);
    const std::string first = m_output.Take();
    m_screen.Feed(first);
    const std::size_t drawn = m_screen.CursorRow();
    EXPECT_EQ(drawn, 1 + rows.size());

    m_now += 1;
    m_view.Tick(rows);
    const std::string second = m_output.Take();
    EXPECT_EQ(second.rfind("\x1b[" + std::to_string(drawn) + "F", 0), 0u)
        << "the redraw goes up other than the lines drawn";
    m_screen.Feed(second);
    ExpectOneTable(rows);
}

TEST_F(StationRedraw, ANoteWrapsIntoLinesOfItsOwnAndIsCountedBack) {
    std::vector<Row> rows = WideRows();
    rows[1].recorded = "spooled";  // and the spool's note under it
    Tick(rows);
    const std::string note =
        "Ctrl-C: los flasheos en curso terminan y no empieza ninguno nuevo; pulse Ctrl-C otra "
        "vez para detenerlos (según el técnico, ¡espere!)";
    m_view.Note(note);
    for (const std::size_t columns : {80, 40, 120, 60}) {
        m_screen.Resize(columns);
        Tick(rows);
        ExpectOneTable(rows);
        const std::vector<std::string> lines = m_screen.Rows();
        ASSERT_GT(lines.size(), 2 + rows.size());
        std::string shown;
        for (std::size_t i = 1 + rows.size(); i < lines.size(); ++i) {
            EXPECT_LT(m_screen.Width(i), columns) << columns << ": " << lines[i];
            shown += (shown.empty() ? "" : " ") + lines[i];
        }
        // Every word of both notes, none cut.
        EXPECT_EQ(shown, "* flashed; its record waits in the spool station: " + note) << columns;
    }
    // Rows that leave the table take their lines with them.
    rows.pop_back();
    m_now += 1;
    m_view.End(rows, Summary{});
    m_screen.Feed(m_output.Take());
    ExpectOneTable(rows);
}

}  // namespace
}  // namespace quillon::cli::station
