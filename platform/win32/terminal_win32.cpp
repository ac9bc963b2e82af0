#include <io.h>
#include <windows.h>

#include "platform/terminal.h"

namespace quillon::platform {

bool IsTerminal(std::FILE* stream) {
    // A console handle; under a pipe or a file this is false.
    return _isatty(_fileno(stream)) != 0;
}

bool EnableCursorControl(std::FILE* stream) {
    // Consoles take escapes only when asked (Windows 10 on).
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    DWORD mode = 0;
    return GetConsoleMode(handle, &mode) &&
           SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

std::optional<std::size_t> TerminalColumns(std::FILE* stream) {
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(handle, &info)) {
        return std::nullopt;
    }
    // The window, not the buffer: a buffer wider than its window scrolls
    // sideways, and what lies past the window's edge is not seen.
    const int columns = info.srWindow.Right - info.srWindow.Left + 1;
    if (columns <= 0) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(columns);
}

}  // namespace quillon::platform
