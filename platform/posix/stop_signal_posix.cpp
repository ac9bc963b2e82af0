// Stop signals on POSIX sigaction.

#include <signal.h>

#include "platform/stop_signal.h"

namespace quillon::platform {
namespace {

// A handler may touch only lock-free atomics.
static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<unsigned>::is_always_lock_free);
std::atomic<bool> g_stopRequested{false};
std::atomic<unsigned> g_stopRequests{0};

void OnStopSignal(int) {
    g_stopRequested.store(true);
    g_stopRequests.fetch_add(1);
}

}  // namespace

const std::atomic<bool>& CatchStopSignals() {
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a wait cut short by the signal returns early, and the
    // loop around it sees the flag sooner.
    action.sa_flags = 0;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    return g_stopRequested;
}

unsigned StopRequests() {
    return g_stopRequests.load();
}

}  // namespace quillon::platform
