/*
 * Answers tick requests from one process-wide source when it holds a function, otherwise from
 * SystemTickCount; SetTickSource swaps that source and returns the old one.
 */
#include "platform/clock.h"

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
    return SystemTickCount();
}

TickSource SetTickSource(TickSource source) {
    return std::exchange(Installed(), std::move(source));
}

}  // namespace quillon::platform
