#pragma once
// The one place that says what each failure exits with; scripts rely on it.

namespace quillon::cli {

enum ExitCode : int {
    EXIT_OK = 0,
    EXIT_DEVICE_FAILED = 1,  // the device did not answer, or verification failed
    EXIT_BAD_INPUT = 2,      // a file, link or argument that cannot be used
};

}  // namespace quillon::cli
