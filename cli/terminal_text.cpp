#include "cli/terminal_text.h"

#include <algorithm>
#include <charconv>
#include <iterator>

#include "platform/terminal.h"
#include "platform/utf8.h"

namespace quillon::cli {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";     // U+2026, one column
constexpr std::size_t kDefaultColumns = 80;

struct Range {
    char32_t first;
    char32_t last;
};

// Marks drawn onto the letter before them: combining diacritics (a Spanish
// "é" may come as "e" and U+0301), zero-width spaces and joiners, variation
// selectors. The marks of scripts left out count a column each: a width
// counted too high only ends a line short, one counted too low wraps it.
constexpr Range kZeroWidth[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD},   {0x05BF, 0x05BF}, {0x05C1, 0x05C2},
    {0x05C4, 0x05C5}, {0x05C7, 0x05C7}, {0x0610, 0x061A},   {0x064B, 0x065F}, {0x0670, 0x0670},
    {0x06D6, 0x06DC}, {0x06DF, 0x06E4}, {0x06E7, 0x06E8},   {0x06EA, 0x06ED}, {0x1AB0, 0x1AFF},
    {0x1DC0, 0x1DFF}, {0x200B, 0x200D}, {0x2060, 0x2064},   {0x20D0, 0x20FF}, {0xFE00, 0xFE0F},
    {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}, {0xE0100, 0xE01EF},
};

// Two columns: East Asian wide and full-width characters, and the emoji
// shown as pictures. Generous where terminals differ, for the same reason.
constexpr Range kWide[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},
    {0x23F0, 0x23F0},   {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},
    {0x2648, 0x2653},   {0x267F, 0x267F},   {0x2693, 0x2693},   {0x26A1, 0x26A1},
    {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},   {0x26CE, 0x26CE},
    {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
    {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},
    {0x2728, 0x2728},   {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},
    {0x2757, 0x2757},   {0x2795, 0x2797},   {0x27B0, 0x27B0},   {0x27BF, 0x27BF},
    {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},   {0x2E80, 0x303E},
    {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},
    {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},
    {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x16FE0, 0x16FE4},
    {0x17000, 0x18AFF}, {0x1B000, 0x1B2FF}, {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF},
    {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F200, 0x1F202}, {0x1F210, 0x1F23B},
    {0x1F240, 0x1F248}, {0x1F250, 0x1F251}, {0x1F260, 0x1F265}, {0x1F300, 0x1F64F},
    {0x1F680, 0x1F6FF}, {0x1F7E0, 0x1F7EB}, {0x1F900, 0x1F9FF}, {0x1FA70, 0x1FAFF},
    {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

template <std::size_t N>
bool In(const Range (&ranges)[N], char32_t c) {
    return std::any_of(std::begin(ranges), std::end(ranges),
                       [c](const Range& range) { return range.first <= c && c <= range.last; });
}

// What a terminal acts on rather than shows: C0 and C1 controls (ESC and
// the one-byte CSI, U+009B, among them), DEL, the line and paragraph
// separators, and the marks that make a bidirectional terminal reorder
// what follows.
bool IsControl(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// The code point that starts at text[at], and its length in bytes; nothing
// for a byte that starts no well-formed sequence (an overlong form, a
// surrogate, a value past U+10FFFF, a sequence cut short), which counts as
// one byte.
std::optional<char32_t> Decode(std::string_view text, std::size_t at, std::size_t& length) {
    length = 1;
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) {
        return lead;
    }
    std::size_t count = 0;
    char32_t c = 0;
    char32_t least = 0;
    if ((lead & 0xE0) == 0xC0) {
        count = 2;
        c = lead & 0x1Fu;
        least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        count = 3;
        c = lead & 0x0Fu;
        least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        count = 4;
        c = lead & 0x07u;
        least = 0x10000;
    } else {
        return std::nullopt;
    }
    if (text.size() - at < count) {
        return std::nullopt;
    }
    for (std::size_t i = 1; i < count; ++i) {
        const auto next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xC0) != 0x80) {
            return std::nullopt;
        }
        c = (c << 6) | (next & 0x3Fu);
    }
    if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        return std::nullopt;
    }
    length = count;
    return c;
}

std::size_t Columns(char32_t c) {
    if (IsControl(c) || In(kZeroWidth, c)) {
        return 0;
    }
    return In(kWide, c) ? 2 : 1;
}

// A letter and the marks drawn onto it: what may not be cut apart.
struct Glyph {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t width = 0;
};

std::vector<Glyph> Glyphs(std::string_view text) {
    std::vector<Glyph> glyphs;
    std::size_t length = 0;
    for (std::size_t at = 0; at < text.size(); at += length) {
        const std::optional<char32_t> c = Decode(text, at, length);
        const std::size_t width = c ? Columns(*c) : 1;
        if (width == 0 && !glyphs.empty()) {
            glyphs.back().end = at + length;
        } else {
            glyphs.push_back({at, at + length, width});
        }
    }
    return glyphs;
}

// The bytes of the longest start of the text within `width` columns.
std::size_t StartWithin(std::string_view text, std::size_t width) {
    std::size_t used = 0;
    std::size_t end = 0;
    for (const Glyph& glyph : Glyphs(text)) {
        if (used + glyph.width > width) {
            break;
        }
        used += glyph.width;
        end = glyph.end;
    }
    return end;
}

}  // namespace

std::string PrintableText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t length = 0;
    for (std::size_t at = 0; at < text.size(); at += length) {
        const std::optional<char32_t> c = Decode(text, at, length);
        if (!c || IsControl(*c)) {
            out += kReplacement;
        } else {
            out += text.substr(at, length);
        }
    }
    return out;
}

std::size_t DisplayWidth(std::string_view text) {
    std::size_t width = 0;
    for (const Glyph& glyph : Glyphs(text)) {
        width += glyph.width;
    }
    return width;
}

std::string KeepStart(std::string_view text, std::size_t width) {
    if (DisplayWidth(text) <= width) {
        return std::string(text);
    }
    if (width == 0) {
        return {};
    }
    return std::string(text.substr(0, StartWithin(text, width - 1))) + std::string(kEllipsis);
}

std::string KeepEnd(std::string_view text, std::size_t width) {
    if (DisplayWidth(text) <= width) {
        return std::string(text);
    }
    if (width == 0) {
        return {};
    }
    const std::vector<Glyph> glyphs = Glyphs(text);
    std::size_t used = 0;
    std::size_t begin = text.size();
    for (auto glyph = glyphs.rbegin(); glyph != glyphs.rend(); ++glyph) {
        if (used + glyph->width > width - 1) {
            break;
        }
        used += glyph->width;
        begin = glyph->begin;
    }
    return std::string(kEllipsis) + std::string(text.substr(begin));
}

std::string Padded(std::string_view text, std::size_t width, bool right) {
    std::string fitted = KeepStart(text, width);
    const std::string pad(width - DisplayWidth(fitted), ' ');
    return right ? pad + fitted : fitted + pad;
}

std::vector<std::string> WrapText(std::string_view text, std::size_t width) {
    width = std::max<std::size_t>(width, 1);
    std::vector<std::string> lines;
    std::string line;
    std::size_t from = 0;
    while (from <= text.size()) {
        const std::size_t space = std::min(text.find(' ', from), text.size());
        const std::string_view word = text.substr(from, space - from);
        from = space + 1;
        if (word.empty()) {
            continue;
        }
        if (!line.empty() && DisplayWidth(line) + 1 + DisplayWidth(word) <= width) {
            line += ' ';
            line += word;
            continue;
        }
        if (!line.empty()) {
            lines.push_back(line);
        }
        line = word;
        while (DisplayWidth(line) > width) {
            // One glyph at the least, should it be wider than the line.
            const std::size_t cut = std::max(StartWithin(line, width), Glyphs(line).front().end);
            lines.push_back(line.substr(0, cut));
            line.erase(0, cut);
        }
    }
    if (!line.empty() || lines.empty()) {
        lines.push_back(line);
    }
    return lines;
}

std::size_t OutputColumns(const std::optional<std::string>& columnsVariable,
                          std::optional<std::size_t> terminalColumns) {
    if (columnsVariable) {
        const char* begin = columnsVariable->data();
        const char* end = begin + columnsVariable->size();
        std::size_t columns = 0;
        const auto [stop, error] = std::from_chars(begin, end, columns);
        if (error == std::errc() && stop == end && columns > 0) {
            return columns;
        }
    }
    if (terminalColumns && *terminalColumns > 0) {
        return *terminalColumns;
    }
    return kDefaultColumns;
}

std::size_t OutputColumns(std::FILE* stream) {
    return OutputColumns(platform::EnvironmentValue("COLUMNS"), platform::TerminalColumns(stream));
}

}  // namespace quillon::cli
