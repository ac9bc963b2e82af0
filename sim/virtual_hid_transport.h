#pragma once
// The simulated device plugged into the in-process virtual HID bus, with the
// Tessel's ids, so that tests run the USB HID link against it unchanged.
// Output reports are fed to the device as the bus hands them over; replies
// go back as 64-byte input reports filled with 0xFF. Replies due at once are
// sent before the writer's call returns; replies due later (delay, pacing)
// are sent by a thread of the transport at their due times. With report
// pacing the writer's call also blocks until its report's slot on the link
// has passed, as a write to a real interrupt endpoint does.

#include <memory>
#include <string>
#include <thread>

#include "platform/virtual/virtual_hid_bus.h"
#include "sim/link_pacer.h"
#include "sim/tessel_device.h"

namespace quillon::sim {

inline constexpr const char* SIM_HID_PATH = "/dev/hidraw-sim0";
inline constexpr const char* SIM_HID_SERIAL = "SIM-0001";

class CVirtualHidTransport {
  public:
    // Plugs the device into the bus. Both must outlive the transport.
    CVirtualHidTransport(platform::VirtualHidBus& bus, CTesselDevice& device,
                         const LinkPacing& pacing = {}, std::string path = SIM_HID_PATH,
                         std::string serial = SIM_HID_SERIAL);
    // Stops the thread and unplugs the device; replies not yet due are lost.
    ~CVirtualHidTransport();
    CVirtualHidTransport(const CVirtualHidTransport&) = delete;
    CVirtualHidTransport& operator=(const CVirtualHidTransport&) = delete;

    const std::string& Path() const;

  private:
    struct State;
    static void OnOutputReport(const std::shared_ptr<State>& state,
                               std::span<const std::uint8_t> report);
    static void SendDue(State& state);
    void Deliver();

    // Shared with the bus's copy of the handler, which a writer may still be
    // running when the transport goes; it then finds the state stopped.
    std::shared_ptr<State> m_state;
    std::thread m_thread;
};

}  // namespace quillon::sim
