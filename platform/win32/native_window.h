#pragma once
// Windows only: the native window (HWND) behind a registered window handle.
// The Win32 front end records its dialog here after RegisterWindow, so that
// the HID backing can ask the system to send the dialog its device notices
// (RegisterDeviceNotificationA) and the dialog receives WM_DEVICECHANGE
// itself.

#include <optional>

#include "platform/window_message.h"

namespace quillon::platform::win32 {

// nativeWindow is an HWND; nullptr forgets the association.
void SetNativeWindow(WindowHandle window, void* nativeWindow);
// The HWND recorded for the handle, or nullptr.
void* NativeWindow(WindowHandle window);

// Reads the DEV_BROADCAST_HDR that a WM_DEVICECHANGE's lParam points to (or
// nullptr). Gives nothing when there is none; a device-interface notice
// carries its ANSI device path in name.
std::optional<DeviceBroadcast> ReadDeviceBroadcast(const void* header);

}  // namespace quillon::platform::win32
