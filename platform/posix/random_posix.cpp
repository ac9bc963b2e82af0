// Random bytes from getrandom(2): no file to open, so it works in a chroot
// and with every descriptor in use.

#include <sys/random.h>

#include <cerrno>

#include "platform/random.h"

namespace quillon::platform {

bool SecureRandom(unsigned char* buffer, std::size_t size) {
    std::size_t filled = 0;
    while (filled < size) {
        // Blocks only until the pool is first seeded, early at boot.
        const ssize_t got = getrandom(buffer + filled, size - filled, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        filled += static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace quillon::platform
