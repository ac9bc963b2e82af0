// Stop signals on POSIX sigaction.

#include <signal.h>

#include "platform/stop_signal.h"

namespace quillon::platform {
namespace {

// A handler may touch only lock-free atomics.
static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<unsigned>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);
std::atomic<bool> g_stopRequested{false};
std::atomic<unsigned> g_stopRequests{0};
std::atomic<int> g_lastSignal{0};

void OnStopSignal(int signal) {
    g_lastSignal.store(signal);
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
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        sigaction(signal, &action, nullptr);
    }
    // Children get SIGPIPE back at its default when they are started (see
    // process_posix.cpp): an ignored signal would otherwise stay ignored
    // across their exec.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
    return g_stopRequested;
}

const char* LastStopName() {
    switch (g_lastSignal.load()) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        case SIGHUP:
            return "SIGHUP";
        default:
            return "";
    }
}

bool LastStopIsUrgent() {
    const int signal = g_lastSignal.load();
    return signal == SIGTERM || signal == SIGHUP;
}

void StopHandled() {
    // Nothing waits: a POSIX signal's handler returns at once, and the
    // process ends when main does.
}

unsigned StopRequests() {
    return g_stopRequests.load();
}

}  // namespace quillon::platform
