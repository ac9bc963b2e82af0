/*
 * Keeps a list of in-memory devices behind one mutex and serves them through the HidBackend
 * interface while the bus is installed. Output reports go from a connection to the device's
 * handler; input reports are queued on the device, and a condition variable wakes the readers.
 * Handlers and window messages run with the mutex released, so they may call back into the bus. A
 * connection refers to the bus and locks its mutex even when destroyed, so the bus must outlive
 * its connections.
 */
#include "platform/virtual/virtual_hid_bus.h"

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace quillon::platform {

// Shares ownership of the device, so after Unplug has dropped it from the list the connection can
// still read present as false and fail, instead of touching freed memory.
class VirtualHidBus::Connection : public HidConnection {
  public:
    Connection(VirtualHidBus& bus, std::shared_ptr<Device> device)
        : m_bus(bus), m_device(std::move(device)) {}
    ~Connection() override {
        std::lock_guard guard(m_bus.m_lock);
        --m_device->openConnections;
    }

    bool GetIds(std::uint16_t& vendorId, std::uint16_t& productId) override {
        std::lock_guard guard(m_bus.m_lock);
        if (!m_device->present) {
            return false;
        }
        vendorId = m_device->info.vendorId;
        productId = m_device->info.productId;
        return true;
    }

    int Write(const std::uint8_t* report) override {
        // Copied under the lock and called after it, so the handler stays valid even if it unplugs
        // its own device.
        ReportHandler handler;
        std::vector<std::uint8_t> copy(report, report + HID_REPORT_SIZE);
        {
            std::lock_guard guard(m_bus.m_lock);
            if (!m_device->present) {
                return -1;
            }
            // Recorded before the handler runs, so a handler that calls WrittenReports already
            // finds this report there.
            m_device->written.push_back(copy);
            handler = m_device->handler;
        }
        // Outside the lock: the device usually answers at once with input reports.
        if (handler) {
            handler(copy);
        }
        return static_cast<int>(HID_REPORT_SIZE);
    }

    int Read(std::uint8_t* payload, int timeoutMs) override {
        std::unique_lock guard(m_bus.m_lock);
        // One condition variable serves all devices, so the predicate looks at this device again
        // after each wake. A timeout of 0 tests it once without waiting.
        const bool ready = m_bus.m_inputArrived.wait_for(
            guard, std::chrono::milliseconds(timeoutMs),
            [this] { return !m_device->present || !m_device->input.empty(); });
        // Tested before the queue: once a device is unplugged, reports still queued are dropped
        // and the read gives -1.
        if (!m_device->present) {
            return -1;
        }
        if (!ready) {
            return 0;
        }
        const std::vector<std::uint8_t> report = std::move(m_device->input.front());
        m_device->input.pop_front();
        std::copy(report.begin(), report.end(), payload);
        return static_cast<int>(HID_PAYLOAD_SIZE);
    }

  private:
    VirtualHidBus& m_bus;
    std::shared_ptr<Device> m_device;
};

VirtualHidBus::VirtualHidBus() {
    // Kept so that the destructor can put it back. Nested buses must therefore end in reverse
    // order of their creation.
    m_previous = SetHidBackend(this);
}

VirtualHidBus::~VirtualHidBus() {
    SetHidBackend(m_previous);
}

// A path plugged twice gives two entries: Open and WrittenReports use the first, SendInputReport
// reaches both, and Unplug removes both with a single notice.
void VirtualHidBus::Plug(const HidInterfaceInfo& info, ReportHandler handler) {
    {
        std::lock_guard guard(m_lock);
        auto device = std::make_shared<Device>();
        device->info = info;
        device->handler = std::move(handler);
        m_devices.push_back(std::move(device));
    }
    Notify(DBT_DEVICEARRIVAL, info.path);
}

void VirtualHidBus::Unplug(const std::string& path) {
    bool found = false;
    {
        std::lock_guard guard(m_lock);
        for (auto it = m_devices.begin(); it != m_devices.end();) {
            if ((*it)->info.path == path) {
                (*it)->present = false;  // open connections now fail
                it = m_devices.erase(it);
                found = true;
            } else {
                ++it;
            }
        }
    }
    // Wakes blocked readers so they return -1 now rather than at their time-out.
    m_inputArrived.notify_all();
    if (found) {
        // Sent after the erase, so a window that enumerates on this notice no longer finds the
        // device.
        Notify(DBT_DEVICEREMOVECOMPLETE, path);
    }
}

void VirtualHidBus::SendInputReport(const std::string& path,
                                    std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> report(HID_PAYLOAD_SIZE, 0xFF);
    // Three payload bytes become those three and 61 of 0xFF; anything past 64 bytes is cut off.
    std::copy_n(payload.begin(), std::min(payload.size(), HID_PAYLOAD_SIZE), report.begin());
    {
        std::lock_guard guard(m_lock);
        for (const auto& device : m_devices) {
            if (device->info.path == path) {
                // Queued even when nothing is open; a later connection reads it. Connections to
                // one device share the queue, so each report reaches one of them.
                device->input.push_back(report);
            }
        }
    }
    m_inputArrived.notify_all();
}

void VirtualHidBus::RefuseOpen(const std::string& path, int error) {
    std::lock_guard guard(m_lock);
    for (const auto& device : m_devices) {
        if (device->info.path == path) {
            device->refuseOpen = error;
        }
    }
}

int VirtualHidBus::OpenConnections(const std::string& path) const {
    std::lock_guard guard(m_lock);
    int open = 0;
    for (const auto& device : m_devices) {
        if (device->info.path == path) {
            // Counts only devices still plugged: connections left over from before an unplug are
            // not included, even if the same path is plugged again.
            open += device->openConnections;
        }
    }
    return open;
}

std::vector<std::vector<std::uint8_t>> VirtualHidBus::WrittenReports(
    const std::string& path) const {
    std::lock_guard guard(m_lock);
    for (const auto& device : m_devices) {
        if (device->info.path == path) {
            return device->written;
        }
    }
    return {};
}

std::vector<HidInterfaceInfo> VirtualHidBus::Enumerate() {
    std::lock_guard guard(m_lock);
    std::vector<HidInterfaceInfo> found;
    for (const auto& device : m_devices) {
        found.push_back(device->info);
    }
    return found;
}

std::unique_ptr<HidConnection> VirtualHidBus::Open(const std::string& path, int* error) {
    std::lock_guard guard(m_lock);
    for (const auto& device : m_devices) {
        if (device->info.path != path) {
            continue;
        }
        if (device->refuseOpen != 0) {
            if (error != nullptr) {
                *error = device->refuseOpen;
            }
            return nullptr;
        }
        ++device->openConnections;
        return std::make_unique<Connection>(*this, device);
    }
    if (error != nullptr) {
        *error = ENOENT;
    }
    return nullptr;
}

HidNotification VirtualHidBus::RegisterNotification(WindowHandle window) {
    std::lock_guard guard(m_lock);
    const HidNotification handle = m_nextNotification++;
    m_notifications[handle] = window;
    return handle;
}

void VirtualHidBus::UnregisterNotification(HidNotification notification) {
    std::lock_guard guard(m_lock);
    m_notifications.erase(notification);
}

void VirtualHidBus::Notify(std::uint32_t event, const std::string& path) {
    // Handles are copied first because posting under the non-recursive mutex would deadlock if the
    // receiver called the bus.
    std::vector<WindowHandle> windows;
    {
        std::lock_guard guard(m_lock);
        for (const auto& [handle, window] : m_notifications) {
            windows.push_back(window);
        }
    }
    for (WindowHandle window : windows) {
        WindowMessage message;
        message.message = WM_DEVICECHANGE;
        message.wParam = event;
        message.device = DeviceBroadcast{DBT_DEVTYP_DEVICEINTERFACE, path};
        PostWindowMessage(window, std::move(message));
    }
}

}  // namespace quillon::platform
