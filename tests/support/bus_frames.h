#pragma once
// What the loader has sent the simulated Tessel on the virtual HID bus, for
// tests that must wait until a run has reached a given step.

#include <cstdint>

#include "platform/virtual/virtual_hid_bus.h"
#include "protocol/frame_codec.h"
#include "sim/virtual_hid_transport.h"

namespace quillon::test {

// Frames of `command` the loader has begun on the bus: a report (its ID
// first) that starts with SOH starts a frame, and a command of 1 or 4 comes
// escaped.
inline int FramesOf(const platform::VirtualHidBus& bus, std::uint8_t command) {
    int count = 0;
    for (const auto& report : bus.WrittenReports(sim::SIM_HID_PATH)) {
        if (report.size() > 3 && report[1] == SOH) {
            const std::uint8_t code = report[2] == DLE ? report[3] : report[2];
            count += code == command ? 1 : 0;
        }
    }
    return count;
}

}  // namespace quillon::test
