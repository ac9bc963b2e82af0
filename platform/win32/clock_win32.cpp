/*
 * Forwards to the Windows clock; the 32-bit tick count wraps after about 49.7 days.
 */
#include <windows.h>

#include "platform/clock.h"

namespace quillon::platform {

std::uint32_t SystemTickCount() {
    return GetTickCount();
}

void SleepMilliseconds(std::uint32_t milliseconds) {
    Sleep(milliseconds);
}

}  // namespace quillon::platform
