#pragma once
// Timed writes on a non-blocking descriptor, shared by the POSIX backings of
// the serial port and the pseudo-terminal; the lock that keeps a device node
// to one process.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace quillon::platform::posix {

// Whole milliseconds left until the deadline, rounded up; 0 once it has passed.
int MillisecondsLeft(std::chrono::steady_clock::time_point deadline);

// Writes all count bytes, waiting for room as needed; false on an error or
// when they have not all gone out within timeoutMs.
bool WriteWithin(int fd, const std::uint8_t* data, std::size_t count, int timeoutMs);

// Opens the node for reading alone and takes an exclusive flock on it: the
// returned descriptor holds the lock until it is closed (it is closed on
// exec, so no child keeps it). -1 with an errno value in *error when it
// cannot be opened, EBUSY when another open of it holds the lock. The lock
// binds only those who take it: quillon processes, not other programs.
int LockDeviceNode(const std::string& path, int* error);

}  // namespace quillon::platform::posix
