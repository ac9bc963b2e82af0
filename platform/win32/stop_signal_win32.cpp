// Stop requests on a Windows console: Ctrl+C, Ctrl+Break and the console
// being closed.

#include <windows.h>

#include "platform/stop_signal.h"

namespace quillon::platform {
namespace {

std::atomic<bool> g_stopRequested{false};
std::atomic<unsigned> g_stopRequests{0};

BOOL WINAPI OnConsoleControl(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
            g_stopRequested.store(true);
            g_stopRequests.fetch_add(1);
            // Closing the console ends the process when the handler returns;
            // give the main loop a moment to finish what it holds.
            if (event == CTRL_CLOSE_EVENT) {
                Sleep(2000);
            }
            return TRUE;
        default:
            return FALSE;
    }
}

}  // namespace

const std::atomic<bool>& CatchStopSignals() {
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
    return g_stopRequested;
}

unsigned StopRequests() {
    return g_stopRequests.load();
}

}  // namespace quillon::platform
