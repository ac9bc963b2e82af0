#pragma once

#include <string>

#include "cli/exit_codes.h"

namespace quillon::cli {

// Prints the verification range and CRC-16 of a HEX file's flash image.
ExitCode RunCrc(const std::string& path);

}  // namespace quillon::cli
