#pragma once

#include <cstdio>

namespace quillon::platform {

// Whether the stream is a terminal (a progress bar is drawn only there).
bool IsTerminal(std::FILE* stream);

}  // namespace quillon::platform
