#include <io.h>
#include <windows.h>
// After <windows.h>, which it needs.
#include <shellapi.h>

#include <algorithm>
#include <cstdlib>

#include "platform/utf8.h"
#include "platform/win32/utf16.h"

namespace quillon::platform {

std::wstring Widen(std::string_view utf8) {
    if (utf8.empty()) {
        return {};
    }
    const int length = static_cast<int>(utf8.size());
    const int size = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), length, nullptr, 0);
    if (size <= 0) {
        return {};
    }
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), length, wide.data(), size);
    return wide;
}

std::string Narrow(std::wstring_view wide) {
    if (wide.empty()) {
        return {};
    }
    const int length = static_cast<int>(wide.size());
    const int size =
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, nullptr, 0, nullptr, nullptr);
    if (size <= 0) {
        return {};
    }
    std::string text(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, text.data(), size, nullptr, nullptr);
    return text;
}

Utf8Arguments::Utf8Arguments(int argc, char** argv) {
    // The C runtime made argv from the command line in the ANSI code page,
    // where a letter it lacks is a '?'. The wide command line has them all;
    // both split it by the same rules.
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide != nullptr && count == argc) {
        for (int i = 0; i < count; ++i) {
            m_values.push_back(Narrow(wide[i]));
        }
    } else {
        for (int i = 0; i < argc; ++i) {
            m_values.emplace_back(argv[i]);
        }
    }
    if (wide != nullptr) {
        LocalFree(wide);
    }
    for (std::string& value : m_values) {
        m_pointers.push_back(value.data());
    }
    m_pointers.push_back(nullptr);
}

std::FILE* OpenFile(const std::string& path, const char* mode) {
    return _wfopen(Widen(path).c_str(), Widen(mode).c_str());
}

std::filesystem::path PathFromUtf8(std::string_view path) {
    return std::filesystem::path(Widen(path));
}

std::string Utf8FromPath(const std::filesystem::path& path) {
    return Narrow(path.native());
}

std::optional<std::string> EnvironmentValue(const char* name) {
    const wchar_t* value = _wgetenv(Widen(name).c_str());
    if (value == nullptr) {
        return std::nullopt;
    }
    return Narrow(value);
}

void WriteText(std::FILE* stream, std::string_view text) {
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    DWORD mode = 0;
    if (handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode)) {
        // A console reads bytes in its own code page (an OEM one, as a rule),
        // and the C runtime's console writes are its own affair: the console
        // is given UTF-16, after whatever the runtime still holds.
        (void)std::fflush(stream);
        const std::wstring wide = Widen(text);
        std::size_t done = 0;
        while (done < wide.size()) {
            DWORD written = 0;
            const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(wide.size() - done, 8192));
            if (!WriteConsoleW(handle, wide.data() + done, chunk, &written, nullptr) ||
                written == 0) {
                break;
            }
            done += written;
        }
        return;
    }
    // As printf would: a line that cannot be written is not the run's failure.
    (void)std::fwrite(text.data(), 1, text.size(), stream);
    (void)std::fflush(stream);
}

}  // namespace quillon::platform
