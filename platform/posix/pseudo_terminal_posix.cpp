// Pseudo-terminals on POSIX (Unix 98 ptys).

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "platform/posix/fd_io.h"
#include "platform/pseudo_terminal.h"

namespace quillon::platform {
namespace {

using Clock = std::chrono::steady_clock;

// cfmakeraw, spelled out: it is not POSIX. On Linux the settings of a master
// descriptor are the slave's, which is what has to be raw.
bool MakeRaw(int fd) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) {
        return false;
    }
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                        IXON | IXOFF | IXANY | INPCK);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    t.c_cflag |= CS8 | CREAD;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    return tcsetattr(fd, TCSANOW, &t) == 0;
}

// ptsname_r, not ptsname: ptsname hands every caller one static buffer, and
// pairs are opened from more than one thread (the simulator's, the tests').
bool SlaveName(int fd, std::string& path) {
    char name[64];
    const int failure = ptsname_r(fd, name, sizeof name);
    if (failure != 0) {
        errno = failure;
        return false;
    }
    path = name;
    return true;
}

}  // namespace

bool PseudoTerminal::Open(int* error) {
    Close();
    const int fd = posix_openpt(O_RDWR | O_NOCTTY);
    std::string name;
    if (fd < 0 || grantpt(fd) != 0 || unlockpt(fd) != 0 || !SlaveName(fd, name) ||
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0 ||
        fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 || !MakeRaw(fd)) {
        if (error != nullptr) {
            *error = errno;
        }
        if (fd >= 0) {
            close(fd);
        }
        return false;
    }
    m_fd = fd;
    m_slavePath = std::move(name);
    return true;
}

void PseudoTerminal::Close() {
    if (m_fd >= 0) {
        close(m_fd);
        m_fd = -1;
        m_slavePath.clear();
    }
}

std::size_t PseudoTerminal::Read(std::uint8_t* buffer, std::size_t capacity, int waitMs) {
    if (m_fd < 0) {
        return 0;
    }
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        const ssize_t n = read(m_fd, buffer, capacity);
        if (n > 0) {
            return static_cast<std::size_t>(n);
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno == EAGAIN) {
            pollfd p{m_fd, POLLIN, 0};
            const int wait = posix::MillisecondsLeft(deadline);
            const int ready = wait == 0 ? 0 : poll(&p, 1, wait);
            // A hang-up with no data pending: read would fail at once again.
            if (ready > 0 && (p.revents & POLLIN) != 0) {
                continue;
            }
            if (ready <= 0 || (p.revents & POLLHUP) == 0) {
                return 0;
            }
        }
        // Once the last holder of the slave closes it, Linux fails every read
        // of the master with EIO and poll reports a hang-up at once, until
        // someone opens the slave again; the pair is still good for that
        // next opener, so the wait is slept rather than spun.
        std::this_thread::sleep_until(deadline);
        return 0;
    }
}

bool PseudoTerminal::Write(const std::uint8_t* data, std::size_t count, int timeoutMs) {
    return m_fd >= 0 && posix::WriteWithin(m_fd, data, count, timeoutMs);
}

}  // namespace quillon::platform
