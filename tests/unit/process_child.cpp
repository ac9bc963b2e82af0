// The child the process seam's tests start: it shows what it was given and
// ends as it is told.
//   process_child args ARG...   each ARG on stdout, each followed by a NUL
//   process_child both OUT ERR  OUT on stdout, ERR on stderr
//   process_child exit N        ends with code N
//   process_child crash         ends by abort()
//   process_child hang          never ends by itself
//   process_child idle          "ready" on stdout, then as hang
//   process_child term N        catches stops as the programs do, "ready"
//                               on stdout, then on a stop "stopping by
//                               NAME" (", urgent" when it is) and code N
//   process_child env NAME      NAME's value on stdout; code 3 when unset
//   process_child caught NAME   as env, once the stops are caught
//   process_child read PATH     the file's bytes on stdout; code 4 when it
//                               cannot be opened
//   process_child lock PATH     (POSIX) takes an exclusive flock on PATH,
//                               "locked" on stdout, then never ends; code 5
//                               when another holds it
//   process_child console       (Windows) "window" when the child has a
//                               console window, then each process on its
//                               console as "on ID", one a line
//   process_child signals       (POSIX) names each of SIGINT, SIGTERM,
//                               SIGHUP, SIGPIPE that starts out ignored or
//                               blocked, as "ignored NAME" / "blocked NAME"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/stop_signal.h"
#include "platform/utf8.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace {

// Bytes as written: no CR before each LF.
void BinaryStdout() {
#ifdef _WIN32
    _setmode(_fileno(stdout), _O_BINARY);
#endif
}

int Term(int code) {
    const std::atomic<bool>& stop = quillon::platform::CatchStopSignals();
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    while (!stop.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::printf("stopping by %s%s\n", quillon::platform::LastStopName(),
                quillon::platform::LastStopIsUrgent() ? ", urgent" : "");
    std::fflush(stdout);
    return code;
}

int Env(const std::string& name) {
    const std::optional<std::string> value = quillon::platform::EnvironmentValue(name.c_str());
    if (!value) {
        return 3;
    }
    (void)std::fwrite(value->data(), 1, value->size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 101;
}

int Read(const std::string& path) {
    // Opened as the engine opens a HEX file.
    std::FILE* file = quillon::platform::OpenFile(path, "rb");
    if (file == nullptr) {
        return 4;
    }
    char buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        (void)std::fwrite(buffer, 1, got, stdout);
    }
    (void)std::fclose(file);
    return std::fflush(stdout) == 0 ? 0 : 101;
}

#ifndef _WIN32
int Lock(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) {
        return 5;
    }
    std::fputs("locked\n", stdout);
    std::fflush(stdout);
    for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

int Signals() {
    sigset_t blocked;
    sigprocmask(SIG_BLOCK, nullptr, &blocked);
    const std::pair<int, const char*> names[] = {
        {SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}, {SIGPIPE, "SIGPIPE"}};
    for (const auto& [number, name] : names) {
        struct sigaction action {};
        sigaction(number, nullptr, &action);
        if (action.sa_handler == SIG_IGN) {
            std::printf("ignored %s\n", name);
        }
        if (sigismember(&blocked, number) == 1) {
            std::printf("blocked %s\n", name);
        }
    }
    return std::fflush(stdout) == 0 ? 0 : 101;
}
#endif

#ifdef _WIN32
int Console() {
    if (GetConsoleWindow() != nullptr) {
        std::puts("window");
    }
    DWORD ids[64] = {};
    const DWORD count = GetConsoleProcessList(ids, 64);
    for (DWORD i = 0; i < count && i < 64; ++i) {
        std::printf("on %lu\n", static_cast<unsigned long>(ids[i]));
    }
    return std::fflush(stdout) == 0 ? 0 : 101;
}
#endif

}  // namespace

int main(int argc, char** argv) {
    // The arguments read as the programs read theirs.
    quillon::platform::Utf8Arguments utf8(argc, argv);
    argv = utf8.Values();
    const std::vector<std::string> args(argv, argv + utf8.Count());
    BinaryStdout();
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
    if (std::strcmp(mode, "term") == 0 && args.size() == 3) {
        return Term(static_cast<int>(std::strtol(argv[2], nullptr, 10)));
    }
    if (std::strcmp(mode, "env") == 0 && args.size() == 3) {
        return Env(args[2]);
    }
    if (std::strcmp(mode, "caught") == 0 && args.size() == 3) {
        (void)quillon::platform::CatchStopSignals();
        return Env(args[2]);
    }
    if (std::strcmp(mode, "read") == 0 && args.size() == 3) {
        return Read(args[2]);
    }
#ifdef _WIN32
    if (std::strcmp(mode, "console") == 0) {
        return Console();
    }
#else
    if (std::strcmp(mode, "lock") == 0 && args.size() == 3) {
        return Lock(args[2]);
    }
    if (std::strcmp(mode, "signals") == 0) {
        return Signals();
    }
#endif
    if (std::strcmp(mode, "idle") == 0) {
        std::fputs("ready\n", stdout);
        std::fflush(stdout);
    }
    if (std::strcmp(mode, "hang") == 0 || std::strcmp(mode, "idle") == 0) {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    }
    return 100;
}
