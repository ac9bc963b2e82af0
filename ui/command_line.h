#pragma once
// The window program's command line, read before any window exists.

#include <optional>
#include <ostream>

#include "links/link_uri.h"

namespace quillon {

struct CommandLine {
    // Set when the program ends here: 0 after --help or --version, 2 for
    // arguments that cannot be used (the reason already on `err`).
    std::optional<int> exitCode;
    // The link Connect opens; none means the window's own USB HID default.
    std::optional<LinkTarget> link;
    // --lang or QUILLON_LANG named the language, which is now set; false: the
    // window speaks the one the operator last chose in its menu.
    bool languageAsked = false;
};

CommandLine ParseCommandLine(int argc, const char* const* argv, std::ostream& out,
                             std::ostream& err);

}  // namespace quillon
