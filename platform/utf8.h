#pragma once
// Text is UTF-8 everywhere in the program: arguments, paths, environment
// values and the lines it writes. These are the places where it meets the
// system. On Linux they pass bytes through; on Windows they go through the
// wide calls, whatever the ANSI or the console's code page.

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#if defined(__MINGW32__)
#define QUILLON_PRINTF_FORMAT(f, a) __attribute__((format(gnu_printf, f, a)))
#else
#define QUILLON_PRINTF_FORMAT(f, a) __attribute__((format(printf, f, a)))
#endif

namespace quillon::platform {

// The program's arguments in UTF-8, as a main() takes them. On Windows they
// are read from the wide command line, so that a name beyond the ANSI code
// page arrives whole.
class Utf8Arguments {
  public:
    Utf8Arguments(int argc, char** argv);
    Utf8Arguments(const Utf8Arguments&) = delete;
    Utf8Arguments& operator=(const Utf8Arguments&) = delete;

    int Count() const { return static_cast<int>(m_values.size()); }
    char** Values() { return m_pointers.data(); }

  private:
    std::vector<std::string> m_values;
    std::vector<char*> m_pointers;  // into m_values, and a closing nullptr
};

// fopen by a UTF-8 path.
std::FILE* OpenFile(const std::string& path, const char* mode);

// A UTF-8 path as the file system library takes it, and back.
std::filesystem::path PathFromUtf8(std::string_view path);
std::string Utf8FromPath(const std::filesystem::path& path);

// A variable of this process's environment, in UTF-8; nothing when unset.
std::optional<std::string> EnvironmentValue(const char* name);

// Writes UTF-8 text to stdout or stderr and flushes it. A Windows console is
// given the text as UTF-16, so it shows the letters whatever its code page;
// a pipe or a file gets the UTF-8 bytes.
void WriteText(std::FILE* stream, std::string_view text);

// printf into WriteText.
void Print(std::FILE* stream, const char* format, ...) QUILLON_PRINTF_FORMAT(2, 3);

}  // namespace quillon::platform
