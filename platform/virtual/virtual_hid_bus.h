#pragma once
// Test backing of the HID seam: an in-process bus on which tests and the
// simulator plug devices. Each device has ids, a path and a handler that
// receives the output reports written to it; the device answers with
// SendInputReport. Unplugging raises the same notices as the system does.
// While it lives, the bus is the installed HID backend.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/hid.h"

namespace quillon::platform {

class VirtualHidBus : public HidBackend {
  public:
    // Receives each output report, all 65 bytes with the report id first.
    using ReportHandler = std::function<void(std::span<const std::uint8_t> report)>;

    VirtualHidBus();
    ~VirtualHidBus() override;
    VirtualHidBus(const VirtualHidBus&) = delete;
    VirtualHidBus& operator=(const VirtualHidBus&) = delete;

    // Devices are listed in the order they were plugged.
    void Plug(const HidInterfaceInfo& info, ReportHandler handler = {});
    void Unplug(const std::string& path);
    // Queues one input report of 64 payload bytes (shorter: filled with 0xFF).
    void SendInputReport(const std::string& path, std::span<const std::uint8_t> payload);
    // Opening fails with this errno value until set back to 0.
    void RefuseOpen(const std::string& path, int error);

    int OpenConnections(const std::string& path) const;
    std::vector<std::vector<std::uint8_t>> WrittenReports(const std::string& path) const;

    // HidBackend
    std::vector<HidInterfaceInfo> Enumerate() override;
    std::unique_ptr<HidConnection> Open(const std::string& path, int* error) override;
    HidNotification RegisterNotification(WindowHandle window) override;
    void UnregisterNotification(HidNotification notification) override;

  private:
    class Connection;
    struct Device {
        HidInterfaceInfo info;
        ReportHandler handler;
        bool present = true;
        int refuseOpen = 0;
        int openConnections = 0;
        std::deque<std::vector<std::uint8_t>> input;
        std::vector<std::vector<std::uint8_t>> written;
    };

    void Notify(std::uint32_t event, const std::string& path);

    mutable std::mutex m_lock;
    std::condition_variable m_inputArrived;
    std::vector<std::shared_ptr<Device>> m_devices;
    std::map<HidNotification, WindowHandle> m_notifications;
    HidNotification m_nextNotification = 1;
    HidBackend* m_previous = nullptr;
};

}  // namespace quillon::platform
