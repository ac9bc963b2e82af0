// The child the process seam's tests start: it shows what it was given and
// ends as it is told.
//   process_child args ARG...   each ARG on stdout, each followed by a NUL
//   process_child both OUT ERR  OUT on stdout, ERR on stderr
//   process_child exit N        ends with code N
//   process_child crash         ends by abort()
//   process_child hang          never ends by itself

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// clang-format off
#include <shellapi.h>
// clang-format on
#endif

namespace {

// The arguments as UTF-8. On Windows the narrow argv is in the ANSI code
// page: the wide command line is what the parent sent.
std::vector<std::string> Arguments(int argc, char** argv) {
#ifdef _WIN32
    (void)argc;
    (void)argv;
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> args;
    for (int i = 0; i < count; ++i) {
        const int size = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
        std::string arg(static_cast<std::size_t>(size), '\0');
        WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, arg.data(), size, nullptr, nullptr);
        arg.resize(arg.size() - 1);  // the NUL
        args.push_back(arg);
    }
    LocalFree(wide);
    // Bytes as written: no CR before each LF.
    _setmode(_fileno(stdout), _O_BINARY);
    return args;
#else
    return std::vector<std::string>(argv, argv + argc);
#endif
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args = Arguments(argc, argv);
    if (args.size() < 2) {
        return 100;
    }
    const char* mode = argv[1];
    if (std::strcmp(mode, "args") == 0) {
        for (std::size_t i = 2; i < args.size(); ++i) {
            if (std::fwrite(args[i].c_str(), 1, args[i].size() + 1, stdout) != args[i].size() + 1) {
                return 101;
            }
        }
        return std::fflush(stdout) == 0 ? 0 : 101;
    }
    if (std::strcmp(mode, "both") == 0 && argc == 4) {
        std::fputs(argv[2], stdout);
        std::fputs(argv[3], stderr);
        return 0;
    }
    if (std::strcmp(mode, "exit") == 0 && argc == 3) {
        return static_cast<int>(std::strtol(argv[2], nullptr, 10));
    }
    if (std::strcmp(mode, "crash") == 0) {
        std::abort();
    }
    if (std::strcmp(mode, "hang") == 0) {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    }
    return 100;
}
