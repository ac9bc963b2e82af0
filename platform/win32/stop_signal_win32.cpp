// Stop requests on a Windows console: Ctrl+C, Ctrl+Break, the console being
// closed, the user logging off and the system shutting down; and, for a
// process on no console, its parent's stop event (see stop_event_win32.h).

#include <windows.h>
#include <winternl.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process.h"
#include "platform/stop_signal.h"
#include "platform/win32/stop_event_win32.h"
#include "platform/win32/utf16.h"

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

void NoteStop(DWORD event) {
    g_lastEvent.store(event);
    g_stopRequested.store(true);
    g_stopRequests.fetch_add(1);
}

BOOL WINAPI OnConsoleControl(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            NoteStop(event);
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

// The parent's event is set once and stays set: one stop, as one Ctrl+Break,
// however often the parent asks.
DWORD WINAPI AwaitParentStop(void* event) {
    if (WaitForSingleObject(event, INFINITE) == WAIT_OBJECT_0) {
        NoteStop(CTRL_BREAK_EVENT);
    }
    CloseHandle(event);
    return 0;
}

// Nothing when the variable is not there at all.
std::optional<std::wstring> EnvironmentText(const wchar_t* name) {
    std::wstring value(32, L'\0');
    for (;;) {
        const DWORD length =
            GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
        if (length == 0) {
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
                return std::nullopt;
            }
            return std::wstring();
        }
        if (length < value.size()) {
            value.resize(length);
            return value;
        }
        value.resize(length);  // the size asked for, its terminator included
    }
}

// Read once, and taken out of the environment at once: a child of ours
// started by any means would otherwise inherit a number that names nothing
// of its own, or something else entirely.
void WatchParentStop() {
    const std::optional<std::wstring> number = EnvironmentText(kStopEventVariable);
    if (!number) {
        return;
    }
    (void)SetEnvironment(Narrow(kStopEventVariable), std::nullopt);
    HANDLE event = StopEventNamedBy(number->c_str());
    if (event == nullptr) {
        return;
    }
    // Ours alone from now on, whatever our own children inherit.
    SetHandleInformation(event, HANDLE_FLAG_INHERIT, 0);
    HANDLE thread = CreateThread(nullptr, 0, AwaitParentStop, event, 0, nullptr);
    if (thread == nullptr) {
        CloseHandle(event);  // unwatched: the parent ends us after its grace, as before
        return;
    }
    CloseHandle(thread);
}

using QueryObject = NTSTATUS(NTAPI*)(HANDLE, OBJECT_INFORMATION_CLASS, void*, ULONG, ULONG*);

bool IsEvent(HANDLE handle) {
    // Looked up rather than linked: ntdll's import library also carries C
    // runtime functions that the link would take in place of the runtime's.
    // GetProcAddress hands back a generic function address.
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    const auto query = ntdll == nullptr ? nullptr
                                        : reinterpret_cast<QueryObject>(reinterpret_cast<void*>(
                                              GetProcAddress(ntdll, "NtQueryObject")));
    if (query == nullptr) {
        return false;
    }
    union {
        PUBLIC_OBJECT_TYPE_INFORMATION info;
        unsigned char bytes[sizeof(PUBLIC_OBJECT_TYPE_INFORMATION) + 256];
    } type{};
    ULONG length = 0;
    if (query(handle, ObjectTypeInformation, &type, sizeof type, &length) < 0 ||
        type.info.TypeName.Buffer == nullptr) {
        return false;
    }
    return std::wstring_view(type.info.TypeName.Buffer,
                             type.info.TypeName.Length / sizeof(wchar_t)) == L"Event";
}

}  // namespace

HANDLE StopEventNamedBy(const wchar_t* value) {
    if (value == nullptr || *value == L'\0') {
        return nullptr;
    }
    std::uintptr_t number = 0;
    for (const wchar_t* at = value; *at != L'\0'; ++at) {
        if (*at < L'0' || *at > L'9') {
            return nullptr;
        }
        const auto digit = static_cast<std::uintptr_t>(*at - L'0');
        if (number > (UINTPTR_MAX - digit) / 10) {
            return nullptr;
        }
        number = number * 10 + digit;
    }
    auto* const handle = reinterpret_cast<HANDLE>(number);
    DWORD flags = 0;
    if (number == 0 || !GetHandleInformation(handle, &flags) || !IsEvent(handle)) {
        return nullptr;
    }
    return handle;
}

const std::atomic<bool>& CatchStopSignals() {
    static std::once_flag watched;
    std::call_once(watched, WatchParentStop);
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
