#pragma once
// How a parent asks a child of its own to stop when the child is on no
// console (StartProcess starts every child so), where Ctrl+Break cannot
// reach it: an event made for that child alone and inherited by it, whose
// handle the child finds, as a decimal number, in the variable below of its
// environment. The child's stop handling takes the event as Ctrl+Break.

#include <windows.h>

namespace quillon::platform {

inline constexpr wchar_t kStopEventVariable[] = L"QUILLON_STOP_EVENT";

// The event handle `value` names: a decimal number that is a handle of this
// process to an event. Anything else (no value, other text, a handle that
// is not open, one to a file or a pipe) is nullptr, so that a stale or
// forged number is ignored rather than waited on.
HANDLE StopEventNamedBy(const wchar_t* value);

}  // namespace quillon::platform
