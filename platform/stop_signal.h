#pragma once
// An orderly stop on SIGINT and SIGTERM: a long-running program polls the
// flag between its waits and finishes what it holds (a dump, a summary)
// instead of dying mid-write.

#include <atomic>

namespace quillon::platform {

// From the first call on, SIGINT and SIGTERM set the returned flag instead of
// ending the process. The flag lives as long as the process.
const std::atomic<bool>& CatchStopSignals();

// How many stop signals came since CatchStopSignals: a second one may ask
// for more haste than the first.
unsigned StopRequests();

}  // namespace quillon::platform
