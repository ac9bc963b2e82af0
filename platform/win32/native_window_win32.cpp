#include "platform/win32/native_window.h"

// After our own headers: <windows.h> defines WM_DEVICECHANGE, DBT_* and
// WM_USER as macros of the same values.
#include <windows.h>

#include <dbt.h>

#include <cstddef>
#include <map>
#include <mutex>

namespace quillon::platform::win32 {
namespace {

struct Natives {
    std::mutex lock;
    std::map<WindowHandle, void*> windows;
};

Natives& All() {
    static Natives natives;
    return natives;
}

}  // namespace

void SetNativeWindow(WindowHandle window, void* nativeWindow) {
    Natives& n = All();
    std::lock_guard guard(n.lock);
    if (nativeWindow == nullptr) {
        n.windows.erase(window);
    } else {
        n.windows[window] = nativeWindow;
    }
}

void* NativeWindow(WindowHandle window) {
    Natives& n = All();
    std::lock_guard guard(n.lock);
    const auto it = n.windows.find(window);
    return it == n.windows.end() ? nullptr : it->second;
}

std::optional<DeviceBroadcast> ReadDeviceBroadcast(const void* header) {
    if (header == nullptr) {
        return std::nullopt;
    }
    const auto* hdr = static_cast<const DEV_BROADCAST_HDR*>(header);
    DeviceBroadcast broadcast;
    broadcast.deviceType = hdr->dbch_devicetype;
    if (hdr->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE &&
        hdr->dbch_size > offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name)) {
        const auto* device = static_cast<const DEV_BROADCAST_DEVICEINTERFACE_A*>(header);
        // The name runs to its terminating zero, within the notice's size.
        const std::size_t room =
            hdr->dbch_size - offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name);
        const char* name = device->dbcc_name;
        std::size_t length = 0;
        while (length < room && name[length] != '\0') {
            ++length;
        }
        broadcast.name.assign(name, length);
    }
    return broadcast;
}

}  // namespace quillon::platform::win32
