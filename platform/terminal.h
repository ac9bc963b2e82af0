#pragma once

#include <cstddef>
#include <cstdio>
#include <optional>

namespace quillon::platform {

// Whether the stream is a terminal (a progress bar is drawn only there).
bool IsTerminal(std::FILE* stream);

// Lets the terminal take cursor movements (ANSI escapes), for output
// redrawn in place; false when it cannot.
bool EnableCursorControl(std::FILE* stream);

// How many columns the terminal the stream writes to shows now (it may be
// resized at any time); nothing when it is no terminal or does not say.
std::optional<std::size_t> TerminalColumns(std::FILE* stream);

}  // namespace quillon::platform
