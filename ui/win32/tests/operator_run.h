#pragma once
// The Windows window against the simulated Tessel on the virtual HID bus,
// driven as the operator drives it: by pressing its buttons, with the
// thread's messages running. Shared by the tests and the screenshot program.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/virtual/recording_file_chooser.h"
#include "platform/virtual/virtual_hid_bus.h"
#include "sim/tessel_device.h"
#include "sim/virtual_hid_transport.h"
#include "ui/resource.h"
#include "ui/win32/quillon_window.h"

// Last: <windows.h> macros shadow constants of the project's headers.
#include <commctrl.h>
#include <windows.h>

namespace quillon::test {

// Plugged before the window exists, so that its USB HID link finds the device.
class TesselOnBus {
  public:
    explicit TesselOnBus(const sim::LinkPacing& pacing = {})
        : m_transport(std::make_unique<sim::CVirtualHidTransport>(m_bus, m_device, pacing)) {}

    // Raises the bus's removal notice, as pulling the cable does.
    void Unplug() { m_transport.reset(); }
    platform::VirtualHidBus& Bus() { return m_bus; }

  private:
    platform::VirtualHidBus m_bus;
    sim::CTesselDevice m_device;
    std::unique_ptr<sim::CVirtualHidTransport> m_transport;
};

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

// Clicks the button once the logic has enabled it.
inline bool Press(HWND dialog, int id, int timeoutMs = 10000) {
    HWND button = GetDlgItem(dialog, id);
    if (!PumpUntil([button] { return IsWindowEnabled(button) != FALSE; }, timeoutMs)) {
        return false;
    }
    SendMessageW(button, BM_CLICK, 0, 0);
    return true;
}

inline bool Connect(HWND dialog, int timeoutMs = 10000) {
    return Press(dialog, IDC_CONNECT) &&
           PumpUntil([dialog] { return ItemText(dialog, IDC_CONNECT) == L"Desconectar"; },
                     timeoutMs);
}

// Connects, opens `hexPath` through the test chooser (installed after the
// window's own) and presses Program; returns once the run has started.
inline bool StartRun(HWND dialog, platform::RecordingFileChooser& chooser,
                     const std::string& hexPath) {
    if (!Connect(dialog)) {
        return false;
    }
    chooser.Confirm(hexPath);
    return Press(dialog, IDC_OPEN_HEX) && Press(dialog, IDC_PROGRAM);
}

// The last line written and the bar filled by the progress timer.
inline bool WaitForVerification(HWND dialog, int timeoutMs = 60000) {
    HWND bar = GetDlgItem(dialog, IDC_PROGRESS);
    return PumpUntil(
        [dialog, bar] {
            const auto position = SendMessageW(bar, PBM_GETPOS, 0, 0);
            const auto maximum = SendMessageW(bar, PBM_GETRANGE, FALSE, 0);
            return PaneEndsWith(dialog, L"Verificaci\u00f3n correcta") && position == maximum;
        },
        timeoutMs);
}

}  // namespace quillon::test
