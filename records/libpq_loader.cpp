// libpq loaded when a PostgreSQL URL is first used, and kept: its handle is
// never closed, as a cancel request's thread (postgres_store.cpp) may still
// be inside the library when its store is gone.

#include "records/libpq_loader.h"

#include <dlfcn.h>

#include <mutex>

namespace quillon::records {
namespace {

// The name Debian's libpq5 installs the library under.
constexpr const char* kLibpq = "libpq.so.5";
// What to install, said in every refusal. The store sets tcp_user_timeout,
// which libpq knows from PostgreSQL 12 on.
constexpr const char* kInstall =
    "install the package libpq5 (Debian, Ubuntu), of PostgreSQL 12 or later";

template <typename Function>
void Resolve(void* library, const char* name, Function*& slot, std::string& missing) {
    void* address = dlsym(library, name);
    if (address == nullptr) {
        missing.append(missing.empty() ? "" : ", ").append(name);
        return;
    }
    // POSIX guarantees that a function's address survives the trip through
    // dlsym's void*.
    slot = reinterpret_cast<Function*>(address);
}

}  // namespace

std::optional<Libpq> LoadLibpqFrom(const char* file, std::string* error) {
    (void)dlerror();  // an earlier failure's message must not be taken for this one's
    void* library = dlopen(file, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* why = dlerror();
        *error = std::string("PostgreSQL records need ") + file +
                 ", PostgreSQL's client library, and it cannot be loaded (" +
                 (why != nullptr ? why : "not found") + "); " + kInstall;
        return std::nullopt;
    }
    Libpq table;
    std::string missing;
#define QUILLON_LIBPQ_RESOLVE(name) Resolve(library, #name, table.name, missing);
    QUILLON_LIBPQ_FUNCTIONS(QUILLON_LIBPQ_RESOLVE)
#undef QUILLON_LIBPQ_RESOLVE
    if (!missing.empty()) {
        (void)dlclose(library);
        *error = std::string(file) + " is no libpq that PostgreSQL records can use: it lacks " +
                 missing + "; " + kInstall;
        return std::nullopt;
    }
    return table;
}

const Libpq* LoadLibpq(std::string* error) {
    static std::mutex mutex;
    static std::optional<Libpq> loaded;
    const std::lock_guard<std::mutex> lock(mutex);
    if (!loaded) {
        loaded = LoadLibpqFrom(kLibpq, error);
    }
    return loaded ? &*loaded : nullptr;
}

}  // namespace quillon::records
