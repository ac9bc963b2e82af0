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

}  // namespace quillon::platform
