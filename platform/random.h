#pragma once
// Bytes from the operating system's own random source, for secrets (a
// control token): std::random_device promises no such source everywhere
// (older mingw-w64 runtimes gave the same sequence every run).

#include <cstddef>

namespace quillon::platform {

// Fills `size` bytes; false when the system could not give them, and the
// buffer must then not be used.
bool SecureRandom(unsigned char* buffer, std::size_t size);

}  // namespace quillon::platform
