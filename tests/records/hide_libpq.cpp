// Preloaded into quillon-cli by no_libpq_test.sh: dlopen("libpq.so.5") is
// sent on to a name that no library has, so that the program meets libpq
// as it is on a machine without the package libpq5, with dlopen's own
// message. Every other dlopen goes through unchanged.

#include <dlfcn.h>

#include <cstring>

extern "C" void* dlopen(const char* file, int mode) noexcept {
    using Dlopen = void* (*)(const char*, int);
    // The next dlopen in the search order: the C library's.
    static const auto next = reinterpret_cast<Dlopen>(dlsym(RTLD_NEXT, "dlopen"));
    if (file != nullptr && std::strcmp(file, "libpq.so.5") == 0) {
        file = "libquillon-test-no-libpq.so.5";
    }
    return next(file, mode);
}
