// Serial ports on POSIX termios.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>

#include "platform/posix/fd_io.h"
#include "platform/serial_port.h"

namespace quillon::platform {
namespace {

using Clock = std::chrono::steady_clock;

bool SpeedFor(std::uint32_t baud, speed_t& speed) {
    struct Rate {
        std::uint32_t baud;
        speed_t speed;
    };
    static constexpr Rate kRates[] = {
        {1200, B1200},     {2400, B2400},     {4800, B4800},     {9600, B9600},
        {19200, B19200},   {38400, B38400},   {57600, B57600},   {115200, B115200},
        {230400, B230400}, {460800, B460800}, {921600, B921600},
    };
    for (const Rate& r : kRates) {
        if (r.baud == baud) {
            speed = r.speed;
            return true;
        }
    }
    return false;
}

}  // namespace

std::string SerialPortName(int index) {
    return "/dev/ttyS" + std::to_string(index);
}

std::string SystemErrorText(int systemError) {
    return std::strerror(systemError);
}

bool SerialPort::Fail(SerialFailure failure, int systemError) {
    m_failure = failure;
    m_systemError = systemError;
    return false;
}

bool SerialPort::Open(const std::string& path) {
    Close();
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        switch (error) {
            case ENOENT:
            case ENOTDIR:
            case ENXIO:  // a device node whose driver has no such unit
            case ENODEV:
                return Fail(SerialFailure::NO_SUCH_PORT, error);
            case EBUSY:  // TIOCEXCL set by another opener
                return Fail(SerialFailure::BUSY, error);
            case EACCES:
            case EPERM:
                return Fail(SerialFailure::PERMISSION_DENIED, error);
            case EISDIR:
                return Fail(SerialFailure::NOT_A_PORT, error);
            default:
                return Fail(SerialFailure::OTHER, error);
        }
    }
    // Two locks, since root passes TIOCEXCL: flock keeps out every program
    // that asks for it, TIOCEXCL every other opener that is not root. A file
    // that is not a terminal refuses TIOCEXCL; Configure then fails.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        close(fd);
        return Fail(error == EWOULDBLOCK ? SerialFailure::BUSY : SerialFailure::OTHER, error);
    }
    if (ioctl(fd, TIOCEXCL) != 0 && errno != ENOTTY) {
        const int error = errno;
        close(fd);
        return Fail(SerialFailure::OTHER, error);
    }
    m_fd = fd;
    m_failure = SerialFailure::NONE;
    m_systemError = 0;
    return true;
}

bool SerialPort::Configure(std::uint32_t baudRate) {
    termios t;
    std::memset(&t, 0, sizeof t);
    // The settings are changed, not replaced: CRTSCTS, CLOCAL and HUPCL stay
    // as the port had them, so they must be read first. Only a terminal has
    // them: a plain file or /dev/null answers ENOTTY.
    if (tcgetattr(m_fd, &t) != 0) {
        const int error = errno;
        return Fail(
            error == ENOTTY || error == EINVAL ? SerialFailure::NOT_A_PORT : SerialFailure::OTHER,
            error);
    }

    speed_t speed;
    if (!SpeedFor(baudRate, speed)) {
        return Fail(SerialFailure::SETTINGS, EINVAL);
    }
    if (cfsetispeed(&t, speed) != 0 || cfsetospeed(&t, speed) != 0) {
        return Fail(SerialFailure::SETTINGS, errno);
    }
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB);
    t.c_cflag |= CS8 | CREAD;
    // Raw bytes: no parity checking, and none of the line discipline's
    // translations, echo, signals or line editing. Software flow control goes
    // too: the frames carry 0x11 and 0x13 as data. CRTSCTS, CLOCAL and HUPCL
    // stay as the port had them.
    t.c_iflag &= ~static_cast<tcflag_t>(INPCK | ISTRIP | IGNBRK | BRKINT | PARMRK | INLCR | IGNCR |
                                        ICRNL | IXON | IXOFF | IXANY);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ECHOK | ECHONL | ISIG | IEXTEN);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (tcsetattr(m_fd, TCSANOW, &t) != 0) {
        return Fail(SerialFailure::SETTINGS, errno);
    }
    m_quiet = SerialQuietInterval(baudRate);
    // RTS on while the port is open. A pseudo-terminal has no modem lines
    // and refuses (ENOTTY or EINVAL); that is no reason to fail.
    int rts = TIOCM_RTS;
    ioctl(m_fd, TIOCMBIS, &rts);
    return true;
}

bool SerialPort::IsOpen() const {
    return m_fd >= 0;
}

void SerialPort::Close() {
    if (m_fd >= 0) {
        ioctl(m_fd, TIOCNXCL);
        close(m_fd);  // also releases the flock
        m_fd = -1;
    }
}

bool SerialPort::Write(const std::uint8_t* data, std::size_t count, int timeoutMs) {
    return m_fd >= 0 && posix::WriteWithin(m_fd, data, count, timeoutMs);
}

std::size_t SerialPort::Read(std::uint8_t* buffer, std::size_t capacity, int waitMs) {
    if (m_fd < 0) {
        return 0;
    }
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(waitMs);
    std::size_t got = 0;
    while (got < capacity) {
        const ssize_t n = read(m_fd, buffer + got, capacity - got);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n == 0 || errno != EAGAIN) {
            break;  // hang-up or error: hand up what came, don't spin on it
        }
        // VMIN and VTIME count in tenths of a second, far too coarse for the
        // quiet interval; ppoll takes it to the nanosecond.
        const Clock::time_point now = Clock::now();
        const Clock::time_point until = got > 0 ? std::min(deadline, now + m_quiet) : deadline;
        if (until <= now) {
            break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - now);
        const timespec wait{static_cast<time_t>(left.count() / 1'000'000'000),
                            static_cast<long>(left.count() % 1'000'000'000)};
        pollfd p{m_fd, POLLIN, 0};
        const int ready = ppoll(&p, 1, &wait, nullptr);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            break;
        }
    }
    return got;
}

}  // namespace quillon::platform
