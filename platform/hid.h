#pragma once
// HID device access: list the present interfaces, open one by its path, read
// its ids, write and read 65-byte reports, and tell windows when an
// interface arrives or leaves. The system backing is hidapi (hidraw) with a
// libudev monitor; tests install a virtual bus instead.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/window_message.h"

namespace quillon::platform {

inline constexpr std::size_t HID_REPORT_SIZE = 65;  // report id, then 64 bytes
inline constexpr std::size_t HID_PAYLOAD_SIZE = 64;

struct HidInterfaceInfo {
    std::string path;
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::string manufacturer;  // UTF-8; empty when the device gives none
    std::string product;
    std::string serial;
};

// One open interface. Not safe for two threads at once: the link keeps all
// of a device's reads and writes on the worker thread.
class HidConnection {
  public:
    virtual ~HidConnection() = default;
    virtual bool GetIds(std::uint16_t& vendorId, std::uint16_t& productId) = 0;
    // Writes one whole report, report id first. Returns the bytes written
    // (HID_REPORT_SIZE when all went out), or -1.
    virtual int Write(const std::uint8_t* report) = 0;
    // Waits up to timeoutMs for one input report and puts its 64 payload
    // bytes (without the report id) in payload. Returns 64, 0 on time-out,
    // -1 on error or when the device is gone.
    virtual int Read(std::uint8_t* payload, int timeoutMs) = 0;
};

using HidNotification = std::uint32_t;
inline constexpr HidNotification NO_HID_NOTIFICATION = 0;

class HidBackend {
  public:
    virtual ~HidBackend() = default;
    // Present interfaces, in the same order each time while nothing changes.
    virtual std::vector<HidInterfaceInfo> Enumerate() = 0;
    // Nothing on failure, with an errno value in *error when given.
    virtual std::unique_ptr<HidConnection> Open(const std::string& path, int* error = nullptr) = 0;
    // From now on, post WM_DEVICECHANGE to the window for every HID interface
    // that arrives or leaves. NO_HID_NOTIFICATION when that cannot be done.
    virtual HidNotification RegisterNotification(WindowHandle window) = 0;
    virtual void UnregisterNotification(HidNotification notification) = 0;
};

// The backend in use: the system's unless a test has installed another.
HidBackend& Hid();
// Installs a backend (nullptr: back to the system's); returns the previous one.
HidBackend* SetHidBackend(HidBackend* backend);

// The system's backend, defined in the platform's own file.
HidBackend& SystemHidBackend();

}  // namespace quillon::platform
