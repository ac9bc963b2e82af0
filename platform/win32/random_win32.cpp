// Random bytes from the system's preferred generator (CNG).

#include <windows.h>
// After windows.h, which defines the types bcrypt.h uses.
#include <bcrypt.h>

#include <limits>

#include "platform/random.h"

namespace quillon::platform {

bool SecureRandom(unsigned char* buffer, std::size_t size) {
    if (size > std::numeric_limits<ULONG>::max()) {
        return false;
    }
    // STATUS_SUCCESS is 0; ntstatus.h is not worth its clash with winnt.h.
    return BCryptGenRandom(nullptr, buffer, static_cast<ULONG>(size),
                           BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0;
}

}  // namespace quillon::platform
