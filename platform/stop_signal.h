#pragma once
// An orderly stop on SIGINT, SIGTERM and SIGHUP (on Windows: Ctrl+C,
// Ctrl+Break, the console closing, and a parent's Process::Terminate, which
// counts as Ctrl+Break): a long-running program polls the flag between its
// waits and finishes what it holds (a record, a summary) instead of dying
// mid-write.

#include <atomic>

namespace quillon::platform {

// From the first call on, SIGINT, SIGTERM and SIGHUP set the returned flag
// instead of ending the process, and SIGPIPE is ignored: a reader that went
// away (a closed terminal, a station that ended) makes a write fail, never
// the process die. The flag lives as long as the process. On Windows the
// first call also takes the stop event a parent's StartProcess handed this
// process, if any, out of the environment and watches it.
const std::atomic<bool>& CatchStopSignals();

// The name of the last stop that came: "SIGINT", "SIGTERM", "SIGHUP", on
// Windows "Ctrl+C", "Ctrl+Break", "the console closing", "the user logging
// off", "the system shutting down"; empty before any.
const char* LastStopName();

// Whether the last stop asks for haste rather than an orderly finish:
// SIGTERM and SIGHUP (on Windows Ctrl+Break and the console closing) do, as
// a second SIGINT does. A station treats such a stop as its second Ctrl-C.
bool LastStopIsUrgent();

// Tells that the stop has been dealt with (a record ended, a summary
// written) and the process may end. On Windows, closing the console, logging
// off and shutting down end the process as soon as the handler returns: the
// handler waits up to 5 s for this call first. Elsewhere it does nothing.
// Call it once the program is about to leave main.
void StopHandled();

// How many stop signals came since CatchStopSignals: a second one may ask
// for more haste than the first.
unsigned StopRequests();

}  // namespace quillon::platform
