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
#include <thread>

int main(int argc, char** argv) {
    if (argc < 2) {
        return 100;
    }
    const char* mode = argv[1];
    if (std::strcmp(mode, "args") == 0) {
        for (int i = 2; i < argc; ++i) {
            std::fwrite(argv[i], 1, std::strlen(argv[i]) + 1, stdout);
        }
        return std::fflush(stdout) == 0 ? 0 : 101;
    }
    if (std::strcmp(mode, "both") == 0 && argc == 4) {
        std::fputs(argv[2], stdout);
        std::fputs(argv[3], stderr);
        return 0;
    }
    if (std::strcmp(mode, "exit") == 0 && argc == 3) {
        return std::atoi(argv[2]);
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
