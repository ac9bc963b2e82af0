#include <windows.h>

#include <algorithm>

#include "platform/serial_port.h"
#include "records/system.h"

namespace quillon::records {
namespace {

std::string SystemText(const std::string& what, DWORD error) {
    return what + ": " + platform::SystemErrorText(static_cast<int>(error));
}

class WindowsLockedFile : public LockedFile {
  public:
    WindowsLockedFile(HANDLE file, std::string path) : m_file(file), m_path(std::move(path)) {}
    ~WindowsLockedFile() override { CloseHandle(m_file); }  // also lets go of the lock
    WindowsLockedFile(const WindowsLockedFile&) = delete;
    WindowsLockedFile& operator=(const WindowsLockedFile&) = delete;

    bool ReadAll(std::string* text, std::string* error) override {
        text->clear();
        if (!Seek(0, FILE_BEGIN, error)) {
            return false;
        }
        char block[65536];
        for (;;) {
            DWORD n = 0;
            if (!ReadFile(m_file, block, sizeof block, &n, nullptr)) {
                *error = SystemText("cannot read " + m_path, GetLastError());
                return false;
            }
            if (n == 0) {
                return true;
            }
            text->append(block, n);
        }
    }

    bool Append(std::string_view text, std::string* error) override {
        return Seek(0, FILE_END, error) && Write(text, error);
    }

    bool Replace(std::string_view text, std::string* error) override {
        if (!Seek(0, FILE_BEGIN, error)) {
            return false;
        }
        if (!SetEndOfFile(m_file)) {
            *error = SystemText("cannot write " + m_path, GetLastError());
            return false;
        }
        return Write(text, error);
    }

  private:
    bool Seek(LONGLONG to, DWORD from, std::string* error) {
        LARGE_INTEGER distance;
        distance.QuadPart = to;
        if (!SetFilePointerEx(m_file, distance, nullptr, from)) {
            *error = SystemText("cannot use " + m_path, GetLastError());
            return false;
        }
        return true;
    }

    // Written through to the disk: a full disk shows here, not later.
    bool Write(std::string_view text, std::string* error) {
        std::size_t done = 0;
        while (done < text.size()) {
            DWORD n = 0;
            const DWORD chunk =
                static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 1u << 20));
            if (!WriteFile(m_file, text.data() + done, chunk, &n, nullptr) || n == 0) {
                *error = SystemText("cannot write " + m_path, GetLastError());
                return false;
            }
            done += n;
        }
        if (!FlushFileBuffers(m_file)) {
            *error = SystemText("cannot write " + m_path, GetLastError());
            return false;
        }
        return true;
    }

    HANDLE m_file;
    std::string m_path;
};

}  // namespace

std::string HostName() {
    char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = sizeof name;
    if (!GetComputerNameA(name, &size) || size == 0) {
        return "unknown";
    }
    return std::string(name, size);
}

std::unique_ptr<LockedFile> OpenLockedFile(const std::string& path, bool create,
                                           std::string* error) {
    error->clear();
    HANDLE file =
        CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, create ? OPEN_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD failure = GetLastError();
        if (create || failure != ERROR_FILE_NOT_FOUND) {
            *error = SystemText("cannot open " + path, failure);
        }
        return nullptr;
    }
    // The whole file, however long it grows: waits while another process holds it.
    OVERLAPPED at = {};
    if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &at)) {
        *error = SystemText("cannot lock " + path, GetLastError());
        CloseHandle(file);
        return nullptr;
    }
    return std::make_unique<WindowsLockedFile>(file, path);
}

}  // namespace quillon::records
