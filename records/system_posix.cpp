#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/serial_port.h"
#include "records/system.h"

namespace quillon::records {
namespace {

std::string ErrnoText(const std::string& what, int error) {
    return what + ": " + platform::SystemErrorText(error);
}

class PosixLockedFile : public LockedFile {
  public:
    PosixLockedFile(int fd, std::string path) : m_fd(fd), m_path(std::move(path)) {}
    ~PosixLockedFile() override { (void)close(m_fd); }  // also lets go of the flock
    PosixLockedFile(const PosixLockedFile&) = delete;
    PosixLockedFile& operator=(const PosixLockedFile&) = delete;

    bool ReadAll(std::string* text, std::string* error) override {
        text->clear();
        char block[65536];
        off_t at = 0;
        for (;;) {
            const ssize_t n = pread(m_fd, block, sizeof block, at);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                *error = ErrnoText("cannot read " + m_path, errno);
                return false;
            }
            if (n == 0) {
                return true;
            }
            text->append(block, static_cast<std::size_t>(n));
            at += n;
        }
    }

    bool Append(std::string_view text, std::string* error) override {
        const off_t end = lseek(m_fd, 0, SEEK_END);
        if (end < 0) {
            *error = ErrnoText("cannot write " + m_path, errno);
            return false;
        }
        return WriteAt(end, text, error);
    }

    bool Replace(std::string_view text, std::string* error) override {
        if (ftruncate(m_fd, 0) != 0) {
            *error = ErrnoText("cannot write " + m_path, errno);
            return false;
        }
        return WriteAt(0, text, error);
    }

  private:
    // Written through to the disk: a full disk shows here, not later.
    bool WriteAt(off_t at, std::string_view text, std::string* error) {
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n =
                pwrite(m_fd, text.data() + done, text.size() - done, at + static_cast<off_t>(done));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                *error = ErrnoText("cannot write " + m_path, n < 0 ? errno : ENOSPC);
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        if (fdatasync(m_fd) != 0) {
            *error = ErrnoText("cannot write " + m_path, errno);
            return false;
        }
        return true;
    }

    int m_fd;
    std::string m_path;
};

}  // namespace

std::string HostName() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') {
        return "unknown";
    }
    return name;
}

std::unique_ptr<LockedFile> OpenLockedFile(const std::string& path, bool create,
                                           std::string* error) {
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0644);
    if (fd < 0) {
        *error = errno == ENOENT && !create ? "" : ErrnoText("cannot open " + path, errno);
        return nullptr;
    }
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            *error = ErrnoText("cannot lock " + path, errno);
            (void)close(fd);
            return nullptr;
        }
    }
    return std::make_unique<PosixLockedFile>(fd, path);
}

}  // namespace quillon::records
