// Stop requests on a Windows console: Ctrl+C, Ctrl+Break, the console being
// closed, the user logging off and the system shutting down.

#include <windows.h>

#include "platform/stop_signal.h"

namespace quillon::platform {
namespace {

// The handler runs on a thread the system starts for it.
std::atomic<bool> g_stopRequested{false};
std::atomic<unsigned> g_stopRequests{0};
std::atomic<DWORD> g_lastEvent{~DWORD{0}};
// Set by StopHandled; made once, never closed: the handler may wait on it
// while the process ends.
std::atomic<HANDLE> g_handled{nullptr};

// The system ends the process as soon as the handler returns from these
// (and after about 5 s in any case).
bool EndsOnReturn(DWORD event) {
    return event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
}

BOOL WINAPI OnConsoleControl(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            g_lastEvent.store(event);
            g_stopRequested.store(true);
            g_stopRequests.fetch_add(1);
            // The main loop finishes what it holds before the end comes.
            if (EndsOnReturn(event)) {
                HANDLE handled = g_handled.load();
                if (handled != nullptr) {
                    WaitForSingleObject(handled, 5000);
                } else {
                    Sleep(2000);
                }
            }
            return TRUE;
        default:
            return FALSE;
    }
}

}  // namespace

const std::atomic<bool>& CatchStopSignals() {
    if (g_handled.load() == nullptr) {
        HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        HANDLE none = nullptr;
        if (event != nullptr && !g_handled.compare_exchange_strong(none, event)) {
            CloseHandle(event);  // another thread's call made it first
        }
    }
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
    return g_stopRequested;
}

void StopHandled() {
    HANDLE handled = g_handled.load();
    if (handled != nullptr) {
        SetEvent(handled);
    }
}

const char* LastStopName() {
    switch (g_lastEvent.load()) {
        case CTRL_C_EVENT:
            return "Ctrl+C";
        case CTRL_BREAK_EVENT:
            return "Ctrl+Break";
        case CTRL_CLOSE_EVENT:
            return "the console closing";
        case CTRL_LOGOFF_EVENT:
            return "the user logging off";
        case CTRL_SHUTDOWN_EVENT:
            return "the system shutting down";
        default:
            return "";
    }
}

bool LastStopIsUrgent() {
    const DWORD event = g_lastEvent.load();
    return event == CTRL_BREAK_EVENT || EndsOnReturn(event);
}

unsigned StopRequests() {
    return g_stopRequests.load();
}

}  // namespace quillon::platform
