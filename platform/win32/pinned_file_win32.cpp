// Pinned copies on Windows: a file in a folder of its own under the user's
// temporary folder, held open with read sharing only.

#include <windows.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/pinned_file.h"
#include "platform/serial_port.h"
#include "platform/win32/utf16.h"

namespace quillon::platform {
namespace {

// The user's temporary folder, with its trailing backslash.
std::wstring TemporaryFolder() {
    std::wstring folder(MAX_PATH + 1, L'\0');
    const DWORD length = GetTempPathW(static_cast<DWORD>(folder.size()), folder.data());
    if (length == 0 || length > folder.size()) {
        return {};
    }
    folder.resize(length);
    return folder;
}

class Win32PinnedFile final : public PinnedFile {
  public:
    // Owns the handle, the file and its folder.
    Win32PinnedFile(HANDLE held, std::wstring file, std::wstring folder)
        : m_held(held),
          m_file(std::move(file)),
          m_folder(std::move(folder)),
          m_path(Narrow(m_file)) {}

    ~Win32PinnedFile() override {
        CloseHandle(m_held);
        DeleteFileW(m_file.c_str());
        RemoveDirectoryW(m_folder.c_str());
    }
    Win32PinnedFile(const Win32PinnedFile&) = delete;
    Win32PinnedFile& operator=(const Win32PinnedFile&) = delete;

    const std::string& Path() const override { return m_path; }

  private:
    HANDLE m_held;
    std::wstring m_file;
    std::wstring m_folder;
    std::string m_path;
};

bool WriteAll(HANDLE file, std::string_view bytes) {
    while (!bytes.empty()) {
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
        DWORD wrote = 0;
        if (!WriteFile(file, bytes.data(), want, &wrote, nullptr) || wrote == 0) {
            return false;
        }
        bytes.remove_prefix(wrote);
    }
    return true;
}

bool ReadsBack(HANDLE file, std::string_view bytes) {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file, &size) || static_cast<std::uint64_t>(size.QuadPart) != bytes.size()) {
        return false;
    }
    std::vector<char> chunk(std::size_t{64} * 1024);
    while (!bytes.empty()) {
        DWORD got = 0;
        const DWORD want = static_cast<DWORD>(std::min(chunk.size(), bytes.size()));
        if (!ReadFile(file, chunk.data(), want, &got, nullptr) || got == 0 ||
            bytes.substr(0, got) != std::string_view(chunk.data(), got)) {
            return false;
        }
        bytes.remove_prefix(got);
    }
    return true;
}

std::atomic<unsigned> g_counter{0};

}  // namespace

std::unique_ptr<PinnedFile> PinBytes(std::string_view bytes, PinScope /*scope*/,
                                     std::string* error) {
    // Every scope takes the same form: a child opens a path as well as we do.
    const auto fail = [error](const std::wstring& what, DWORD reason) {
        if (error != nullptr) {
            *error = Narrow(what) + ": " + SystemErrorText(static_cast<int>(reason));
        }
        return nullptr;
    };
    const std::wstring temporary = TemporaryFolder();
    if (temporary.empty()) {
        return fail(L"no temporary folder", GetLastError());
    }
    std::wstring folder;
    for (int attempt = 0;; ++attempt) {
        const unsigned long long stamp = GetTickCount64() ^ (GetTickCount64() << 20);
        folder = temporary + L"quillon-pinned-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                 std::to_wstring(g_counter.fetch_add(1)) + L"-" + std::to_wstring(stamp % 100000);
        if (CreateDirectoryW(folder.c_str(), nullptr)) {
            break;
        }
        const DWORD reason = GetLastError();
        if (reason != ERROR_ALREADY_EXISTS || attempt == 100) {
            return fail(L"cannot make a private folder " + folder, reason);
        }
    }
    const std::wstring file = folder + L"\\pinned";
    HANDLE writer = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (writer == INVALID_HANDLE_VALUE) {
        const DWORD reason = GetLastError();
        RemoveDirectoryW(folder.c_str());
        return fail(L"cannot make " + file, reason);
    }
    const bool written = WriteAll(writer, bytes);
    DWORD reason = GetLastError();
    CloseHandle(writer);
    // Held for reading, sharing reading only: from here on no one can open
    // it for writing or delete it, while a child's fopen for reading still
    // works. Whatever happened between the two opens is found by reading it
    // back through the held handle.
    HANDLE held = INVALID_HANDLE_VALUE;
    if (written) {
        held = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
        reason = GetLastError();
        if (held != INVALID_HANDLE_VALUE && !ReadsBack(held, bytes)) {
            CloseHandle(held);
            held = INVALID_HANDLE_VALUE;
            reason = ERROR_INVALID_DATA;
        }
    }
    if (held == INVALID_HANDLE_VALUE) {
        DeleteFileW(file.c_str());
        RemoveDirectoryW(folder.c_str());
        return fail(L"cannot write " + file, reason);
    }
    return std::make_unique<Win32PinnedFile>(held, file, folder);
}

}  // namespace quillon::platform
