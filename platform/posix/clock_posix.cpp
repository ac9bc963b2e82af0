/*
 * Reads the steady clock, unmoved by changes to the date, as milliseconds cut to their low 32
 * bits, and sleeps the calling thread.
 */
#include <chrono>
#include <thread>

#include "platform/clock.h"

namespace quillon::platform {

std::uint32_t SystemTickCount() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

void SleepMilliseconds(std::uint32_t milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace quillon::platform
