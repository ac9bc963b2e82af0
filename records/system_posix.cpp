/*
 * Carries out the host name, state folder, spool file and socket waits with POSIX calls. Files are
 * opened through one helper that refuses a link and retries after a signal; the descriptor then
 * sits in an Fd, which closes it on return unless LockFile hands it to the lock object. Failures
 * come back as false, null or an empty string, with the reason in *error. AppendToFile and
 * ReplaceWholeFile take no lock themselves: the caller gets one from LockFile first and keeps it
 * until they return.
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <utility>

#include "platform/serial_port.h"
#include "records/system.h"

namespace quillon::records {
namespace {

std::string ErrnoText(const std::string& what, int error) {
    return what + ": " + platform::SystemErrorText(error);
}

// Closed when it goes.
class Fd {
  public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() {
        if (m_fd >= 0) {
            (void)close(m_fd);
        }
    }
    // Leaves -1 in the source, so that only one of the two closes the descriptor.
    Fd(Fd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int operator*() const { return m_fd; }
    bool Valid() const { return m_fd >= 0; }
    // Gives the descriptor up unclosed; whoever takes it must close it.
    int Release() { return std::exchange(m_fd, -1); }

  private:
    int m_fd;
};

// Not through a link, and the reason said as such: open's own ELOOP reads
// "Too many levels of symbolic links".
Fd OpenNoFollow(const std::string& path, int flags, std::string* error) {
    for (;;) {
        // O_CLOEXEC matters most for the lock: a descriptor inherited by an exec'd program would
        // keep the flock held after this process let go. The mode 0600 counts only when the file
        // is made here.
        Fd fd(open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.Valid() || errno != EINTR) {
            // A missing file opened without O_CREAT leaves *error untouched, which is how
            // ReadWholeFile tells "not there" from a failure. With O_CREAT, ENOENT means a missing
            // folder and is reported.
            if (!fd.Valid() && errno == ELOOP) {
                *error = "cannot open " + path + ": it is a symbolic link, which is refused";
            } else if (!fd.Valid() && !(errno == ENOENT && (flags & O_CREAT) == 0)) {
                *error = ErrnoText("cannot open " + path, errno);
            }
            return fd;
        }
    }
}

bool WriteAll(int fd, std::string_view text, const std::string& path, std::string* error) {
    std::size_t done = 0;
    // write may take less than it was given: of 100 bytes with 60 taken, the next round offers the
    // 40 left, from offset 60. Empty text succeeds without a write.
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A write of 0 bytes sets no errno, so it is reported as a full disk; going on instead
        // could loop for ever.
        if (n <= 0) {
            *error = ErrnoText("cannot write " + path, n < 0 ? errno : ENOSPC);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool Sync(int fd, const std::string& path, std::string* error) {
    if (fsync(fd) != 0) {
        *error = ErrnoText("cannot write " + path, errno);
        return false;
    }
    return true;
}

// Owns the descriptor that holds the flock. A copy would close the same number twice, perhaps
// hitting a file opened in between.
class PosixFileLock : public FileLock {
  public:
    explicit PosixFileLock(int fd) : m_fd(fd) {}
    ~PosixFileLock() override { (void)close(m_fd); }  // also lets go of the flock
    PosixFileLock(const PosixFileLock&) = delete;
    PosixFileLock& operator=(const PosixFileLock&) = delete;

  private:
    int m_fd;
};

}  // namespace

std::string HostName() {
    char name[256] = {};
    // One byte less than the array is offered, so the last stays zero: gethostname need not
    // terminate a name it had to cut.
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') {
        return "unknown";
    }
    return name;
}

std::string UserStateFolder(std::string* error) {
    // An XDG variable that is not an absolute path is to be ignored.
    if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && state[0] == '/') {
        return std::string(state) + "/quillon";
    }
    // Reached also when XDG_STATE_HOME is empty or relative. HOME=/home/u gives
    // /home/u/.local/state/quillon.
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
        return std::string(home) + "/.local/state/quillon";
    }
    *error = "neither XDG_STATE_HOME nor HOME is set, so there is no folder for the spool";
    return "";
}

bool MakePrivateFolder(const std::string& path, std::string* error) {
    struct stat status {};
    // lstat, not stat, which would report the link's target and hide the link.
    if (lstat(path.c_str(), &status) == 0) {
        if (S_ISLNK(status.st_mode)) {
            *error = "cannot use the folder " + path + ": it is a symbolic link, which is refused";
            return false;
        }
        if (!S_ISDIR(status.st_mode)) {
            *error = "cannot use the folder " + path + ": it is no folder";
            return false;
        }
        return true;
    }
    const std::filesystem::path folder(path);
    // Ends the recursion: the root is its own parent, and a bare relative name has an empty one.
    if (folder.has_parent_path() && folder.parent_path() != folder &&
        !folder.parent_path().empty()) {
        std::error_code ignored;
        // With only /home/u present, the calls climb from quillon over state to .local, then make
        // the three from the top down. exists follows links, so a parent that links to a real
        // folder is accepted.
        if (!std::filesystem::exists(folder.parent_path(), ignored) &&
            !MakePrivateFolder(folder.parent_path().string(), error)) {
            return false;
        }
    }
    // EEXIST counts as success, since another process may have made the folder after the lstat
    // above.
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = ErrnoText("cannot make the folder " + path, errno);
        return false;
    }
    return true;
}

std::unique_ptr<FileLock> LockFile(const std::string& path, std::string* error) {
    Fd fd = OpenNoFollow(path, O_RDWR | O_CREAT, error);
    if (!fd.Valid()) {
        return nullptr;
    }
    // Blocks until the other holders let go; a signal only restarts the wait. The flock is
    // advisory: it keeps out only those who also call LockFile.
    while (flock(*fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            *error = ErrnoText("cannot lock " + path, errno);
            return nullptr;
        }
    }
    return std::make_unique<PosixFileLock>(fd.Release());
}

bool AppendToFile(const std::string& path, std::string_view text, std::string* error) {
    const Fd fd = OpenNoFollow(path, O_WRONLY | O_APPEND | O_CREAT, error);
    if (!fd.Valid()) {
        return false;
    }
    struct stat before {};
    // The length to go back to, valid only under the caller's lock. With 500 bytes before and 30
    // of 80 written, the file is cut from 530 to 500.
    if (fstat(*fd, &before) != 0) {
        *error = ErrnoText("cannot write " + path, errno);
        return false;
    }
    // Under the spool's lock no other line can come between two writes of
    // this one; a line cut short is cut away.
    if (!WriteAll(*fd, text, path, error)) {
        if (S_ISREG(before.st_mode)) {
            (void)!ftruncate(*fd, before.st_size);
        }
        return false;
    }
    return Sync(*fd, path, error);
}

bool ReadWholeFile(const std::string& path, std::string* text, std::string* error) {
    text->clear();
    error->clear();
    const Fd fd = OpenNoFollow(path, O_RDONLY, error);
    if (!fd.Valid()) {
        return false;
    }
    char block[65536];
    for (;;) {
        const ssize_t n = read(*fd, block, sizeof block);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            *error = ErrnoText("cannot read " + path, errno);
            return false;
        }
        if (n == 0) {
            // End of file; an empty file gives true with empty text.
            return true;
        }
        text->append(block, static_cast<std::size_t>(n));
    }
}

bool ReplaceWholeFile(const std::string& path, const std::string& temporary, std::string_view text,
                      std::string* error) {
    // Left by a compaction that was killed: never the spool, and never
    // written through, should a link stand there now.
    if (unlink(temporary.c_str()) != 0 && errno != ENOENT) {
        *error = ErrnoText("cannot remove " + temporary, errno);
        return false;
    }
    {
        // O_EXCL makes the open fail if anything has taken the name since the unlink. The block
        // closes the descriptor before the rename.
        const Fd fd = OpenNoFollow(temporary, O_WRONLY | O_CREAT | O_EXCL, error);
        if (!fd.Valid() || !WriteAll(*fd, text, temporary, error) || !Sync(*fd, temporary, error)) {
            (void)unlink(temporary.c_str());
            return false;
        }
    }
    // Swaps the name in one step, which works only within one file system, so `temporary` must lie
    // on the same one as `path`.
    if (rename(temporary.c_str(), path.c_str()) != 0) {
        *error = ErrnoText("cannot replace " + path, errno);
        (void)unlink(temporary.c_str());
        return false;
    }
    std::string folder = std::filesystem::path(path).parent_path().string();
    const Fd directory(
        open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Some file systems cannot sync a folder and answer EINVAL, which is let pass. The new file is
    // already in place here, so false means only that the rename may not outlast a crash.
    if (directory.Valid() && fsync(*directory) != 0 && errno != EINVAL) {
        *error = ErrnoText("cannot write the folder of " + path, errno);
        return false;
    }
    return true;
}

bool WaitForSocket(int socket, SocketWait wait, int timeoutMs) {
    pollfd fd{socket, static_cast<short>(wait == SocketWait::READ ? POLLIN : POLLOUT), 0};
    const int ready = poll(&fd, 1, timeoutMs);
    // poll reports errors and hang-ups whichever event was asked for, so a broken connection
    // counts as ready.
    return ready > 0 || (ready < 0 && errno != EINTR);
}

}  // namespace quillon::records
