/*
 * Carries out the same functions with Win32 calls, widening the narrow path strings for each one.
 * Files are opened through one helper that refuses links, and a Handle closes them on return
 * unless LockFile passes the handle on to the lock object. Failures come back as false, null or an
 * empty string, with the reason in *error. As on POSIX, AppendToFile and ReplaceWholeFile count on
 * the caller to hold the lock from LockFile for the whole call.
 */
#include <winsock2.h>
// After <winsock2.h>, which must come first.
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "platform/serial_port.h"
#include "platform/win32/utf16.h"
#include "records/system.h"

namespace quillon::records {
namespace {

std::string SystemText(const std::string& what, DWORD error) {
    return what + ": " + platform::SystemErrorText(static_cast<int>(error));
}

// Closed when it goes.
class Handle {
  public:
    explicit Handle(HANDLE handle) : m_handle(handle) {}
    ~Handle() {
        if (Valid()) {
            CloseHandle(m_handle);
        }
    }
    // Empties the source, so that only one of the two closes the handle.
    Handle(Handle&& other) noexcept : m_handle(other.Release()) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE operator*() const { return m_handle; }
    // CreateFileW reports failure with INVALID_HANDLE_VALUE, not null, so that value stands for
    // "none" throughout.
    bool Valid() const { return m_handle != INVALID_HANDLE_VALUE; }
    HANDLE Release() {
        HANDLE handle = m_handle;
        m_handle = INVALID_HANDLE_VALUE;
        return handle;
    }

  private:
    HANDLE m_handle;
};

// The link itself is opened, never its target, and then refused.
Handle OpenNoFollow(const std::string& path, DWORD access, DWORD disposition, std::string* error) {
    // Sharing is wide open because a second process must be able to open the lock file while the
    // first holds it; otherwise it would get a sharing violation here instead of waiting in
    // LockFileEx. The null security attributes keep the handle from child processes and let a new
    // file inherit its folder's rights.
    Handle file(CreateFileW(platform::Widen(path).c_str(), access,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                            nullptr));
    if (!file.Valid()) {
        const DWORD failure = GetLastError();
        // Only a missing file that was to be opened, not made, stays silent, for ReadWholeFile to
        // tell apart. A missing folder gives ERROR_PATH_NOT_FOUND and is reported.
        if (!(failure == ERROR_FILE_NOT_FOUND && disposition == OPEN_EXISTING)) {
            *error = SystemText("cannot open " + path, failure);
        }
        return file;
    }
    BY_HANDLE_FILE_INFORMATION information = {};
    if (GetFileInformationByHandle(*file, &information) &&
        (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        *error = "cannot open " + path + ": it is a symbolic link, which is refused";
        // `file` closes the link's handle on the way out; the caller sees the same invalid handle
        // as after a failed open.
        return Handle(INVALID_HANDLE_VALUE);
    }
    return file;
}

bool WriteAll(HANDLE file, std::string_view text, const std::string& path, std::string* error) {
    std::size_t done = 0;
    while (done < text.size()) {
        DWORD n = 0;
        // WriteFile takes a 32-bit count, so a long text goes out in pieces of at most 1 MiB: 2.5
        // MiB takes writes of 1, 1 and 0.5 MiB.
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 1u << 20));
        if (!WriteFile(file, text.data() + done, chunk, &n, nullptr) || n == 0) {
            *error = SystemText("cannot write " + path, GetLastError());
            return false;
        }
        done += n;
    }
    // The flush belongs to this function, so ReplaceWholeFile has the temporary's content on disk
    // before it moves the file into place.
    if (!FlushFileBuffers(file)) {
        *error = SystemText("cannot write " + path, GetLastError());
        return false;
    }
    return true;
}

// Owns the handle that holds the lock; a copy would close it twice.
class WindowsFileLock : public FileLock {
  public:
    explicit WindowsFileLock(HANDLE file) : m_file(file) {}
    ~WindowsFileLock() override { CloseHandle(m_file); }  // also lets go of the lock
    WindowsFileLock(const WindowsFileLock&) = delete;
    WindowsFileLock& operator=(const WindowsFileLock&) = delete;

  private:
    HANDLE m_file;
};

}  // namespace

std::string HostName() {
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    // `size` goes in as the room with the terminator and comes back as the length without it, so
    // exactly that many characters are narrowed.
    if (!GetComputerNameW(name, &size) || size == 0) {
        return "unknown";
    }
    return platform::Narrow(std::wstring(name, size));
}

std::string UserStateFolder(std::string* error) {
    // Read as wide text, so that a user name outside the ANSI code page survives.
    const wchar_t* local = _wgetenv(L"LOCALAPPDATA");
    if (local == nullptr || *local == L'\0') {
        *error = "LOCALAPPDATA is not set, so there is no folder for the spool";
        return "";
    }
    return platform::Narrow(std::wstring(local) + L"\\Quillon");
}

bool MakePrivateFolder(const std::string& path, std::string* error) {
    // A folder made under the user's profile inherits its owner-only rights.
    const DWORD attributes = GetFileAttributesW(platform::Widen(path).c_str());
    // The attributes are those of a link itself, not of its target. A failed query is taken as
    // "not there", and any real obstacle is then reported by the creation below.
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            *error = "cannot use the folder " + path + ": it is a symbolic link, which is refused";
            return false;
        }
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            *error = "cannot use the folder " + path + ": it is no folder";
            return false;
        }
        return true;
    }
    std::error_code failure;
    // Makes the missing parents too, and reports no failure when another process has made the
    // folder in the meantime.
    std::filesystem::create_directories(std::filesystem::path(platform::Widen(path)), failure);
    if (failure) {
        *error = "cannot make the folder " + path + ": " + failure.message();
        return false;
    }
    return true;
}

std::unique_ptr<FileLock> LockFile(const std::string& path, std::string* error) {
    Handle file = OpenNoFollow(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, error);
    if (!file.Valid()) {
        return nullptr;
    }
    // The whole file, however long: waits while another process holds it.
    OVERLAPPED at = {};
    // Without LOCKFILE_FAIL_IMMEDIATELY the call waits. The range starts at offset 0 and may reach
    // past the end, so an empty lock file can be locked as well.
    if (!LockFileEx(*file, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &at)) {
        *error = SystemText("cannot lock " + path, GetLastError());
        return nullptr;
    }
    // From here the lock object closes the handle; until now a failure left that to `file`.
    return std::make_unique<WindowsFileLock>(file.Release());
}

bool AppendToFile(const std::string& path, std::string_view text, std::string* error) {
    // Append-only access: every write goes to the end, whoever wrote last.
    const Handle file = OpenNoFollow(path, FILE_APPEND_DATA | GENERIC_READ, OPEN_ALWAYS, error);
    if (!file.Valid()) {
        return false;
    }
    LARGE_INTEGER before = {};
    if (!GetFileSizeEx(*file, &before)) {
        *error = SystemText("cannot write " + path, GetLastError());
        return false;
    }
    DWORD n = 0;
    // One call rather than WriteAll's pieces, so that the text arrives as a single append. A short
    // count is a failure like any other.
    if (!WriteFile(*file, text.data(), static_cast<DWORD>(text.size()), &n, nullptr) ||
        n != text.size()) {
        // Taken before the calls below can overwrite it. A short write may leave no error code,
        // and is then reported as a full disk.
        const DWORD failure = GetLastError();
        FILE_END_OF_FILE_INFO end = {};
        end.EndOfFile = before;
        (void)SetFileInformationByHandle(*file, FileEndOfFileInfo, &end, sizeof end);
        *error = SystemText("cannot write " + path, failure != 0 ? failure : ERROR_DISK_FULL);
        return false;
    }
    if (!FlushFileBuffers(*file)) {
        *error = SystemText("cannot write " + path, GetLastError());
        return false;
    }
    return true;
}

bool ReadWholeFile(const std::string& path, std::string* text, std::string* error) {
    // Cleared first, so that a missing file leaves both strings empty and an old message is not
    // mistaken for a new failure.
    text->clear();
    error->clear();
    const Handle file = OpenNoFollow(path, GENERIC_READ, OPEN_EXISTING, error);
    if (!file.Valid()) {
        return false;
    }
    char block[65536];
    for (;;) {
        DWORD n = 0;
        // A failure after some blocks leaves the part already read in *text, so the result must be
        // checked before the text is used.
        if (!ReadFile(*file, block, sizeof block, &n, nullptr)) {
            *error = SystemText("cannot read " + path, GetLastError());
            return false;
        }
        // At the end of the file ReadFile succeeds with 0 bytes; an empty file thus gives true.
        if (n == 0) {
            return true;
        }
        text->append(block, n);
    }
}

bool ReplaceWholeFile(const std::string& path, const std::string& temporary, std::string_view text,
                      std::string* error) {
    // Left by a compaction that was killed: never the spool.
    if (!DeleteFileW(platform::Widen(temporary).c_str()) &&
        GetLastError() != ERROR_FILE_NOT_FOUND) {
        *error = SystemText("cannot remove " + temporary, GetLastError());
        return false;
    }
    {
        // CREATE_NEW fails if anything has taken the name since the deletion, so the text goes
        // only into a file made here. The block closes the handle before the move.
        const Handle file = OpenNoFollow(temporary, GENERIC_WRITE, CREATE_NEW, error);
        if (!file.Valid() || !WriteAll(*file, text, temporary, error)) {
            // Works while `file` is still open because OpenNoFollow shares deletion.
            DeleteFileW(platform::Widen(temporary).c_str());
            return false;
        }
    }
    // Without MOVEFILE_COPY_ALLOWED a move to another volume fails instead of turning into a copy,
    // so `temporary` must be on the volume of `path`. MOVEFILE_WRITE_THROUGH returns only once the
    // move is on disk, in place of the folder sync on POSIX.
    if (!MoveFileExW(platform::Widen(temporary).c_str(), platform::Widen(path).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        *error = SystemText("cannot replace " + path, GetLastError());
        DeleteFileW(platform::Widen(temporary).c_str());
        return false;
    }
    return true;
}

bool WaitForSocket(int socket, SocketWait wait, int timeoutMs) {
    // select, not WSAPoll: WSAPoll did not tell a failed connect on Windows
    // before 10 2004, and libpq's socket is the only one.
    fd_set set;
    FD_ZERO(&set);
    // An fd_set on Windows is a list of sockets, not a bit mask, so a large socket value is no
    // trouble.
    FD_SET(static_cast<SOCKET>(socket), &set);
    // Whole seconds, and the rest in microseconds: 2500 ms becomes 2 and 500000.
    timeval wait_time{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    // A failed connect shows in the exception set.
    fd_set failed = set;
    const int ready = select(0, wait == SocketWait::READ ? &set : nullptr,
                             wait == SocketWait::WRITE ? &set : nullptr, &failed, &wait_time);
    // Only 0 means that the time passed. SOCKET_ERROR is -1 and counts as ready, as does a socket
    // in the exception set, so that the connection's next call finds the error.
    return ready != 0;
}

}  // namespace quillon::records
