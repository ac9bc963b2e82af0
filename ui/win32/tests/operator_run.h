#pragma once
// The Windows window in the operator's run (tests/support/operator_run.h):
// how it is waited on, read and clicked, with the thread's messages running.
// Shared by the tests and the screenshot program.

#include <functional>
#include <string>

#include "tests/support/operator_run.h"
#include "ui/resource.h"
#include "ui/win32/quillon_window.h"
#include "ui/win32/win32_dialogs.h"

// Last: <windows.h> macros shadow constants of the project's headers.
#include <commctrl.h>
#include <windows.h>

namespace quillon::test {

// Runs the thread's messages until `done` holds or the time is up.
inline bool PumpUntil(const std::function<bool()>& done, int timeoutMs) {
    const ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(timeoutMs);
    for (;;) {
        MSG message{};
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        if (done()) {
            return true;
        }
        if (GetTickCount64() >= end) {
            return false;
        }
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
}

inline std::wstring ItemText(HWND dialog, int id) {
    HWND item = GetDlgItem(dialog, id);
    std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(item)) + 1, L'\0');
    text.resize(
        static_cast<std::size_t>(GetWindowTextW(item, text.data(), static_cast<int>(text.size()))));
    return text;
}

inline bool PaneEndsWith(HWND dialog, const std::wstring& line) {
    const std::wstring text = ItemText(dialog, IDC_CONSOLE);
    const std::wstring end = line + L"\r\n";
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

template <>
struct WindowDriver<HWND> {
    static bool WaitFor(const std::function<bool()>& done, int timeoutMs) {
        return PumpUntil(done, timeoutMs);
    }
    static bool Enabled(HWND dialog, int id) {
        return IsWindowEnabled(GetDlgItem(dialog, id)) != FALSE;
    }
    static void Click(HWND dialog, int id) { SendMessageW(GetDlgItem(dialog, id), BM_CLICK, 0, 0); }
    static bool ButtonTextIs(HWND dialog, int id, const char* text) {
        return ItemText(dialog, id) == win32::Widen(text);
    }
    static bool PaneEndsWith(HWND dialog, const char* line) {
        return test::PaneEndsWith(dialog, win32::Widen(line));
    }
    static bool ProgressFull(HWND dialog) {
        HWND bar = GetDlgItem(dialog, IDC_PROGRESS);
        return SendMessageW(bar, PBM_GETPOS, 0, 0) == SendMessageW(bar, PBM_GETRANGE, FALSE, 0);
    }
};

}  // namespace quillon::test
