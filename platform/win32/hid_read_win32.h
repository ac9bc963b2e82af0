#pragma once
// What an overlapped HID read hands up, apart from the Win32 calls, so that
// the case no device can be made to produce on demand (a report that lands
// between the time-out and the cancel) is tested all the same.

#include <cstddef>

#include "platform/hid.h"

namespace quillon::platform {

// inTime: the read finished within the wait. succeeded, got: what
// GetOverlappedResult said once the read had finished, after a cancel when
// it had not. Returns what HidConnection::Read returns.
constexpr int HidReadOutcome(bool inTime, bool succeeded, std::size_t got) {
    if (succeeded) {
        // A cancel that came too late does not undo the read: the report is
        // in the buffer and the device will not send it again.
        return got == HID_REPORT_SIZE ? static_cast<int>(HID_PAYLOAD_SIZE) : 0;
    }
    // Cancelled is the time-out's own end; failing by itself is the
    // device's (unplugged, say).
    return inTime ? -1 : 0;
}

}  // namespace quillon::platform
