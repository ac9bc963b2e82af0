/*
 * Drives CUsbHidLink against a virtual HID bus and checks what a caller sees of it: which
 * interface Open picks, how data travels in 64-byte reports, what box a failed Open shows, and
 * what closing or unplugging leaves behind. Tests plug interfaces into the bus, open a link by
 * vendor and product id, then compare its answers with what the bus and the recorders saw. The
 * link is handed only the window's handle, so the bus and message recorder must already be alive
 * when Open runs.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "links/usb_hid_link.h"
#include "platform/virtual/recording_message_box.h"
#include "platform/virtual/recording_target.h"
#include "platform/virtual/virtual_hid_bus.h"

namespace quillon {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using platform::HidInterfaceInfo;

const HidInterfaceInfo kTessel{"/dev/hidraw3", 0x04D8, 0x003C, "Maker", "Tessel", "0001"};
// Shares neither id with the Tessel, while kOtherProduct below shares the vendor id, so a search
// by vendor alone would stop at the wrong device.
const HidInterfaceInfo kKeyboard{"/dev/hidraw0", 0x046D, 0xC31C, "Logi", "Keyboard", ""};
const HidInterfaceInfo kOtherProduct{"/dev/hidraw1", 0x04D8, 0x0033, "Maker", "Other", ""};

// gtest builds a new fixture for each test, but the cases looped over inside one test share it,
// with the reports and boxes of earlier cases. Links are locals of the test body, so they are
// destroyed before these members.
class UsbHidLinkTest : public ::testing::Test {
  protected:
    platform::VirtualHidBus bus;
    platform::RecordingMessageBox boxes;
    platform::RecordingTarget window;
};

// Each byte holds its own index, so a byte lost, repeated or moved shows up in a comparison.
// Values would wrap at 256; the longest use is 130.
Bytes Counting(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) {
        b[i] = static_cast<std::uint8_t>(i);
    }
    return b;
}

TEST_F(UsbHidLinkTest, WritesCutTheStreamIntoFilledReports) {
    bus.Plug(kTessel);
    // dataInLast counts the data bytes in the final report: 130 bytes make 64 + 64 + 2, so three
    // reports with 2 in the last, while 64 fills one report exactly and must not bring a second.
    struct Case {
        std::size_t count;
        std::size_t reports;
        std::size_t dataInLast;
    } cases[] = {{64, 1, 64}, {65, 2, 1}, {10, 1, 10}, {130, 3, 2}};
    for (const Case& c : cases) {
        CUsbHidLink link;
        ASSERT_TRUE(link.Open(0x04D8, 0x003C, window.Handle()));
        // The bus keeps the reports of earlier cases, so each case counts from where it started.
        const std::size_t before = bus.WrittenReports(kTessel.path).size();
        const Bytes data = Counting(c.count);
        EXPECT_TRUE(link.Write(data.data(), static_cast<std::int32_t>(data.size())));

        const auto all = bus.WrittenReports(kTessel.path);
        ASSERT_EQ(all.size() - before, c.reports) << c.count;
        Bytes sent;
        for (std::size_t r = before; r < all.size(); ++r) {
            ASSERT_EQ(all[r].size(), 65u);
            EXPECT_EQ(all[r][0], 0x00) << "report id";
            sent.insert(sent.end(), all[r].begin() + 1, all[r].end());
        }
        EXPECT_TRUE(std::equal(data.begin(), data.end(), sent.begin())) << c.count;
        const Bytes& last = all.back();
        // Index 0 is the report id, so the data ends at index dataInLast: for 65 bytes the fill
        // runs from 2 to 64, and for 64 bytes there is nothing to check.
        for (std::size_t i = 1 + c.dataInLast; i < 65; ++i) {
            EXPECT_EQ(last[i], 0xFF) << c.count << " fill at " << i;
        }
    }
}

TEST_F(UsbHidLinkTest, ReadsWholeReportsOrNothing) {
    bus.Plug(kTessel);
    CUsbHidLink link;
    ASSERT_TRUE(link.Open(0x04D8, 0x003C, window.Handle()));

    EXPECT_FALSE(link.Write(nullptr, 0)) << "count 0 sends nothing";
    EXPECT_TRUE(bus.WrittenReports(kTessel.path).empty());

    const Bytes reply{0x01, 0x10, 0x01, 0x21, 0x10, 0x10, 0x04};
    bus.SendInputReport(kTessel.path, reply);
    // Zeroed so that the 0xFF found after the 7 reply bytes must have come from the report. Read
    // is asked for 245 bytes yet gives back one report of 64, which is all this buffer holds.
    Bytes buffer(64, 0);
    ASSERT_EQ(link.Read(buffer.data(), 245), 64);
    EXPECT_TRUE(std::equal(reply.begin(), reply.end(), buffer.begin()));
    EXPECT_EQ(buffer[reply.size()], 0xFF);

    // A silent device: 0 after the 100 ms wait.
    const auto start = Clock::now();
    EXPECT_EQ(link.Read(buffer.data(), 245), 0);
    const auto waited = Clock::now() - start;
    // The lower bound sits 5 ms under the wait to tolerate timer rounding; the loose upper one
    // lets a busy machine pass.
    EXPECT_GE(waited, std::chrono::milliseconds(95));
    EXPECT_LT(waited, std::chrono::seconds(3));
}

TEST_F(UsbHidLinkTest, ClosedLinkDoesNothing) {
    bus.Plug(kTessel);
    CUsbHidLink link;
    const Bytes data{1, 2, 3};
    Bytes buffer(64);
    const auto start = Clock::now();
    EXPECT_FALSE(link.Write(data.data(), 3));
    EXPECT_EQ(link.Read(buffer.data(), 245), 0);
    // Less than the 100 ms an open link waits for a silent device, so Read on a closed link has to
    // return without that wait.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(50));
    EXPECT_TRUE(bus.WrittenReports(kTessel.path).empty());

    ASSERT_TRUE(link.Open(0x04D8, 0x003C, window.Handle()));
    link.Close();
    link.Close();  // a second close does nothing
    EXPECT_FALSE(link.IsOpen());
    EXPECT_EQ(bus.OpenConnections(kTessel.path), 0);
    EXPECT_FALSE(link.Write(data.data(), 3));
}

TEST_F(UsbHidLinkTest, FindsTheFirstDeviceWithBothIds) {
    const HidInterfaceInfo second{"/dev/hidraw7", 0x04D8, 0x003C, "Maker", "Tessel", "0002"};
    bus.Plug(kKeyboard);
    bus.Plug(kOtherProduct);
    bus.Plug(kTessel);
    bus.Plug(second);

    CUsbHidLink link;
    ASSERT_TRUE(link.Open(0x04D8, 0x003C, window.Handle()));
    EXPECT_EQ(bus.OpenConnections(kTessel.path), 1) << "the lower index wins";
    EXPECT_EQ(bus.OpenConnections(second.path), 0);
    EXPECT_EQ(bus.OpenConnections(kOtherProduct.path), 0) << "another product is closed again";
    EXPECT_EQ(bus.OpenConnections(kKeyboard.path), 0);
    EXPECT_TRUE(link.MatchesDevicePath(kTessel.path.c_str()));
    EXPECT_TRUE(boxes.Shown().empty());
}

// Two Tessels and a composite device whose second interface repeats its
// serial: each selector opens the first interface it lets through, or none.
TEST_F(UsbHidLinkTest, SerialAndPathPickOneDevice) {
    const HidInterfaceInfo second{"/dev/hidraw7", 0x04D8, 0x003C, "Maker", "Tessel", "0002"};
    const HidInterfaceInfo twin{"/dev/hidraw9", 0x04D8, 0x003C, "Maker", "Tessel", "0001"};
    const HidInterfaceInfo other{"/dev/hidraw1", 0x04D8, 0x0033, "Maker", "Other", "0002"};
    bus.Plug(other);
    bus.Plug(kTessel);
    bus.Plug(second);
    bus.Plug(twin);
    using Text = std::optional<std::string>;
    // A selector left unset lets any device through; those given must fit together with the ids.
    // Serials match whole, so "000" and "00021" both miss "0002". Paths match by exact case here,
    // unlike in MatchesDevicePath, and "/dev/hidraw1" fails for product 0x003C because that
    // interface has product 0x0033.
    struct Case {
        std::int32_t product;
        Text serial, path;
        const char* opened;  // nullptr: none
    } cases[] = {
        {0x003C, {}, {}, "/dev/hidraw3"},
        {0x003C, "0002", {}, "/dev/hidraw7"},
        {0x003C, {}, "/dev/hidraw7", "/dev/hidraw7"},
        {0x003C, "0002", "/dev/hidraw7", "/dev/hidraw7"},
        {0x003C, "0001", {}, "/dev/hidraw3"},
        {0x003C, "0001", "/dev/hidraw9", "/dev/hidraw9"},
        {0x0033, "0002", {}, "/dev/hidraw1"},
        {0x003C, "0002", "/dev/hidraw3", nullptr},
        {0x003C, "000", {}, nullptr},
        {0x003C, "00021", {}, nullptr},
        {0x003C, {}, "/DEV/HIDRAW7", nullptr},
        {0x003C, {}, "/dev/hidraw1", nullptr},
        {0x003C, "", {}, nullptr},
    };
    for (const Case& c : cases) {
        const std::string what = c.serial.value_or("(any)") + " " + c.path.value_or("(any)");
        boxes.Clear();
        CUsbHidLink link;
        const bool opened = link.Open(0x04D8, c.product, window.Handle(), {c.serial, c.path});
        // Checking all four, not just the chosen one, shows that an interface passed over is not
        // left open. The counts also need the previous case's link to have let go of its device at
        // the end of its scope.
        for (const HidInterfaceInfo* info : {&kTessel, &second, &twin, &other}) {
            const bool chosen = c.opened != nullptr && info->path == c.opened;
            EXPECT_EQ(bus.OpenConnections(info->path), chosen ? 1 : 0) << what << " " << info->path;
            if (c.opened != nullptr) {  // a failed Open keeps the last device's path
                EXPECT_EQ(link.MatchesDevicePath(info->path.c_str()), chosen)
                    << what << " " << info->path;
            }
        }
        if (c.opened == nullptr) {
            EXPECT_FALSE(opened) << what;
            ASSERT_EQ(boxes.Shown().size(), 1u) << what;
            EXPECT_EQ(boxes.Shown()[0].text, "Tessel no conectado");
            EXPECT_EQ(link.OpenedPath(), "");
            continue;
        }
        EXPECT_TRUE(opened) << what;
        EXPECT_TRUE(boxes.Shown().empty()) << what;
        EXPECT_EQ(link.OpenedPath(), c.opened);
        const Bytes data{1, 2, 3};
        const std::size_t before = bus.WrittenReports(c.opened).size();
        EXPECT_TRUE(link.Write(data.data(), 3));
        EXPECT_EQ(bus.WrittenReports(c.opened).size(), before + 1) << what;
    }
}

TEST_F(UsbHidLinkTest, NoMatchShowsTheMessage) {
    bus.Plug(kKeyboard);
    bus.Plug(kOtherProduct);
    bus.Plug(kTessel);
    bus.RefuseOpen(kTessel.path, EACCES);  // present but not ours to open: skipped
    // Ids are compared at full width: 0x104D8 cut to 16 bits would be 0x04D8 and, with 0x0033,
    // would find kOtherProduct; 0x10033 would do the same on the product side. The first pair fits
    // only the Tessel that refuses to open.
    struct Case {
        std::int32_t vendor;
        std::int32_t product;
    } cases[] = {{0x04D8, 0x003C}, {0x104D8, 0x0033}, {0x04D8, 0x10033}, {0x1234, 0x5678}};
    for (const Case& c : cases) {
        boxes.Clear();
        CUsbHidLink link;
        EXPECT_FALSE(link.Open(c.vendor, c.product, window.Handle())) << std::hex << c.vendor;
        EXPECT_FALSE(link.IsOpen());
        ASSERT_EQ(boxes.Shown().size(), 1u);
        EXPECT_EQ(boxes.Shown()[0].text, "Tessel no conectado");
        EXPECT_EQ(boxes.Shown()[0].caption, "");
        EXPECT_EQ(boxes.Shown()[0].icon, platform::MessageIcon::Error);
        EXPECT_EQ(bus.OpenConnections(kOtherProduct.path), 0);
    }
}

// A wanted device that another quillon process holds is named as such; any
// other refusal, or one on a device not wanted, is no Tessel found.
TEST_F(UsbHidLinkTest, ADeviceHeldByAnotherProcessIsNamed) {
    const HidInterfaceInfo second{"/dev/hidraw7", 0x04D8, 0x003C, "Maker", "Tessel", "0002"};
    const std::string busy =
        "the Tessel at /dev/hidraw3 is being flashed by another quillon process";
    struct Case {
        const char* what;
        std::vector<HidInterfaceInfo> plugged;
        std::vector<std::pair<std::string, int>> refused;
        std::int32_t product;
        const char* opened;  // nullptr: none, and the box says `box`
        std::string box;
    } cases[] = {
        {"held", {kTessel}, {{kTessel.path, EBUSY}}, 0x003C, nullptr, busy},
        {"the next free one serves",
         {kTessel, second},
         {{kTessel.path, EBUSY}},
         0x003C,
         "/dev/hidraw7",
         ""},
        {"both held: the first is named",
         {kTessel, second},
         {{kTessel.path, EBUSY}, {second.path, EBUSY}},
         0x003C,
         nullptr,
         busy},
        {"not ours to open",
         {kTessel},
         {{kTessel.path, EACCES}},
         0x003C,
         nullptr,
         "Tessel no conectado"},
        {"a held device of other ids",
         {kOtherProduct},
         {{kOtherProduct.path, EBUSY}},
         0x003C,
         nullptr,
         "Tessel no conectado"},
    };
    for (const Case& c : cases) {
        // A bus for each case keeps its plugs and refusals from the next. The link is given no
        // bus, yet has to find this one rather than the fixture's, which is alive too but has
        // nothing plugged in. Declared before the link, it is destroyed after it.
        platform::VirtualHidBus caseBus;
        for (const HidInterfaceInfo& info : c.plugged) {
            caseBus.Plug(info);
        }
        for (const auto& [path, error] : c.refused) {
            caseBus.RefuseOpen(path, error);
        }
        boxes.Clear();
        CUsbHidLink link;
        EXPECT_EQ(link.Open(0x04D8, c.product, window.Handle()), c.opened != nullptr) << c.what;
        if (c.opened != nullptr) {
            EXPECT_EQ(link.OpenedPath(), c.opened) << c.what;
            EXPECT_TRUE(boxes.Shown().empty()) << c.what;
            continue;
        }
        ASSERT_EQ(boxes.Shown().size(), 1u) << c.what;
        EXPECT_EQ(boxes.Shown()[0].text, c.box) << c.what;
        EXPECT_EQ(boxes.Shown()[0].icon, platform::MessageIcon::Error) << c.what;
    }
}

TEST_F(UsbHidLinkTest, DevicePathMatching) {
    CUsbHidLink link;
    EXPECT_FALSE(link.MatchesDevicePath("/dev/hidraw3")) << "nothing found yet";
    EXPECT_FALSE(link.MatchesDevicePath(nullptr));

    bus.Plug(kTessel);
    ASSERT_TRUE(link.Open(0x04D8, 0x003C, window.Handle()));
    // Case is ignored, but the whole path has to fit: /dev/hidraw30 begins with the opened path
    // and still fails.
    EXPECT_TRUE(link.MatchesDevicePath("/DEV/HIDRAW3"));
    EXPECT_FALSE(link.MatchesDevicePath("/dev/hidraw30"));
    EXPECT_FALSE(link.MatchesDevicePath("/dev/hidraw4"));
    link.Close();
    EXPECT_TRUE(link.MatchesDevicePath("/dev/hidraw3")) << "kept after Close";
}

TEST_F(UsbHidLinkTest, UnplugRaisesANoticeAndFailsTheLink) {
    bus.Plug(kTessel);
    CUsbHidLink link;
    ASSERT_TRUE(link.Open(0x04D8, 0x003C, window.Handle()));
    // Empties the queue, so the notice taken after Unplug cannot be one left over from before it.
    while (window.Take()) {
    }

    bus.Unplug(kTessel.path);
    const auto notice = window.Take();
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->message, platform::WM_DEVICECHANGE);
    EXPECT_EQ(notice->wParam, platform::DBT_DEVICEREMOVECOMPLETE);
    ASSERT_TRUE(notice->device);
    EXPECT_EQ(notice->device->deviceType, platform::DBT_DEVTYP_DEVICEINTERFACE);
    EXPECT_EQ(notice->device->name, kTessel.path);
    EXPECT_TRUE(link.MatchesDevicePath(notice->device->name.c_str()));

    Bytes buffer(64);
    const Bytes data{1};
    // Close has not been called yet, so these failures come from the lost device alone: Read gives
    // 0, as for a silent one, and Write gives false.
    EXPECT_EQ(link.Read(buffer.data(), 245), 0);
    EXPECT_FALSE(link.Write(data.data(), 1));

    // Once closed, the window hears of no more HID interfaces.
    link.Close();
    bus.Plug(kKeyboard);
    bus.Unplug(kKeyboard.path);
    // The queue was not emptied again after the Tessel's notice, so finding nothing also shows
    // that its removal raised just one.
    EXPECT_FALSE(window.Take());
}

}  // namespace
}  // namespace quillon
