// Text laid out by terminal columns, and how wide the terminal is.

#include "cli/terminal_text.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <cstdint>
#include <cstdio>

#include "platform/terminal.h"
#include "support/pty_pair.h"

namespace quillon::cli {
namespace {

// Kept as a const char*, so each expected text below has to start from a std::string before it can
// be joined with +.
constexpr const char* kBad = "\xEF\xBF\xBD";  // U+FFFD

// The number of marks depends on the decoding. A well-formed but unprintable character becomes one
// mark however many bytes it has: C2 9B gives one. Bytes that form no valid character give one
// mark each: C0 9B gives two, and the surrogate's three bytes give three. Literals such as
// "\xC2\x9B" and "31m" are joined at run time because a \x escape would swallow the hex digits
// that follow.
TEST(TerminalText, OnlyPrintableTextReachesTheTerminal) {
    const struct {
        const char* name;
        std::string text;
        std::string printable;
    } cases[] = {
        {"plain", "T-0042", "T-0042"},
        {"Spanish", "Año-Ñ7 ¡sí!", "Año-Ñ7 ¡sí!"},
        {"wide and combining", "序列号 Pe\xCC\x81rez", "序列号 Pe\xCC\x81rez"},
        {"escape sequence", "\x1b[2J", std::string(kBad) + "[2J"},
        {"window title", "\x1b]0;x\x07", std::string(kBad) + "]0;x" + kBad},
        {"one-letter CSI", std::string("\xC2\x9B") + "31m", std::string(kBad) + "31m"},
        {"line controls", "a\rb\nc\td\x7F",
         std::string("a") + kBad + "b" + kBad + "c" + kBad + "d" + kBad},
        {"escape spelt long", "\xC0\x9B", std::string(kBad) + kBad},
        {"surrogate", "\xED\xA0\x80", std::string(kBad) + kBad + kBad},
        {"past U+10FFFF", "\xF4\x90\x80\x80", std::string(kBad) + kBad + kBad + kBad},
        {"cut short", "ab\xE2\x82", std::string("ab") + kBad + kBad},
        {"bidi override", std::string("\xE2\x80\xAE") + "abc", std::string(kBad) + "abc"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PrintableText(c.text), c.printable) << c.name;
    }
}

// A combining accent adds no column and each of the Chinese letters adds two, so three of them
// measure 6 although they take 9 bytes.
TEST(TerminalText, WidthCountsColumnsNotBytes) {
    const struct {
        const char* text;
        std::size_t width;
    } cases[] = {
        {"", 0},
        {"verified", 8},
        {"ñandú ¿qué?", 11},
        {"Pe\xCC\x81rez", 5},  // e and a combining acute
        {"序列号", 6},
        {"\xF0\x9F\x99\x82", 2},  // an emoji
        {"\xE2\x80\xA6", 1},      // the ellipsis the table cuts with
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DisplayWidth(c.text), c.width) << c.text;
    }
}

// Text that fits comes back unchanged; otherwise the ellipsis takes one column of the width.
// "verify_failed" in 9 keeps 8 letters plus the ellipsis. A result may fall short: in 6 columns,
// two wide letters and the ellipsis fill 5, since a third letter would need 7. Width 0 leaves no
// room even for the ellipsis.
TEST(TerminalText, ShorteningKeepsWholeLettersWithinTheWidth) {
    const struct {
        const char* text;
        std::size_t width;
        std::string start;  // KeepStart
        std::string end;    // KeepEnd
    } cases[] = {
        {"verify_failed", 13, "verify_failed", "verify_failed"},
        {"verify_failed", 9, "verify_f…", "…y_failed"},
        {"ñandúñandú", 6, "ñandú…", "…ñandú"},
        {"序列号序列号", 6, "序列…", "…列号"},                       // no half of a wide letter
        {"Pe\xCC\x81re\xCC\x81z", 3, "Pe\xCC\x81…", "…e\xCC\x81z"},  // the accent stays with its e
        {"abc", 0, "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KeepStart(c.text, c.width), c.start) << c.text << " in " << c.width;
        EXPECT_EQ(KeepEnd(c.text, c.width), c.end) << c.text << " in " << c.width;
        // With true only the upper limit is checked. With false the width must be met exactly, so
        // the 5-column result above has to be filled up to 6.
        EXPECT_LE(DisplayWidth(Padded(c.text, c.width, true)), c.width);
        EXPECT_EQ(DisplayWidth(Padded(c.text, c.width, false)), c.width) << c.text;
    }
}

TEST(TerminalText, WrapsBetweenWordsAndInsideOnlyAWordTooLong) {
    const std::string note = "pulse Ctrl-C otra vez para detenerlos según el técnico";
    // "pulse Ctrl-C" is 12 columns, and a space plus "otra" would make 17, so the line breaks
    // there.
    const std::vector<std::string> lines = WrapText(note, 16);
    const std::vector<std::string> expected = {"pulse Ctrl-C", "otra vez para", "detenerlos según",
                                               "el técnico"};
    EXPECT_EQ(lines, expected);  // "detenerlos según" is 17 bytes and 16 columns

    // The long word starts on a fresh line instead of filling up the one with "a". It is cut every
    // 8 columns, and its 5-column remainder still takes the next word.
    const std::vector<std::string> broken = WrapText("a /dev/hidraw-muy-largo b", 8);
    const std::vector<std::string> pieces = {"a", "/dev/hid", "raw-muy-", "largo b"};
    EXPECT_EQ(broken, pieces);
}

// The variable counts only if all of it is a positive number: "100x" is refused whole, not read as
// 100. A terminal reporting 0 columns is treated as unknown.
TEST(TerminalColumnsTest, ColumnsVariableThenTheTerminalThen80) {
    const struct {
        std::optional<std::string> variable;
        std::optional<std::size_t> terminal;
        std::size_t columns;
    } cases[] = {
        {"132", 57, 132},
        {std::nullopt, 57, 57},
        {std::nullopt, std::nullopt, 80},
        {"", 57, 57},
        {"wide", 57, 57},
        {"0", 57, 57},
        {"-40", std::nullopt, 80},
        {"100x", 57, 57},
        {std::nullopt, 0, 80},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(OutputColumns(c.variable, c.terminal), c.columns)
            << c.variable.value_or("(unset)") << " / " << c.terminal.value_or(0);
    }
}

TEST(TerminalColumnsTest, ReadsTheTerminalsSizeAsItChanges) {
    test::PtyPair pty;
    ASSERT_TRUE(pty.Ok());
    std::FILE* terminal = std::fopen(pty.SlavePath().c_str(), "w");
    ASSERT_NE(terminal, nullptr);
    // Both sizes are read through the same open stream, so a width remembered from the first call
    // would fail the second round.
    for (const std::uint16_t columns : {std::uint16_t{57}, std::uint16_t{132}}) {
        winsize size{};
        size.ws_row = 24;
        size.ws_col = columns;
        // The size is set on the master side and read back through the slave, which share one
        // window size.
        ASSERT_EQ(ioctl(pty.Master(), TIOCSWINSZ, &size), 0);
        EXPECT_EQ(platform::TerminalColumns(terminal), std::optional<std::size_t>(columns));
    }
    (void)std::fclose(terminal);

    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    // A regular file yields no value rather than 80; that default comes from OutputColumns.
    EXPECT_EQ(platform::TerminalColumns(file), std::nullopt);
    (void)std::fclose(file);
}

}  // namespace
}  // namespace quillon::cli
