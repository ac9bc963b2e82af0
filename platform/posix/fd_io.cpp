/*
 * Writes to a descriptor until a deadline, and opens a device node under an exclusive lock.
 * WriteWithin tries the write first and calls poll only when nothing went out, with
 * MillisecondsLeft turning the one fixed deadline into the length of each wait. LockDeviceNode
 * stands apart and shares no state with them.
 */
#include "platform/posix/fd_io.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

namespace quillon::platform::posix {

int MillisecondsLeft(std::chrono::steady_clock::time_point deadline) {
    // With 0.3 ms left this gives 1, not 0, which WriteWithin would take for a time-out.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    return left > 0 ? static_cast<int>(left) : 0;
}

bool WriteWithin(int fd, const std::uint8_t* data, std::size_t count, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::size_t sent = 0;
    while (sent < count) {
        const ssize_t n = write(fd, data + sent, count - sent);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno != EAGAIN) {
            return false;
        }
        // The other side's input queue is full: its reader has fallen behind.
        pollfd p{fd, POLLOUT, 0};
        const int wait = MillisecondsLeft(deadline);
        if (wait == 0 || poll(&p, 1, wait) <= 0) {
            return false;
        }
    }
    return true;
}

int LockDeviceNode(const std::string& path, int* error) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        *error = errno;
        return -1;
    }
    // LOCK_NB makes a lock held elsewhere fail at once instead of blocking the caller.
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) {
            continue;
        }
        *error = errno == EWOULDBLOCK ? EBUSY : errno;
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace quillon::platform::posix
