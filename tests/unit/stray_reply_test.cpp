// Good frames that answer some other request: a late reply to a request
// already settled, or a code nobody asked for. They must not settle the
// request that is waiting, or the window waits for good; and a CRC reply must
// never reach the window while it erases or programs.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/virtual/recording_file_chooser.h"
#include "platform/virtual/recording_message_box.h"
#include "platform/virtual/recording_target.h"
#include "platform/virtual/virtual_hid_bus.h"
#include "protocol/boot_protocol.h"
#include "support/frame.h"
#include "support/temp_file.h"

namespace quillon {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::Frame;

const platform::HidInterfaceInfo kTessel{"/dev/hidraw5", 0x04D8, 0x003C, "", "", ""};

class StrayReplyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::SetTickSource([this] { return tick; });
        bus.Plug(kTessel);
        engine.OpenLink(LINK_USB_HID, 0, 0, 0x04D8, 0x003C, 0, 0, window.Handle());
        ASSERT_TRUE(engine.IsLinkOpen(LINK_USB_HID));
        engine.SetTargetWindow(window.Handle());
        while (window.Take()) {  // the bus's arrival notice
        }
        chooser.Confirm(file.Path());
        ASSERT_TRUE(engine.OpenHexFile());
    }
    void TearDown() override { platform::SetTickSource({}); }

    std::size_t Sent() const { return bus.WrittenReports(kTessel.path).size(); }
    void Receive(const Bytes& wire) {
        bus.SendInputReport(kTessel.path, wire);
        engine.ReceiveStep();
    }

    std::uint32_t tick = 1000;
    platform::VirtualHidBus bus;
    platform::RecordingMessageBox boxes;
    platform::RecordingFileChooser chooser;
    platform::RecordingTarget window;
    // One chunk: its reply ends the programming pass.
    test::TempFile file{":020000041D00DD\n:0400000001020304F2\n:00000001FF\n"};
    CBootProtocol engine;
};

TEST_F(StrayReplyTest, OnlyTheReplyToTheWaitingRequestSettlesIt) {
    struct Case {
        const char* what;
        std::uint8_t request;
        std::uint16_t timeOut;
        Bytes stray;
    } cases[] = {
        {"version reply during an erase", CMD_ERASE, 5000, {CMD_READ_VERSION, 1, 2}},
        {"CRC reply during an erase", CMD_ERASE, 5000, {CMD_READ_CRC, 0x34, 0x12}},
        {"erase reply during a chunk", CMD_PROGRAM, 500, {CMD_ERASE}},
        {"CRC reply during a chunk", CMD_PROGRAM, 500, {CMD_READ_CRC, 0x34, 0x12}},
        {"chunk reply during the CRC request", CMD_READ_CRC, 5000, {CMD_PROGRAM}},
        {"run-app code during the version request", CMD_READ_VERSION, 200, {CMD_RUN_APP}},
        {"unknown code during the version request", CMD_READ_VERSION, 200, {0x7E, 0x00}},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(engine.SendRequest(c.request, 3, c.timeOut)) << c.what;
        engine.RetryStep();
        const std::size_t sent = Sent();
        Receive(Frame(c.stray));
        EXPECT_FALSE(window.Take()) << c.what << ": nothing for the window";
        EXPECT_EQ(engine.SendsLeft(), 2) << c.what << ": still waiting";

        tick += c.timeOut + 1u;
        engine.RetryStep();
        EXPECT_EQ(Sent(), sent + 1) << c.what << ": resent on its time-out";

        // The device's own reply still gets through. The file is one chunk,
        // so a program reply ends the pass.
        Receive(Frame({c.request, 0x00, 0x00}));
        const auto reply = window.Take();
        ASSERT_TRUE(reply) << c.what;
        EXPECT_EQ(reply->message, WM_BOOT_REPLY) << c.what;
        EXPECT_EQ(reply->wParam, c.request) << c.what;
        tick += 10000;
    }
}

TEST_F(StrayReplyTest, StraysAloneEndInNoReply) {
    ASSERT_TRUE(engine.SendRequest(CMD_ERASE, 3, 5000));
    for (int step = 0; step < 8 && !window.Pending(); ++step) {
        engine.RetryStep();
        Receive(Frame({static_cast<std::uint8_t>(step % 2 == 0 ? CMD_READ_VERSION : 0x55), 1, 2}));
        tick += 5001;
    }
    const auto message = window.Take();
    ASSERT_TRUE(message);
    EXPECT_EQ(message->message, WM_BOOT_NO_REPLY);
    EXPECT_EQ(message->wParam, CMD_ERASE);
    EXPECT_EQ(Sent(), 3u);
}

}  // namespace
}  // namespace quillon
