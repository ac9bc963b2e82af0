// Linux: the pages' module, found beside the program as it is installed
// (QUILLON_WEB_MODULE: its path from the program's folder), never through
// the environment or the library search path.

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <mutex>

#include "web/web_module.h"

namespace quillon::web {
namespace {

std::string ProgramFolder() {
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) {
        return {};
    }
    const std::string program(path, static_cast<std::size_t>(length));
    return program.substr(0, program.rfind('/') + 1);
}

}  // namespace

const WebModule* LoadWebModule(std::string* error) {
    static std::once_flag once;
    static const WebModule* module = nullptr;
    static std::string why;
    std::call_once(once, [] {
        const std::string folder = ProgramFolder();
        if (folder.empty()) {
            why = "the program's own folder is unknown (/proc/self/exe)";
            return;
        }
        const std::string path = folder + QUILLON_WEB_MODULE;
        // Never closed: its threads and its objects live as long as the program.
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char* reason = dlerror();
            why = "the pages' module " + path + " does not load (" +
                  (reason != nullptr ? reason : "no reason given") +
                  "); reinstall quillon, or build the target quillon_web_module";
            return;
        }
        using Entry = const WebModule* (*)();
        const auto entry = reinterpret_cast<Entry>(dlsym(handle, "quillon_web_module"));
        if (entry == nullptr) {
            why = "the pages' module " + path + " is not this program's";
            return;
        }
        module = entry();
    });
    if (module == nullptr) {
        *error = why;
    }
    return module;
}

}  // namespace quillon::web
