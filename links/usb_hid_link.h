#pragma once
// The byte stream over a USB HID device with 64-byte reports: each write is
// cut into 65-byte output reports (report id 0, then up to 64 bytes, 0xFF
// after the last), each read hands up one input report's 64 bytes.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/hid.h"

namespace quillon {

inline constexpr int HID_READ_TIMEOUT_MS = 100;

// Which of the interfaces with the wanted ids may be opened: with a serial,
// only one whose serial number string is exactly it; with a path, only the
// interface at exactly that path (as the enumeration gives it).
struct UsbHidSelector {
    std::optional<std::string> serial;
    std::optional<std::string> path;
};

class CUsbHidLink {
  public:
    CUsbHidLink() = default;
    ~CUsbHidLink();
    CUsbHidLink(const CUsbHidLink&) = delete;
    CUsbHidLink& operator=(const CUsbHidLink&) = delete;

    // Opens the first present interface, in the system's order, whose ids
    // equal the arguments and that the selector lets through; an id above
    // 0xFFFF never matches. Registers the window for device notices. Shows
    // "Tessel no conectado" when none is found, or, when a wanted one is
    // held by another quillon process (a flashing one), that it is.
    bool Open(std::int32_t vendorId, std::int32_t productId, platform::WindowHandle notifyWindow,
              const UsbHidSelector& only = {});
    bool IsOpen() const { return m_connected; }
    void Close();
    // True when every report went out whole; false for count 0 or a closed link.
    bool Write(const std::uint8_t* bytes, std::int32_t count);
    // 64 when a report came within 100 ms (buffer needs room for 64 whatever
    // capacity says), else 0.
    std::uint16_t Read(std::uint8_t* buffer, std::int32_t capacity);
    // Whether the path names the device the last successful Open found,
    // letter case aside; still true after Close.
    bool MatchesDevicePath(const char* devicePath) const;
    // The interface the last successful Open found, as the enumeration gave
    // it: its path and its serial number string (empty when it gives none).
    // Kept after Close; emptied by an Open that finds none.
    const std::string& OpenedPath() const { return m_openedPath; }
    const std::string& OpenedSerial() const { return m_openedSerial; }

  private:
    // One connection serves for reading and writing: hidapi is not safe for
    // two threads on one device, and all of this link's I/O is on the worker.
    std::unique_ptr<platform::HidConnection> m_device;
    bool m_connected = false;
    std::string m_openedPath;
    std::string m_openedSerial;
};

}  // namespace quillon
