// The engine's link selector: it forwards to the link of a kind, and holds
// nothing of its own but the active kind.

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "platform/virtual/recording_message_box.h"
#include "platform/virtual/recording_target.h"
#include "platform/virtual/virtual_hid_bus.h"
#include "protocol/boot_protocol.h"
#include "support/pty_pair.h"
#include "support/udp_peer.h"

namespace quillon {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// This entry is used twice over: Plug puts it on the virtual bus, and its path later names the
// device whose reports are read or sent. The ids here must match the 0x04D8 and 0x003C passed to
// OpenLink, or the USB cases find no device.
const platform::HidInterfaceInfo kTessel{"/dev/hidraw3", 0x04D8, 0x003C, "", "", ""};

// GoogleTest builds a new fixture for each test, so plugged devices and received packets don't
// carry over. The engines are locals of the test bodies and are therefore destroyed before these
// members.
class LinkSelectorTest : public ::testing::Test {
  protected:
    platform::VirtualHidBus bus;
    platform::RecordingMessageBox boxes;
    platform::RecordingTarget window;
    test::UdpPeer device;
    test::PtyPair pty;
};

// Each row fills the arguments of the other kinds with values that would mislead a selector that
// mixed them up. The UDP row, for example, carries serial index 99 and baud -1 and must still
// open.
TEST_F(LinkSelectorTest, OpensTheKindAskedWithOnlyItsArguments) {
    bus.Plug(kTessel);
    ASSERT_TRUE(device.Ok());
    // The address is already in network order and goes to OpenLink as it is, without a byte swap.
    const std::uint32_t addr = device.AddressNetwork();
    const std::uint16_t port = device.Port();
    struct Case {
        const char* what;
        LinkKind kind;
        std::int32_t com, baud, vendor, product;
        std::uint16_t udpPort;
        std::uint32_t address;
        bool opens;
    } cases[] = {
        {"usb, whatever the serial and udp values", LINK_USB_HID, 24, 4, 0x04D8, 0x003C, 1, 0,
         true},
        {"usb with other ids finds nothing", LINK_USB_HID, 0, 0, 0x04D8, 0x0001, port, addr, false},
        {"udp, whatever the serial and usb values", LINK_UDP, 99, -1, 0, 0, port, addr, true},
        {"serial by index, whatever the others", LINK_SERIAL, 99, 0, 0x04D8, 0x003C, port, addr,
         false},
        {"kind 3 names no link", 3, 0, 0, 0x04D8, 0x003C, port, addr, false},
    };
    // A new engine per row keeps a link opened by one row from showing up as open in the next.
    for (const Case& c : cases) {
        CBootProtocol engine;
        engine.OpenLink(c.kind, c.com, c.baud, c.vendor, c.product, c.udpPort, c.address,
                        window.Handle());
        EXPECT_EQ(engine.ActiveLink(), c.kind) << c.what << ": active also when the open fails";
        EXPECT_EQ(engine.IsLinkOpen(c.kind), c.opens) << c.what;
        // For kind 3 the skip below never applies, so all three real kinds are checked as closed.
        for (LinkKind other : {LINK_USB_HID, LINK_SERIAL, LINK_UDP}) {
            if (other != c.kind) {
                EXPECT_FALSE(engine.IsLinkOpen(other)) << c.what << ": kind " << other;
            }
        }
    }
}

// The device is plugged in but never opened, so an empty report list shows that the write was
// dropped and not that there was nowhere to send it.
TEST_F(LinkSelectorTest, ClosedUsbBeforeAnyOpen) {
    bus.Plug(kTessel);
    CBootProtocol engine;
    EXPECT_EQ(engine.ActiveLink(), LINK_USB_HID);
    Bytes buffer(245);
    const Bytes frame{1, 2, 3};
    // The limit covers read, write and close together: on a closed link none of them may sit out a
    // timeout.
    const auto start = Clock::now();
    EXPECT_EQ(engine.ReadLink(buffer.data(), 245), 0);
    engine.WriteLink(frame.data(), 3);
    engine.CloseLink();
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(50));
    EXPECT_TRUE(bus.WrittenReports(kTessel.path).empty());
}

TEST_F(LinkSelectorTest, ForwardsToTheActiveLinkOnly) {
    bus.Plug(kTessel);
    ASSERT_TRUE(pty.Ok());
    ASSERT_TRUE(device.Ok());
    CBootProtocol engine;
    // Serial is opened first and by path, since OpenLink takes a serial port by index and the pty
    // is known by its path.
    engine.OpenSerialPath(pty.SlavePath(), 115200);
    ASSERT_TRUE(engine.IsLinkOpen(LINK_SERIAL));
    EXPECT_EQ(engine.ActiveLink(), LINK_SERIAL);

    engine.OpenLink(LINK_USB_HID, 0, 0, 0x04D8, 0x003C, 0, 0, window.Handle());
    EXPECT_TRUE(engine.IsLinkOpen(LINK_SERIAL)) << "opening usb leaves serial as it was";
    EXPECT_TRUE(engine.IsLinkOpen(LINK_USB_HID));

    const Bytes frame{0x01, 0x02, 0x42, 0x20, 0x04};
    engine.WriteLink(frame.data(), 5);
    EXPECT_EQ(bus.WrittenReports(kTessel.path).size(), 1u);
    // Waits up to 50 ms for a single byte, so a stray write to serial would have time to arrive.
    EXPECT_TRUE(pty.Receive(1, std::chrono::milliseconds(50)).empty()) << "serial got nothing";

    bus.SendInputReport(kTessel.path, frame);
    Bytes buffer(245);
    // The frame sent has 5 bytes, but the read returns the length of a whole report, 64, which
    // must fit the 245-byte buffer.
    EXPECT_EQ(engine.ReadLink(buffer.data(), 245), 64);

    engine.OpenLink(LINK_UDP, 0, 0, 0, 0, device.Port(), device.AddressNetwork(), window.Handle());
    engine.WriteLink(frame.data(), 5);
    EXPECT_EQ(device.Receive(), frame);
    // Still 1, the report written before UDP became active, so the second write went to UDP alone.
    EXPECT_EQ(bus.WrittenReports(kTessel.path).size(), 1u);

    engine.CloseLink();
    EXPECT_FALSE(engine.IsLinkOpen(LINK_UDP));
    EXPECT_TRUE(engine.IsLinkOpen(LINK_USB_HID)) << "close touches the active link only";
    EXPECT_TRUE(engine.IsLinkOpen(LINK_SERIAL));
}

// The USB path matches without regard to letter case, as HIDRAW3 against hidraw3 shows. The other
// kinds get the exact path and still answer false, so there the kind decides and not the text.
TEST_F(LinkSelectorTest, DevicePathIsAUsbQuestion) {
    bus.Plug(kTessel);
    CBootProtocol engine;
    engine.OpenLink(LINK_USB_HID, 0, 0, 0x04D8, 0x003C, 0, 0, window.Handle());
    EXPECT_TRUE(engine.IsLinkDevicePath(LINK_USB_HID, "/dev/HIDRAW3"));
    EXPECT_FALSE(engine.IsLinkDevicePath(LINK_SERIAL, "/dev/hidraw3"));
    EXPECT_FALSE(engine.IsLinkDevicePath(LINK_UDP, "/dev/hidraw3"));
    EXPECT_FALSE(engine.IsLinkDevicePath(3, "/dev/hidraw3"));
}

TEST_F(LinkSelectorTest, UnknownActiveKindDoesNothing) {
    bus.Plug(kTessel);
    CBootProtocol engine;
    // USB is opened first so that a selector falling back to it for kind 3 would be caught by a
    // written report or a closed link.
    engine.OpenLink(LINK_USB_HID, 0, 0, 0x04D8, 0x003C, 0, 0, window.Handle());
    engine.OpenLink(3, 0, 0, 0x04D8, 0x003C, 0, 0, window.Handle());
    const Bytes frame{1};
    Bytes buffer(245);
    engine.WriteLink(frame.data(), 1);
    EXPECT_EQ(engine.ReadLink(buffer.data(), 245), 0);
    engine.CloseLink();
    EXPECT_TRUE(engine.IsLinkOpen(LINK_USB_HID)) << "nothing else was touched";
    EXPECT_TRUE(bus.WrittenReports(kTessel.path).empty());
}

}  // namespace
}  // namespace quillon
