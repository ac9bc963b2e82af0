#pragma once
// Waiting on a condition another thread (or the kernel) brings about, for
// tests that have no event to block on. The deadline only bounds a failing
// test; a passing one returns as soon as the condition holds.

#include <chrono>
#include <functional>
#include <thread>

namespace quillon::test {

inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds wait = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace quillon::test
