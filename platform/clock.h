#pragma once
// The millisecond tick that paces retries, and sleeping. Tests install their
// own tick source to drive time without waiting for it.

#include <cstdint>
#include <functional>

namespace quillon::platform {

// Milliseconds since an arbitrary start, wrapping at 2^32.
std::uint32_t TickCount();

using TickSource = std::function<std::uint32_t()>;
// Installs a tick source (empty: the steady clock again); returns the previous one.
// Not for use while another thread reads the tick.
TickSource SetTickSource(TickSource source);

// The system's own tick, whatever source is installed; in the platform's file.
std::uint32_t SystemTickCount();

void SleepMilliseconds(std::uint32_t milliseconds);

}  // namespace quillon::platform
