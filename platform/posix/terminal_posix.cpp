#include <unistd.h>

#include "platform/terminal.h"

namespace quillon::platform {

bool IsTerminal(std::FILE* stream) {
    return isatty(fileno(stream)) == 1;
}

bool EnableCursorControl(std::FILE* stream) {
    return IsTerminal(stream);
}

}  // namespace quillon::platform
