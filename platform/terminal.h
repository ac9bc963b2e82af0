#pragma once

#include <cstdio>

namespace quillon::platform {

// Whether the stream is a terminal (a progress bar is drawn only there).
bool IsTerminal(std::FILE* stream);

// Lets the terminal take cursor movements (ANSI escapes), for output
// redrawn in place; false when it cannot.
bool EnableCursorControl(std::FILE* stream);

}  // namespace quillon::platform
