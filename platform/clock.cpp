#include "platform/clock.h"

#include <chrono>
#include <thread>
#include <utility>

namespace quillon::platform {
namespace {
TickSource& Installed() {
    static TickSource source;
    return source;
}
}  // namespace

std::uint32_t TickCount() {
    if (const TickSource& source = Installed()) {
        return source();
    }
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

TickSource SetTickSource(TickSource source) {
    return std::exchange(Installed(), std::move(source));
}

void SleepMilliseconds(std::uint32_t milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace quillon::platform
