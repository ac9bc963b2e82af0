#include <io.h>

#include "platform/terminal.h"

namespace quillon::platform {

bool IsTerminal(std::FILE* stream) {
    // A console handle; under a pipe or a file this is false.
    return _isatty(_fileno(stream)) != 0;
}

}  // namespace quillon::platform
