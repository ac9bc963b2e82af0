#include "platform/win32/native_window.h"
#include "platform/win32/utf16.h"

// After our own headers: <windows.h> defines WM_DEVICECHANGE, DBT_* and
// WM_USER as macros of the same values.
#include <windows.h>

#include <dbt.h>

#include <cstddef>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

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

// A UTF-16 name of at most `room` characters, to its terminating zero, in
// UTF-8 as the device list gives paths.
std::string NarrowName(const char* bytes, std::size_t room) {
    std::wstring wide;
    for (std::size_t i = 0; i < room; ++i) {
        wchar_t c = 0;
        std::memcpy(&c, bytes + i * sizeof c, sizeof c);  // the notice need not be aligned
        if (c == L'\0') {
            break;
        }
        wide.push_back(c);
    }
    return Narrow(wide);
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
        static_assert(offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name) ==
                      offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name));
        const std::size_t room =
            hdr->dbch_size - offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name);
        const char* name =
            static_cast<const char*>(header) + offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name);
        // Windows hands a window registered through RegisterDeviceNotificationA
        // the ANSI name; Wine hands it the UTF-16 one all the same. A device
        // path's characters are ASCII, so its second byte is NUL in UTF-16
        // only: an ANSI path is never one character long.
        if (room >= 2 * sizeof(wchar_t) && name[0] != '\0' && name[1] == '\0') {
            broadcast.name = NarrowName(name, room / sizeof(wchar_t));
        } else {
            // The name runs to its terminating zero, within the notice's size.
            std::size_t length = 0;
            while (length < room && name[length] != '\0') {
                ++length;
            }
            broadcast.name.assign(name, length);
        }
    }
    return broadcast;
}

}  // namespace quillon::platform::win32
