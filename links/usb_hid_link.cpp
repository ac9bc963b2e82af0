#include "links/usb_hid_link.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "i18n/catalogue.h"
#include "platform/message_box.h"

namespace quillon {
namespace {

// The device found by the last successful Open, and its notice registration.
// Process-wide, touched only on the window thread.
std::string g_hidDevicePath;
platform::HidNotification g_hidNotification = platform::NO_HID_NOTIFICATION;

char Lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

CUsbHidLink::~CUsbHidLink() {
    if (m_connected) {
        Close();
    }
}

bool CUsbHidLink::Open(std::int32_t vendorId, std::int32_t productId,
                       platform::WindowHandle notifyWindow, const UsbHidSelector& only) {
    if (m_device) {
        Close();  // never hold two devices
    }
    m_connected = false;
    m_openedPath.clear();
    m_openedSerial.clear();
    platform::HidBackend& hid = platform::Hid();
    std::string busyPath;  // the first wanted device another process holds
    for (const platform::HidInterfaceInfo& info : hid.Enumerate()) {
        // An interface the selector leaves out is not even opened: another
        // loader may be programming that device right now.
        if ((only.serial && info.serial != *only.serial) ||
            (only.path && info.path != *only.path)) {
            continue;
        }
        int error = 0;
        std::unique_ptr<platform::HidConnection> device = hid.Open(info.path, &error);
        if (!device && error == EBUSY && busyPath.empty() && info.vendorId == vendorId &&
            info.productId == productId) {
            busyPath = info.path;
        }
        std::uint16_t vid = 0;
        std::uint16_t pid = 0;
        // The whole 32-bit argument is compared, so an id above 0xFFFF never matches.
        if (device && device->GetIds(vid, pid) && std::int32_t{vid} == vendorId &&
            std::int32_t{pid} == productId) {
            m_device = std::move(device);
            m_connected = true;
            g_hidDevicePath = info.path;
            m_openedPath = info.path;
            m_openedSerial = info.serial;
            // A failed registration leaves the link open; no notices arrive.
            g_hidNotification = hid.RegisterNotification(notifyWindow);
            break;
        }
        // Anything else is closed again as the loop moves on.
    }
    if (!m_connected && !busyPath.empty()) {
        platform::ShowMessageBox(
            "the Tessel at " + busyPath + " is being flashed by another quillon process", {},
            platform::MessageIcon::Error);
    } else if (!m_connected) {
        platform::ShowMessageBox(i18n::Text(i18n::msg::BOX_NOT_CONNECTED), {},
                                 platform::MessageIcon::Error);
    }
    return m_connected;
}

void CUsbHidLink::Close() {
    m_device.reset();
    if (m_connected) {
        m_connected = false;
        if (g_hidNotification != platform::NO_HID_NOTIFICATION) {
            platform::Hid().UnregisterNotification(g_hidNotification);
            g_hidNotification = platform::NO_HID_NOTIFICATION;
        }
    }
}

bool CUsbHidLink::Write(const std::uint8_t* bytes, std::int32_t count) {
    if (!m_connected || !m_device) {
        return false;
    }
    bool result = false;
    while (count > 0) {
        std::uint8_t report[platform::HID_REPORT_SIZE];
        std::memset(report, 0xFF, sizeof report);
        report[0] = 0x00;
        const std::int32_t n = std::min<std::int32_t>(count, platform::HID_PAYLOAD_SIZE);
        std::memcpy(report + 1, bytes, static_cast<std::size_t>(n));
        const int written = m_device->Write(report);
        result = written == static_cast<int>(platform::HID_REPORT_SIZE);
        if (!result) {
            return false;  // the rest is dropped; the frame is resent whole later
        }
        bytes += n;
        count -= n;
    }
    return result;
}

std::uint16_t CUsbHidLink::Read(std::uint8_t* buffer, std::int32_t /*capacity*/) {
    if (!m_connected || !m_device) {
        return 0;
    }
    std::uint8_t payload[platform::HID_PAYLOAD_SIZE];
    if (m_device->Read(payload, HID_READ_TIMEOUT_MS) !=
        static_cast<int>(platform::HID_PAYLOAD_SIZE)) {
        return 0;
    }
    std::memcpy(buffer, payload, sizeof payload);
    return static_cast<std::uint16_t>(sizeof payload);
}

bool CUsbHidLink::MatchesDevicePath(const char* devicePath) const {
    if (devicePath == nullptr) {
        return false;
    }
    const std::size_t length = std::strlen(devicePath);
    if (length != g_hidDevicePath.size()) {
        return false;
    }
    for (std::size_t i = 0; i < length; ++i) {
        if (Lower(devicePath[i]) != Lower(g_hidDevicePath[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace quillon
