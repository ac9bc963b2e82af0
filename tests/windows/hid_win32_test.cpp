// The Windows HID backing on the system's own calls: the SetupAPI search over
// whatever HID interfaces the machine has, and device notices for a window
// without a native window of its own (the terminal's), which a message-only
// window on a thread of the backing forwards.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "links/usb_hid_link.h"
#include "platform/hid.h"
#include "platform/virtual/recording_message_box.h"
#include "platform/virtual/recording_target.h"
#include "platform/win32/hid_read_win32.h"

// After our own headers: <windows.h> defines WM_DEVICECHANGE and DBT_* as
// macros of the same values.
#include <windows.h>

#include <dbt.h>

namespace quillon {
namespace {

TEST(WindowsHid, NoTesselAmongThePresentDevices) {
    // Under Wine: its virtual mouse and keyboard, neither a Tessel.
    const auto present = platform::SystemHidBackend().Enumerate();
    for (const auto& info : present) {
        EXPECT_FALSE(info.path.empty());
        if (info.vendorId == 0x04D8 && info.productId == 0x003C) {
            GTEST_SKIP() << "a Tessel is plugged in";
        }
    }
    platform::RecordingMessageBox boxes;
    platform::RecordingTarget window;
    CUsbHidLink link;
    EXPECT_FALSE(link.Open(0x04D8, 0x003C, window.Handle()));
    EXPECT_FALSE(link.IsOpen());
    ASSERT_EQ(boxes.Shown().size(), 1u);
    EXPECT_EQ(boxes.Shown()[0].text, "Tessel no conectado");
    EXPECT_EQ(boxes.Shown()[0].icon, platform::MessageIcon::Error);
}

TEST(WindowsHid, WhatAReadHandsUpAsItEnds) {
    struct Case {
        const char* what;
        bool inTime;
        bool succeeded;
        std::size_t got;
        int expected;
    } cases[] = {
        {"a report in time", true, true, platform::HID_REPORT_SIZE, 64},
        {"a short report in time", true, true, 3, 0},
        {"failed in time: the device is gone", true, false, 0, -1},
        {"cancelled after the time-out", false, false, 0, 0},
        // The report landed between the time-out and the cancel: dropping
        // it would lose the device's reply for good.
        {"a report just before the cancel", false, true, platform::HID_REPORT_SIZE, 64},
        {"a short report just before the cancel", false, true, 5, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::HidReadOutcome(c.inTime, c.succeeded, c.got), c.expected) << c.what;
    }
}

TEST(WindowsHid, NoticesReachAWindowWithoutANativeOne) {
    platform::HidBackend& hid = platform::SystemHidBackend();
    platform::RecordingTarget window;
    const platform::HidNotification notification = hid.RegisterNotification(window.Handle());
    ASSERT_NE(notification, platform::NO_HID_NOTIFICATION);

    // The system would send this when an interface leaves; send it ourselves,
    // in both forms: Windows gives this window the ANSI name, Wine the UTF-16
    // one.
    HWND forwarder = FindWindowExA(HWND_MESSAGE, nullptr, "QuillonDeviceNotices", nullptr);
    ASSERT_NE(forwarder, nullptr);
    const std::string path =
        "\\\\?\\HID#VID_04D8&PID_003C#7&1&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";
    const std::size_t at = offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name);
    for (const bool wide : {false, true}) {
        SCOPED_TRACE(wide ? "UTF-16 name" : "ANSI name");
        const std::size_t unit = wide ? sizeof(wchar_t) : 1;
        std::vector<std::uint8_t> notice(at + (path.size() + 1) * unit);
        for (std::size_t i = 0; i < path.size(); ++i) {
            notice[at + i * unit] = static_cast<std::uint8_t>(path[i]);  // ASCII, little-endian
        }
        auto* header = reinterpret_cast<DEV_BROADCAST_HDR*>(notice.data());
        header->dbch_size = static_cast<DWORD>(notice.size());
        header->dbch_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        SendMessageA(forwarder, WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE,
                     reinterpret_cast<LPARAM>(header));

        const auto message = window.Take(std::chrono::seconds(5));
        ASSERT_TRUE(message);
        EXPECT_EQ(message->message, static_cast<std::uint32_t>(WM_DEVICECHANGE));
        EXPECT_EQ(message->wParam, static_cast<std::uintptr_t>(DBT_DEVICEREMOVECOMPLETE));
        ASSERT_TRUE(message->device);
        EXPECT_EQ(message->device->deviceType,
                  static_cast<std::uint32_t>(DBT_DEVTYP_DEVICEINTERFACE));
        EXPECT_EQ(message->device->name, path);
    }

    // Ending the registration ends the thread and its window.
    hid.UnregisterNotification(notification);
    EXPECT_EQ(FindWindowExA(HWND_MESSAGE, nullptr, "QuillonDeviceNotices", nullptr), nullptr);
}

}  // namespace
}  // namespace quillon
