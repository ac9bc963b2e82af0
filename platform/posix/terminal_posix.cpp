#include <sys/ioctl.h>
#include <unistd.h>

#include "platform/terminal.h"

namespace quillon::platform {

bool IsTerminal(std::FILE* stream) {
    return isatty(fileno(stream)) == 1;
}

bool EnableCursorControl(std::FILE* stream) {
    return IsTerminal(stream);
}

std::optional<std::size_t> TerminalColumns(std::FILE* stream) {
    winsize size{};
    // A pseudo-terminal whose master never set a size says 0.
    if (ioctl(fileno(stream), TIOCGWINSZ, &size) != 0 || size.ws_col == 0) {
        return std::nullopt;
    }
    return size.ws_col;
}

}  // namespace quillon::platform
