#pragma once
// Text laid out on a terminal, which counts columns, not bytes: "ñ" is two
// bytes and one column, "序" three bytes and two columns, and a combining
// accent none.

#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillon::cli {

// Text from outside (a device's serial number, a child's last line) fit to
// be shown: every control character, which could start an escape sequence
// or move the cursor, and every byte that is no UTF-8 become U+FFFD.
std::string PrintableText(std::string_view text);

// The columns printable text takes.
std::size_t DisplayWidth(std::string_view text);

// At most `width` columns of the text: what is cut becomes "…", at the end
// (KeepStart) or at the start (KeepEnd).
std::string KeepStart(std::string_view text, std::size_t width);
std::string KeepEnd(std::string_view text, std::size_t width);

// The text in `width` columns, right-aligned or left, or cut as KeepStart
// when it is wider.
std::string Padded(std::string_view text, std::size_t width, bool right);

// Lines of at most `width` columns, broken between words, and inside a word
// only when it alone is wider.
std::vector<std::string> WrapText(std::string_view text, std::size_t width);

// How wide a line may be on the terminal: COLUMNS when it is set to a
// number, else what the terminal says, else 80.
std::size_t OutputColumns(const std::optional<std::string>& columnsVariable,
                          std::optional<std::size_t> terminalColumns);
std::size_t OutputColumns(std::FILE* stream);

}  // namespace quillon::cli
