#pragma once
// The window against the simulated Tessel on the virtual HID bus, driven as
// the operator drives it: by pressing its buttons, with the event loop
// running. Shared by the window's tests and the screenshot program.

#include <QProgressBar>
#include <QPushButton>
#include <QString>
#include <QTest>
#include <memory>
#include <string>

#include "platform/virtual/recording_file_chooser.h"
#include "platform/virtual/virtual_hid_bus.h"
#include "sim/tessel_device.h"
#include "sim/virtual_hid_transport.h"
#include "ui/qt/quillon_window.h"
#include "ui_quillon.h"

namespace quillon::test {

// Plugged before the window exists, so that its USB HID link finds the device.
class TesselOnBus {
  public:
    explicit TesselOnBus(const sim::LinkPacing& pacing = {})
        : m_transport(std::make_unique<sim::CVirtualHidTransport>(m_bus, m_device, pacing)) {}

    // Raises the bus's removal notice, as pulling the cable does.
    void Unplug() { m_transport.reset(); }
    platform::VirtualHidBus& Bus() { return m_bus; }
    // Only once unplugged: until then the window's worker feeds the device.
    const sim::CTesselDevice& Device() const { return m_device; }

  private:
    platform::VirtualHidBus m_bus;
    sim::CTesselDevice m_device;
    std::unique_ptr<sim::CVirtualHidTransport> m_transport;
};

inline QString PaneText(const qt::CQuillonWindow& window) {
    return window.Form().consoleEdit->toPlainText();
}

inline bool PaneEndsWith(const qt::CQuillonWindow& window, const char* line) {
    return PaneText(window).endsWith(QString::fromUtf8(line) + QLatin1Char('\n'));
}

// Clicks the button once the logic has enabled it.
inline bool Press(qt::CQuillonWindow& window, int id, int timeoutMs = 10000) {
    QPushButton* button = window.Button(id);
    if (!QTest::qWaitFor([button] { return button->isEnabled(); }, timeoutMs)) {
        return false;
    }
    QTest::mouseClick(button, Qt::LeftButton);
    return true;
}

inline bool Connect(qt::CQuillonWindow& window, int timeoutMs = 10000) {
    return Press(window, IDC_CONNECT) &&
           QTest::qWaitFor(
               [&window] { return window.Button(IDC_CONNECT)->text() == "Desconectar"; },
               timeoutMs);
}

// Connects, opens `hexPath` through the test chooser (installed after the
// window's own) and presses Program; returns once the run has started.
inline bool StartRun(qt::CQuillonWindow& window, platform::RecordingFileChooser& chooser,
                     const std::string& hexPath) {
    if (!Connect(window)) {
        return false;
    }
    chooser.Confirm(hexPath);
    return Press(window, IDC_OPEN_HEX) && Press(window, IDC_PROGRAM);
}

// The last line written and the bar filled by the progress timer.
inline bool WaitForVerification(qt::CQuillonWindow& window, int timeoutMs = 60000) {
    const QProgressBar* bar = window.Form().progressBar;
    return QTest::qWaitFor(
        [&window, bar] {
            return PaneEndsWith(window, lines::VERIFIED) && bar->value() == bar->maximum();
        },
        timeoutMs);
}

}  // namespace quillon::test
