#pragma once
// Timed writes on a non-blocking descriptor, shared by the POSIX backings of
// the serial port and the pseudo-terminal.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace quillon::platform::posix {

// Whole milliseconds left until the deadline, rounded up; 0 once it has passed.
int MillisecondsLeft(std::chrono::steady_clock::time_point deadline);

// Writes all count bytes, waiting for room as needed; false on an error or
// when they have not all gone out within timeoutMs.
bool WriteWithin(int fd, const std::uint8_t* data, std::size_t count, int timeoutMs);

}  // namespace quillon::platform::posix
