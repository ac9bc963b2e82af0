#pragma once
// A window against the simulated Tessel on the virtual HID bus, driven as the
// operator drives it: by pressing its buttons while its events run. The
// sequence is written once here for every window; each toolkit's tests say
// how to wait, look and click by specialising WindowDriver for their window
// (tests/qt/operator_run.h, ui/win32/tests/operator_run.h). No toolkit here.

#include <memory>
#include <string>
#include <type_traits>

#include "i18n/catalogue.h"
#include "platform/virtual/recording_file_chooser.h"
#include "platform/virtual/virtual_hid_bus.h"
#include "sim/tessel_device.h"
#include "sim/virtual_hid_transport.h"
#include "ui/resource.h"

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

// Specialised for each toolkit's window type W, with:
//   static bool WaitFor(const std::function<bool()>& done, int timeoutMs);
//       true once done holds; the window's events run meanwhile
//   static bool Enabled(const W&, int id);
//   static void Click(W&, int id);
//   static bool ButtonTextIs(const W&, int id, const char* text);
//   static bool PaneEndsWith(const W&, const char* line);
// Texts in UTF-8, as i18n::Text gives them.
//   static bool ProgressFull(const W&);
template <typename W>
struct WindowDriver;

template <typename W>
using DriverOf = WindowDriver<std::remove_cvref_t<W>>;

// Clicks the button once the logic has enabled it.
template <typename W>
bool Press(W&& window, int id, int timeoutMs = 10000) {
    using Driver = DriverOf<W>;
    if (!Driver::WaitFor([&window, id] { return Driver::Enabled(window, id); }, timeoutMs)) {
        return false;
    }
    Driver::Click(window, id);
    return true;
}

template <typename W>
bool Connect(W&& window, int timeoutMs = 10000) {
    using Driver = DriverOf<W>;
    return Press(window, IDC_CONNECT) &&
           Driver::WaitFor(
               [&window] {
                   return Driver::ButtonTextIs(window, IDC_CONNECT,
                                               i18n::Text(i18n::msg::BUTTON_DISCONNECT));
               },
               timeoutMs);
}

// Connects, opens `hexPath` through the test chooser (installed after the
// window's own) and presses Program; returns once the run has started.
template <typename W>
bool StartRun(W&& window, platform::RecordingFileChooser& chooser, const std::string& hexPath) {
    if (!Connect(window)) {
        return false;
    }
    chooser.Confirm(hexPath);
    return Press(window, IDC_OPEN_HEX) && Press(window, IDC_PROGRAM);
}

// The last line written and the bar filled by the progress timer.
template <typename W>
bool WaitForVerification(W&& window, int timeoutMs = 60000) {
    using Driver = DriverOf<W>;
    return Driver::WaitFor(
        [&window] {
            return Driver::PaneEndsWith(window, i18n::Text(i18n::msg::VERIFIED)) &&
                   Driver::ProgressFull(window);
        },
        timeoutMs);
}

}  // namespace quillon::test
