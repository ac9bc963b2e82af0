#include <unistd.h>

#include "platform/terminal.h"

namespace quillon::platform {

bool IsTerminal(std::FILE* stream) {
    return isatty(fileno(stream)) == 1;
}

}  // namespace quillon::platform
