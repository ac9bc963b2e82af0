// HID on Linux: hidapi's hidraw backend for the devices, a libudev monitor
// for arrivals and removals.

#include <errno.h>
#include <hidapi.h>
#include <libudev.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "platform/hid.h"
#include "platform/posix/fd_io.h"

namespace quillon::platform {
namespace {

// A null string gives an empty result, the form HidInterfaceInfo uses for a string the device
// lacks. The branches pick one to four bytes by the size of the value: 0xE9 gives 0xC3 0xA9, and
// 0x20AC gives 0xE2 0x82 0xAC.
std::string ToUtf8(const wchar_t* text) {
    std::string out;
    if (text == nullptr) {
        return out;
    }
    for (; *text != L'\0'; ++text) {
        // wchar_t holds UTF-32 here; a negative value becomes >= 0x110000 and
        // is dropped below, like any other value that is no code point.
        const auto c = static_cast<std::uint32_t>(*text);  // NOLINT(bugprone-signed-char-misuse)
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x110000) {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// /dev/hidraw2 before /dev/hidraw10.
bool PathBefore(const std::string& a, const std::string& b) {
    // After a common prefix the shorter path has the lower number, 12 characters against 13 in the
    // case above. Plain string order would put hidraw10 first, since '1' sorts before '2'.
    return a.size() != b.size() ? a.size() < b.size() : a < b;
}

class HidapiConnection : public HidConnection {
  public:
    // Owns the device and lock, the descriptor that keeps the node to this
    // process.
    HidapiConnection(hid_device* device, int lock) : m_device(device), m_lock(lock) {}
    // The device is closed before the lock goes, so another process that gets the lock never finds
    // this one still using the node.
    ~HidapiConnection() override {
        hid_close(m_device);
        close(m_lock);
    }
    HidapiConnection(const HidapiConnection&) = delete;
    HidapiConnection& operator=(const HidapiConnection&) = delete;

    bool GetIds(std::uint16_t& vendorId, std::uint16_t& productId) override {
        // The info belongs to hidapi and is not freed here. On failure both arguments keep their
        // old values.
        const hid_device_info* info = hid_get_device_info(m_device);
        if (info == nullptr) {
            return false;
        }
        vendorId = info->vendor_id;
        productId = info->product_id;
        return true;
    }

    int Write(const std::uint8_t* report) override {
        return hid_write(m_device, report, HID_REPORT_SIZE);
    }

    int Read(std::uint8_t* payload, int timeoutMs) override {
        // hidraw hands up the report without its id when the device numbers
        // none; a short report is filled out as the device would fill it.
        std::uint8_t report[HID_REPORT_SIZE];
        const int n = hid_read_timeout(m_device, report, sizeof report, timeoutMs);
        if (n <= 0) {
            return n < 0 ? -1 : 0;
        }
        // An 8-byte report gives 8 copied bytes and 56 of 0xFF, and the caller is still told 64.
        // The cap keeps a 65-byte result from overrunning the payload.
        const std::size_t got =
            std::min<std::size_t>(static_cast<std::size_t>(n), HID_PAYLOAD_SIZE);
        std::memcpy(payload, report, got);
        std::memset(payload + got, 0xFF, HID_PAYLOAD_SIZE - got);
        return static_cast<int>(HID_PAYLOAD_SIZE);
    }

  private:
    hid_device* m_device;
    int m_lock;
};

// Watches the hidraw subsystem on a thread of its own while any window is
// registered, and posts WM_DEVICECHANGE to each.
class UdevWatcher {
  public:
    ~UdevWatcher() { Stop(); }

    // The first registration starts the thread, and later ones share it. A failed Start has
    // released what it took, so a later call can try again.
    HidNotification Register(WindowHandle window) {
        std::lock_guard guard(m_lock);
        if (!m_thread.joinable() && !Start()) {
            return NO_HID_NOTIFICATION;
        }
        const HidNotification handle = m_next++;
        m_windows[handle] = window;
        return handle;
    }

    void Unregister(HidNotification handle) {
        bool last = false;
        {
            std::lock_guard guard(m_lock);
            // An unknown or already removed handle erases nothing, so it cannot stop the watcher.
            last = m_windows.erase(handle) != 0 && m_windows.empty();
        }
        // Stop runs after the guard is gone because it joins the thread, and that thread takes
        // m_lock in Forward. Joining with the lock held could leave each waiting for the other.
        if (last) {
            Stop();
        }
    }

  private:
    bool Start() {
        m_udev = udev_new();
        if (m_udev == nullptr) {
            return false;
        }
        // Without udevd the "udev" source never delivers; the kernel's own
        // events then serve, only without udev's rules applied first.
        const char* source = access("/run/udev/control", F_OK) == 0 ? "udev" : "kernel";
        m_monitor = udev_monitor_new_from_netlink(m_udev, source);
        // The pipe comes last, so if an earlier step fails m_wake still holds -1 twice and Release
        // closes only what exists.
        if (m_monitor == nullptr ||
            udev_monitor_filter_add_match_subsystem_devtype(m_monitor, "hidraw", nullptr) < 0 ||
            udev_monitor_enable_receiving(m_monitor) < 0 || pipe(m_wake) != 0) {
            Release();
            return false;
        }
        // The thread starts once the monitor and pipe are ready, since Run reads both without
        // taking the lock.
        m_thread = std::thread([this] { Run(); });
        return true;
    }

    void Stop() {
        if (m_thread.joinable()) {
            // Run waits in poll with no time limit; a byte in the pipe is what wakes it to end.
            const char stop = 1;
            [[maybe_unused]] const ssize_t ignored = write(m_wake[1], &stop, 1);
            m_thread.join();
        }
        // Only after the join, as Run polls these descriptors until it returns. Release resets
        // each member, so calling it again does nothing.
        Release();
    }

    void Release() {
        for (int& fd : m_wake) {
            if (fd >= 0) {
                close(fd);
                fd = -1;
            }
        }
        if (m_monitor != nullptr) {
            udev_monitor_unref(m_monitor);
            m_monitor = nullptr;
        }
        if (m_udev != nullptr) {
            udev_unref(m_udev);
            m_udev = nullptr;
        }
    }

    void Run() {
        pollfd fds[2] = {{udev_monitor_get_fd(m_monitor), POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        for (;;) {
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;
            }
            // Checked before the monitor, so a stop wins over device events that are still queued.
            if (fds[1].revents != 0) {
                return;
            }
            if (fds[0].revents != 0) {
                Forward(udev_monitor_receive_device(m_monitor));
            }
        }
    }

    // Takes over the caller's reference to the device. The action and node strings belong to the
    // device, so the reference is dropped only after the messages are built.
    void Forward(udev_device* device) {
        if (device == nullptr) {
            return;
        }
        const char* action = udev_device_get_action(device);
        const char* node = udev_device_get_devnode(device);
        // Stays 0 for an action other than "add" or "remove", and such an event is dropped.
        std::uint32_t event = 0;
        if (action != nullptr && std::strcmp(action, "add") == 0) {
            event = DBT_DEVICEARRIVAL;
        } else if (action != nullptr && std::strcmp(action, "remove") == 0) {
            event = DBT_DEVICEREMOVECOMPLETE;
        }
        if (event != 0 && node != nullptr) {
            // Posting under the lock means that once Unregister has returned, nothing more is
            // posted for that handle.
            std::lock_guard guard(m_lock);
            for (const auto& [handle, window] : m_windows) {
                WindowMessage message;
                message.message = WM_DEVICECHANGE;
                message.wParam = event;
                message.device = DeviceBroadcast{DBT_DEVTYP_DEVICEINTERFACE, node};
                PostWindowMessage(window, std::move(message));
            }
        }
        udev_device_unref(device);
    }

    // Guards m_windows and m_next, which callers change while the watcher thread reads the
    // windows.
    std::mutex m_lock;
    std::map<HidNotification, WindowHandle> m_windows;
    // Starts at 1 because 0 is NO_HID_NOTIFICATION.
    HidNotification m_next = 1;
    std::thread m_thread;
    udev* m_udev = nullptr;
    udev_monitor* m_monitor = nullptr;
    // Run polls the first end and Stop writes to the second; -1 marks an end that is not open.
    int m_wake[2] = {-1, -1};
};

class LinuxHidBackend : public HidBackend {
  public:
    std::vector<HidInterfaceInfo> Enumerate() override {
        std::vector<HidInterfaceInfo> found;
        // Zero for both ids matches every vendor and product; choosing among them is left to the
        // caller.
        hid_device_info* list = hid_enumerate(0, 0);
        for (const hid_device_info* d = list; d != nullptr; d = d->next) {
            found.push_back({d->path != nullptr ? d->path : "", d->vendor_id, d->product_id,
                             ToUtf8(d->manufacturer_string), ToUtf8(d->product_string),
                             ToUtf8(d->serial_number)});
        }
        hid_free_enumeration(list);
        // Sorting by path gives the steady order that HidBackend promises. Entries with the same
        // path keep the order hidapi listed them in.
        std::stable_sort(found.begin(), found.end(),
                         [](const auto& a, const auto& b) { return PathBefore(a.path, b.path); });
        return found;
    }

    std::unique_ptr<HidConnection> Open(const std::string& path, int* error) override {
        int reason = 0;
        // Taken before the device is touched: a second loader's requests
        // would otherwise land between the first one's.
        const int lock = posix::LockDeviceNode(path, &reason);
        // The reason is EBUSY when another open of the node holds the lock, which lets a caller
        // tell a device in use from one that cannot be opened.
        if (lock < 0) {
            if (error != nullptr) {
                *error = reason;
            }
            return nullptr;
        }
        // Cleared so that a value left by an earlier call is not reported as this failure's
        // reason. If hidapi fails without setting errno, the caller gets ENODEV.
        errno = 0;
        hid_device* device = hid_open_path(path.c_str());
        if (device == nullptr) {
            if (error != nullptr) {
                *error = errno != 0 ? errno : ENODEV;
            }
            // Comes after errno has been read, because close may change it.
            close(lock);
            return nullptr;
        }
        // From here the connection owns both, and the node stays locked until it is destroyed.
        return std::make_unique<HidapiConnection>(device, lock);
    }

    HidNotification RegisterNotification(WindowHandle window) override {
        return m_watcher.Register(window);
    }
    void UnregisterNotification(HidNotification notification) override {
        m_watcher.Unregister(notification);
    }

  private:
    UdevWatcher m_watcher;
};

}  // namespace

HidBackend& SystemHidBackend() {
    // Built on the first call and kept until the program exits, when its watcher stops the thread
    // if it still runs.
    static LinuxHidBackend backend;
    return backend;
}

}  // namespace quillon::platform
