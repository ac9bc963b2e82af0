#pragma once
// The simulated device as a real HID device of the running kernel, through
// uhid: the tool finds it under /dev/hidraw* with the Tessel's ids and talks
// to it through hidapi exactly as to the real one, and sees it unplugged when
// the simulator stops. Each output report's 64 bytes go to the device; each
// reply goes back as 64-byte input reports, 0xFF after the frame.

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/uhid_device.h"
#include "sim/link_pacer.h"
#include "sim/reply_schedule.h"
#include "sim/tessel_device.h"

namespace quillon::sim {

inline constexpr const char* SIM_UHID_NAME = "Tessel Bootloader";
inline constexpr const char* SIM_UHID_SERIAL = "SIM-0001";

// Vendor-defined: one 64-byte input report and one 64-byte output report,
// neither numbered, as the bootloader declares them.
std::span<const std::uint8_t> TesselReportDescriptor();
platform::UhidIdentity TesselUhidIdentity(const std::string& serial);

// The device's bytes in an output report as hidraw hands it over: the report
// id (0) first, which is not the device's. Empty for anything but an output report.
std::span<const std::uint8_t> OutputPayload(const platform::UhidEvent& event);
// One reply piece as the input reports that carry it: 64 bytes each, the
// last filled out with 0xFF.
std::vector<Bytes> InputReports(std::span<const std::uint8_t> piece);

class CUhidTransport {
  public:
    // The device must outlive the transport.
    explicit CUhidTransport(CTesselDevice& device, const LinkPacing& pacing = {});

    // Creates the HID device and waits until the kernel has started it and
    // made its hidraw node, so that the tool can find it as soon as this
    // returns. False with a one-line reason in *error, also when stop is set
    // meanwhile.
    bool Open(const std::string& serial, const std::atomic<bool>& stop, std::string* error,
              const std::string& node = platform::UHID_NODE);
    const std::string& HidrawPath() const { return m_hidrawPath; }

    // Serves requests until stop is set (returns within about 20 ms of it),
    // then unplugs the device. False when the uhid node failed, with the
    // reason in *error; the device is unplugged then too.
    bool Run(const std::atomic<bool>& stop, std::string* error);

  private:
    bool WaitForNode(const std::atomic<bool>& stop, std::string* error);
    void Handle(const platform::UhidEvent& event);
    void SendDue();

    CTesselDevice& m_device;
    CLinkPacer m_pacer;
    struct Report {};
    CReplySchedule<Report> m_schedule;
    platform::UhidDevice m_uhid;
    std::string m_hidrawPath;
};

}  // namespace quillon::sim
