// Pinned copies on Linux: a sealed memfd for this process alone, a read-only
// file in a private folder for its children.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/pinned_file.h"

namespace quillon::platform {
namespace {

bool WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                errno = EIO;
            }
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

class PosixPinnedFile final : public PinnedFile {
  public:
    // Owns fd (or -1) and, when folder is not empty, the file at path and
    // the folder it stands in.
    PosixPinnedFile(std::string path, int fd, std::string folder)
        : m_path(std::move(path)), m_fd(fd), m_folder(std::move(folder)) {}

    ~PosixPinnedFile() override {
        if (m_fd >= 0) {
            close(m_fd);
        }
        if (!m_folder.empty()) {
            unlink(m_path.c_str());
            rmdir(m_folder.c_str());
        }
    }
    PosixPinnedFile(const PosixPinnedFile&) = delete;
    PosixPinnedFile& operator=(const PosixPinnedFile&) = delete;

    const std::string& Path() const override { return m_path; }

  private:
    std::string m_path;
    int m_fd;
    std::string m_folder;
};

std::unique_ptr<PinnedFile> PinInMemory(std::string_view bytes) {
    const int fd = memfd_create("quillon-pinned", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) {
        return nullptr;
    }
    // Once sealed, no one (root included, and this process too) can write,
    // grow or shrink it, nor lift the seals. The mode keeps others from even
    // opening it for writing through the path.
    const bool sealed =
        WriteAll(fd, bytes) && fchmod(fd, S_IRUSR) == 0 &&
        fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) == 0;
    if (!sealed) {
        close(fd);
        return nullptr;
    }
    // Without /proc (a sandbox, a container without it) the path names
    // nothing; it must name this very file.
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    const int check = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat opened {};
    struct stat pinned {};
    const bool same = check >= 0 && fstat(check, &opened) == 0 && fstat(fd, &pinned) == 0 &&
                      opened.st_dev == pinned.st_dev && opened.st_ino == pinned.st_ino &&
                      opened.st_size == static_cast<off_t>(bytes.size());
    if (check >= 0) {
        close(check);
    }
    if (!same) {
        close(fd);
        return nullptr;
    }
    return std::make_unique<PosixPinnedFile>(path, fd, std::string());
}

std::unique_ptr<PinnedFile> PinInFolder(std::string_view bytes, std::string* error) {
    const char* tmp = std::getenv("TMPDIR");
    std::string folder = tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
    while (folder.size() > 1 && folder.back() == '/') {
        folder.pop_back();
    }
    folder += "/quillon-pinned-XXXXXX";
    const auto fail = [error](const std::string& what) {
        if (error != nullptr) {
            *error = what + ": " + std::strerror(errno);
        }
        return nullptr;
    };
    // mkdtemp makes it 0700.
    if (mkdtemp(folder.data()) == nullptr) {
        return fail("cannot make a private folder " + folder);
    }
    const std::string path = folder + "/pinned";
    const int fd =
        open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) {
        const int reason = errno;
        rmdir(folder.c_str());
        errno = reason;
        return fail("cannot make " + path);
    }
    const bool written = WriteAll(fd, bytes) && fsync(fd) == 0 && fchmod(fd, S_IRUSR) == 0;
    const int reason = errno;
    close(fd);
    if (!written) {
        unlink(path.c_str());
        rmdir(folder.c_str());
        errno = reason;
        return fail("cannot write " + path);
    }
    return std::make_unique<PosixPinnedFile>(path, -1, folder);
}

}  // namespace

std::unique_ptr<PinnedFile> PinBytes(std::string_view bytes, PinScope scope, std::string* error) {
    if (scope == PinScope::PROCESS) {
        if (std::unique_ptr<PinnedFile> pinned = PinInMemory(bytes)) {
            return pinned;
        }
        // An older kernel, or no /proc: the children's form serves as well.
    }
    return PinInFolder(bytes, error);
}

}  // namespace quillon::platform
